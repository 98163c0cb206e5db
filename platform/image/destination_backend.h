#pragma once

// The writers ImageDestination::create picks by type, besides PNG. Internal to the image layer.

#include <filesystem>
#include <memory>

#include "platform/image/image_destination.h"

namespace platform::image::detail {

std::unique_ptr<ImageDestination> makeHEICDestination(const std::filesystem::path& path);

}  // namespace platform::image::detail
