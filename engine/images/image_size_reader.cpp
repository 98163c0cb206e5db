#include "engine/images/image_size_reader.h"

#include <stdexcept>

namespace zorvane {

// The image library layer is not here yet. Failing closed keeps every image original as it is.
PixelSize ImageIOInspector::inspect(const std::filesystem::path&) const {
    throw std::runtime_error("The image checks are not available yet");
}

}  // namespace zorvane
