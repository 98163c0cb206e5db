#pragma once

// Animated GIF and APNG files converted to animated WebP copies beside them, losslessly: every
// frame's changed rectangle is encoded as a lossless WebP image, and every displayed frame of the
// result equals the composed source frame.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/files/file_version.h"
#include "engine/vocabulary/compression_outcome.h"

namespace zorvane {

// One composed source frame: the whole canvas (RGBA) and how long it shows.
struct AnimatedWebPFrame {
    std::vector<std::uint8_t> pixels;
    std::int64_t durationMilliseconds = 0;
};

// These throw CompressionError::ExportFailure, platform::Cancelled, or the source's capture error.
CompressionOutcome exportAnimatedWebPFromGIF(const std::filesystem::path& source);
CompressionOutcome exportAnimatedWebPFromAPNG(const std::filesystem::path& source);
// Encodes, assembles, checks and places the copy; loopCount 0 is endless.
CompressionOutcome writeAnimatedWebP(const std::filesystem::path& source, const FileVersion& sourceVersion,
                                     std::int64_t width, std::int64_t height, std::int64_t loopCount,
                                     const std::optional<std::vector<std::uint8_t>>& iccProfile,
                                     const std::vector<AnimatedWebPFrame>& frames);

}  // namespace zorvane
