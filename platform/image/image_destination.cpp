/*
 * Picks a writer for a container type and feeds decoded source frames to it. create walks a fixed
 * table from type identifier to factory. The PNG, JPEG and HEIC factories are wrapped so that they
 * build a destination only for a count of exactly one, while the TIFF factory is handed the count
 * itself. addImageFromSource decodes the frame through the source and passes its image to the
 * subclass's addImage. writeDestinationFile turns a failed whole-file write into false.
 */
#include "platform/image/image_destination.h"

#include <array>
#include <string_view>

#include "platform/fs/regular_file.h"
#include "platform/image/destination_backend.h"
#include "platform/image/image_source.h"

namespace platform::image {

namespace {

struct WriterEntry {
    std::string_view type;
    std::unique_ptr<ImageDestination> (*make)(const std::filesystem::path&, std::size_t);
};

// Adapts a one-argument factory to the table's signature: any count other than 1, zero included,
// yields no destination.
template <std::unique_ptr<ImageDestination> (*make)(const std::filesystem::path&)>
std::unique_ptr<ImageDestination> oneImage(const std::filesystem::path& path, std::size_t count) {
    return count == 1 ? make(path) : nullptr;
}

constexpr std::array<WriterEntry, 4> writers{{
    {types::png, oneImage<detail::makePNGDestination>},
    {types::jpeg, oneImage<detail::makeJPEGDestination>},
    {types::heic, oneImage<detail::makeHEICDestination>},
    {types::tiff, detail::makeTIFFDestination},
}};

}  // namespace

std::unique_ptr<ImageDestination> ImageDestination::create(const std::filesystem::path& path,
                                                           std::string_view type, std::size_t count) {
    for (const auto& writer : writers) {
        // The first entry with an equal identifier wins; a type outside the four entries falls
        // through to null.
        if (writer.type == type) return writer.make(path, count);
    }
    return nullptr;
}

bool ImageDestination::addImageFromSource(ImageSource& source, std::size_t index,
                                          const DestinationOptions& options) {
    const auto frame = source.frame(index);
    if (!frame || !frame->complete) {
        // A partly decoded frame is never written as if it were the picture.
        addImage(Image{}, options);
        return false;
    }
    return addImage(frame->image, options);
}

namespace detail {

bool writeDestinationFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Any std::exception from the whole-file write becomes false; an exception not derived from
    // std::exception still propagates.
    try {
        fs::writeWholeFile(path, bytes);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace detail

}  // namespace platform::image
