#include "platform/image/destination_backend.h"

namespace platform::image::detail {

std::unique_ptr<ImageDestination> makeTIFFDestination(const std::filesystem::path&, std::size_t) {
    return nullptr;
}

}  // namespace platform::image::detail
