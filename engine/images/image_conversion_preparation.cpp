#include "engine/images/image_conversion_preparation.h"

#include <stdexcept>

namespace zorvane {

std::optional<PreparedImageConversion> prepareImageConversion(const std::filesystem::path&, ImageFormat,
                                                              CompressionLevel) {
    return std::nullopt;
}

std::shared_ptr<ImageConversion> rebuildImageConversion(const PreparedImageConversion&) {
    // Nothing is ever prepared yet; a conversion of unknown make is never offered.
    throw std::logic_error("Image conversions are not available yet");
}

}  // namespace zorvane
