// The HEIF boxes the image layer reads itself: the brand, the primary item, its coding and its
// transformative properties.

#include <cstdint>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/heif_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::image::ByteSource bytes(std::vector<std::uint8_t>(data, data + size));
    (void)platform::image::detail::readHEIFStructure(bytes);
    return 0;
}
