#pragma once

// What an image file really is for convert mode, whatever its name.

#include <filesystem>
#include <optional>

#include "engine/formats/images/image_source_kind.h"

namespace zorvane {

// AVIF first (its brands can also look like HEIF's), then the kinds only the image library reads,
// then the six formats with a codec. None for anything else. Throws std::system_error when the
// file cannot be opened or read.
std::optional<ImageSourceKind> exportSourceKind(const std::filesystem::path& url);

}  // namespace zorvane
