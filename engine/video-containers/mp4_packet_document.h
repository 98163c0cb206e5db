#pragma once

// The MP4 files whose video the native codecs recompress packet by packet: those with VP9 or AV1
// video.

#include <filesystem>

namespace zorvane {

struct MP4PacketDocument {
    MP4PacketDocument() = delete;

    // True only for an MP4 (never a QuickTime movie or M4V) in whose movie some track has a vp09 or
    // av01 sample entry, whatever the track's kind. Throws the detection error, ISOBaseMedia::Failure
    // and WebMFailure::malformed for a movie that does not read: a broken file is not "no".
    static bool hasVP9OrAV1Video(const std::filesystem::path& url);
};

}  // namespace zorvane
