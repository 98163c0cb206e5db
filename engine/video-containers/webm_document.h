#pragma once

// The native road of WebM files: recompression of their video packet by packet, and the descriptor
// with its validation signature by which a recompression is proved.

#include <filesystem>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

struct WebMDocument {
    WebMDocument() = delete;

    // Re-encodes the video of source into destination at the level and stamps it. Throws WebMFailure
    // (refusals as unsupported with a reason), file errors and Cancelled. Until the native codecs
    // are in, every file is refused: "Native video path not available".
    static CodecOutput recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  FileCompressionProgress::ReporterRef progress);
    // The file's whole descriptor, its signature included. Throws as recompress does.
    static VideoDescriptor signature(const std::filesystem::path& url);
};

// The refusal of the native entry points while the native codecs are missing.
[[noreturn]] void refuseNativeVideoPath();

}  // namespace zorvane
