#pragma once

// The compressor of SVG files: the source's cleaned text, written to the destination. Level and
// effort change nothing. Whether the result replaces the source is the caller's decision.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "engine/vocabulary/codec.h"

namespace zorvane {

class SVGCompressor final : public MediaCompressor {
public:
    using Path = std::filesystem::path;
    using Clean = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> bytes)>;

    // Larger files are declined: the file, its decoded text, its tokens and the output are all
    // held in memory at once.
    static constexpr std::size_t maximumBytes = 33'554'432;

    bool supports(const MediaFormat& format) const override;
    CodecOutput compress(const Path& source, const Path& destination, CompressionLevel level,
                         CompressionEffort effort) const override;

    // The compressor's steps with the given cleaning: checks for cancellation, reads the source
    // (declined above maximumBytes), cleans it (declined when the cleaner finds it unsupported;
    // malformed and other errors are thrown), checks for cancellation again, then creates or
    // overwrites the destination (never through a symbolic link).
    static CodecOutput cleanFile(const Path& source, const Path& destination, const Clean& clean);
};

}  // namespace zorvane
