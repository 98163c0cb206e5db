#pragma once

// Converting audio into an M4A copy beside the original, and extracting a video's audio track.

#include <filesystem>

#include "engine/vocabulary/compression_outcome.h"

namespace zorvane {

struct AudioExport {
    AudioExport() = delete;

    // Each writes its copy and returns the file's outcome: converted, a failure, or cancelled.
    // Never throws. No audio converter exists yet: every file fails with exportFailed(url, m4a or
    // extractAudio, unsupportedFormat).
    static CompressionOutcome exportM4A(const std::filesystem::path& url);
    static CompressionOutcome extractAudio(const std::filesystem::path& url);
};

}  // namespace zorvane
