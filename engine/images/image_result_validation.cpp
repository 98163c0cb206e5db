#include "engine/images/image_result_validation.h"

#include <stdexcept>

namespace zorvane {

// No candidate passes a comparison that does not exist yet.
void validateImageResult(const std::filesystem::path&, const std::filesystem::path&, ImageFormat,
                         CompressionLevel) {
    throw std::runtime_error("The image checks are not available yet");
}

}  // namespace zorvane
