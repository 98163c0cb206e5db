#pragma once

// The preparation of a conversion suggestion: whether an image would be much smaller in another
// format, with the candidate already made in a scratch folder of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/files/file_version.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_conversion.h"
#include "engine/vocabulary/image_format.h"

namespace zorvane {

// A conversion is offered only when its candidate is at most this fraction of the source's size.
inline constexpr double conversionWorthItRatio = 0.8;

// A prepared conversion and what the compression of its source checks against it: the source and
// its version when the candidate was made, and the candidate's size.
struct PreparedImageConversion {
    std::shared_ptr<ImageConversion> conversion;
    std::filesystem::path source;
    FileVersion sourceVersion;
    std::int64_t newBytes = 0;
};

// Prepares the conversion of a PNG (to JPEG) or a TIFF (to JPEG or lossless PNG), or none when
// the file is no candidate or the candidate is more than 0.8 of the source's size. No image
// conversion exists yet, so no file is a candidate.
std::optional<PreparedImageConversion> prepareImageConversion(const std::filesystem::path& url,
                                                              ImageFormat format, CompressionLevel level);

// Rebuilds a prepared conversion against its source as it is now (after the source was
// compressed): none unless the candidate is at most 0.8 of the source's current size. Throws when
// the source or candidate cannot be captured.
std::shared_ptr<ImageConversion> rebuildImageConversion(const PreparedImageConversion& prepared);

}  // namespace zorvane
