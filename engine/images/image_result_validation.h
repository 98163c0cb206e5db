#pragma once

// The deep comparison of an image candidate with its original, after the file replacer has checked
// its format and pixel size.

#include <filesystem>

#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"

namespace zorvane {

// Compares, in this order: orientation, auxiliary images, for HEIC the frame count and bit depth,
// colour model and embedded profile of frame 0, whether frame 0 is opaque, and the animation by
// format (APNG frame counts, loop counts and delays; GIF loop counts, merged frames, delays and
// alpha masks, and at light every pixel; other formats the frame count). Returns when the candidate
// is acceptable; throws CompressionError resultUnreadable(url) or resultAnimationChanged(url), or
// OfficeFailure invalidMedia when transparency was lost or gained. Errors of the
// PNG and GIF readers and platform::Cancelled pass through.
void validateImageResult(const std::filesystem::path& url, const std::filesystem::path& candidate,
                         ImageFormat expected, CompressionLevel level);

}  // namespace zorvane
