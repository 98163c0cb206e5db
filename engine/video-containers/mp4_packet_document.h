#pragma once

// The MP4 files whose video the native codecs recompress packet by packet: those with VP9 or AV1
// video.

#include <filesystem>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

struct MP4PacketDocument {
    MP4PacketDocument() = delete;

    // True only for an MP4 (never a QuickTime movie or M4V) in whose movie some track has a vp09 or
    // av01 sample entry, whatever the track's kind. Throws the detection error, ISOBaseMedia::Failure
    // and WebMFailure::malformed for a movie that does not read: a broken file is not "no".
    static bool hasVP9OrAV1Video(const std::filesystem::path& url);

    // Re-encodes the VP9 or AV1 video of source into destination at the level and stamps it. Throws
    // WebMFailure (refusals as unsupported with a reason), file errors and Cancelled. Until the native
    // codecs are in, every file is refused: "Native video path not available".
    static CodecOutput recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  FileCompressionProgress::ReporterRef progress);
    // The file's whole descriptor, its signature included. Throws as recompress does.
    static VideoDescriptor signature(const std::filesystem::path& url);
};

}  // namespace zorvane
