#pragma once

// Small pieces the conversions share: their temporary files, which go on every way out, and a
// one-frame PNG put together from an encoder's stream.

#include <filesystem>
#include <span>
#include <vector>

#include "engine/formats/images/png_chunk.h"
#include "engine/images/png/png_encoder.h"

namespace zorvane {

// Removes a file, ignoring every error.
void removeItemQuietly(const std::filesystem::path& url);

// Removes its file when it goes out of scope.
class RemovedOnExit {
public:
    explicit RemovedOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedOnExit() { removeItemQuietly(path_); }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

private:
    std::filesystem::path path_;
};

// The header chunks with the kept ones, the encoding's first stream as one "IDAT", and "IEND".
std::vector<std::uint8_t> assembleEncodedPNG(const PNGEncoder::Encoding& encoding, int width, int height,
                                             std::span<const PNGChunk> kept);

}  // namespace zorvane
