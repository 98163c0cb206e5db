#include "engine/video/video_validation.h"

#include <stdexcept>

namespace zorvane {

// The media layer is not here yet: no video is described, so every video original is kept.
VideoDescriptor VideoInspector::inspect(const std::filesystem::path&) {
    throw std::runtime_error("The video checks are not available yet");
}

}  // namespace zorvane
