#pragma once

// The deep comparison of an image candidate with its original, after the file replacer has checked
// its format and pixel size.

#include <filesystem>

#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"

namespace zorvane {

// Compares orientation, frame count, auxiliary images, colour model and profile, alpha and
// animation frames (some by format and level). Returns when the candidate is acceptable; throws
// CompressionError resultUnreadable(url) or resultAnimationChanged(url), or the Office inspector's
// invalidMedia failure, otherwise.
void validateImageResult(const std::filesystem::path& url, const std::filesystem::path& candidate,
                         ImageFormat expected, CompressionLevel level);

}  // namespace zorvane
