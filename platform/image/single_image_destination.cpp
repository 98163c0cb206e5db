#include <fcntl.h>
#include <unistd.h>

#include "platform/fs/regular_file.h"
#include "platform/image/destination_backend.h"

namespace platform::image::detail {

bool SingleImageDestination::addImage(const Image& image, const DestinationOptions& options) {
    if (added_ || refused_) {
        refused_ = true;
        return false;
    }
    auto bytes = encodeImage(image, options);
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
    fs::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return false;
    try {
        fs::writeAllAt(fd.get(), bytes_.data(), bytes_.size(), 0);
    } catch (const std::exception&) {
        return false;
    }
    return ::close(fd.release()) == 0;
}

}  // namespace platform::image::detail
