#pragma once

// Converting a video or an animation into an MP4 copy beside the original.

#include <filesystem>

#include "engine/vocabulary/compression_outcome.h"

namespace zorvane {

struct VideoExport {
    VideoExport() = delete;

    // Writes the MP4 copy of url and returns the file's outcome: converted, a failure, or
    // cancelled. Never throws. No video converter exists yet: every file fails with
    // exportFailed(url, mp4, unsupportedFormat).
    static CompressionOutcome convertToMP4(const std::filesystem::path& url);
};

}  // namespace zorvane
