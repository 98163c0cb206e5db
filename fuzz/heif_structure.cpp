// The HEIF boxes the image layer reads itself: the brand, the primary item, its coding and its
// transformative properties; the auxiliary images of the primary as stored, and the item writer
// that adds them (with the primary's crop) to a file again; the primary (a grid with its tiles)
// taken as stored, as a map encoded on its own is.

#include <cstdint>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/heif_items.h"
#include "platform/image/heif_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::image;
    const ByteSource bytes(std::vector<std::uint8_t>(data, data + size));
    const auto structure = detail::readHEIFStructure(bytes);
    const auto images = detail::readHEIFAuxiliaryImages(bytes);
    std::vector<HEIFStoredAuxiliaryImage> stored;
    if (images) {
        for (const auto& [id, image] : *images) stored.push_back(image);
    }
    const std::vector<std::uint8_t> clap =
        structure ? structure->cleanApertureBox : std::vector<std::uint8_t>{};
    (void)detail::addHEIFItems({data, size}, stored, clap);
    (void)detail::readHEIFStoredPrimary(bytes);
    return 0;
}
