#pragma once

// The deep comparison of an image candidate with its original, after the file replacer has checked
// its format and pixel size.

#include <cstdint>
#include <filesystem>

#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"
#include "platform/image/image_properties.h"

namespace zorvane {

// Whether a HEIF file's primary states the size it is stored at, width × height before any turn,
// as readers that follow the rules take it: its ispe gives that size, the size its picture decodes
// to, and comes before each of its crop, rotation and mirror; and no image of the file describes
// itself after a transform, where such a reader would not see it.
bool heifStatesStoredSize(const platform::image::FrameProperties& properties, std::int64_t width,
                          std::int64_t height);

// Compares, in this order: orientation, auxiliary images, for HEIC the frame count, bit depth and
// the stored size the result states (the original's), colour model and embedded profile of frame 0,
// whether frame 0 is opaque, and the animation by format (APNG frame counts, loop counts and
// delays; GIF loop counts, merged frames, delays and alpha masks, and at light every pixel; other
// formats the frame count). Returns when the candidate is acceptable; throws CompressionError
// resultUnreadable(url) or resultAnimationChanged(url), or OfficeFailure invalidMedia when
// transparency was lost or gained. Errors of the PNG and GIF readers and platform::Cancelled pass
// through.
void validateImageResult(const std::filesystem::path& url, const std::filesystem::path& candidate,
                         ImageFormat expected, CompressionLevel level);

}  // namespace zorvane
