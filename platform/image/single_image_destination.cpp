#include "platform/image/destination_backend.h"
#include "platform/image/image_layout.h"

namespace platform::image::detail {

bool SingleImageDestination::addImage(const Image& image, const DestinationOptions& options) {
    if (added_ || refused_) {
        refused_ = true;
        return false;
    }
    std::optional<Image> converted;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (image.hasStandardLayout() || (converted = standardLayoutOf(image))) {
        bytes = encodeImage(converted ? *converted : image, options);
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

}  // namespace platform::image::detail
