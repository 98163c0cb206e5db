#include "platform/image/image_destination.h"

#include <array>
#include <string_view>

#include "platform/fs/regular_file.h"
#include "platform/image/destination_backend.h"
#include "platform/image/image_layout.h"
#include "platform/image/image_source.h"

namespace platform::image {

namespace {

struct WriterEntry {
    std::string_view type;
    std::unique_ptr<ImageDestination> (*make)(const std::filesystem::path&, std::size_t);
};

constexpr std::array<WriterEntry, 3> writers{{
    {types::png, detail::makePNGDestination},
    {types::jpeg, detail::makeJPEGDestination},
    {types::tiff, detail::makeTIFFDestination},
}};

}  // namespace

std::unique_ptr<ImageDestination> ImageDestination::create(const std::filesystem::path& path,
                                                           std::string_view type, std::size_t count) {
    for (const auto& writer : writers) {
        if (writer.type == type) return writer.make(path, count);
    }
    return nullptr;
}

bool ImageDestination::addImageFromSource(ImageSource& source, std::size_t index,
                                          const DestinationOptions& options) {
    auto frame = source.decodeFrame(index);
    if (!frame || !frame->complete) {
        // A partly decoded frame is never written as if it were the picture.
        addImage(Image{}, options);
        return false;
    }
    return addImage(frame->image, options);
}

namespace detail {

bool SingleImageDestination::addImage(const Image& image, const DestinationOptions& options) {
    if (added_ || refused_) {
        refused_ = true;
        return false;
    }
    std::optional<Image> converted;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (image.hasStandardLayout() || (converted = standardLayoutOf(image))) {
        bytes = encode(converted ? *converted : image, options);
    }
    if (!bytes) {
        refused_ = true;
        return false;
    }
    bytes_ = std::move(*bytes);
    added_ = true;
    return true;
}

bool SingleImageDestination::finalize() {
    if (!added_ || refused_) return false;
    return writeDestinationFile(path_, bytes_);
}

bool writeDestinationFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    try {
        fs::writeWholeFile(path, bytes);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace detail

}  // namespace platform::image
