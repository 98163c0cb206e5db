#pragma once

// What a video holds that compression must not change, and the rules that name the first change
// that makes a compressed video unacceptable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/formats/video-containers/mp4_packet_signature.h"
#include "engine/formats/video-containers/webm_validation_signature.h"
#include "engine/formats/video/media_time.h"
#include "engine/formats/video/video_geometry.h"

namespace zorvane {

// A four-character code as the 32-bit number media files store ("hvc1" is 0x68766331).
constexpr std::uint32_t fourCharCode(std::string_view code) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(i < code.size() ? code[i] : ' ');
    }
    return value;
}

// Equality throughout is exact, except that texts compare as Unicode text (canonically equivalent
// spellings are equal). Lists compare element by element; an absent optional equals only an absent
// one.
struct VideoDescriptor {
    struct Chapter {
        std::string locale;
        double start = 0;     // seconds
        double duration = 0;  // seconds
        std::vector<std::string> metadata;

        friend bool operator==(const Chapter& a, const Chapter& b);
    };

    struct TrackSemantics {
        std::string mediaType;
        std::optional<std::string> language;
        std::optional<std::string> extendedLanguage;
        std::vector<std::string> metadata;
        float volume = 0;
        bool enabled = false;
        std::vector<std::string> associations;  // association type and the associated track's position
        double start = 0;                       // seconds
        double duration = 0;                    // seconds

        friend bool operator==(const TrackSemantics& a, const TrackSemantics& b);
    };

    MediaTime duration;
    VideoSize naturalSize;  // the display size of the track header
    // The stored picture's size, and its pixel spacing (lowest terms) where the entry states one.
    VideoSize codedSize;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pixelAspect;
    // The movie header's creation time, seconds since 1904; none when it holds 0.
    std::optional<std::uint64_t> creationTime;
    AffineTransform transform;
    std::int64_t videoTracks = 0;
    std::int64_t audioTracks = 0;
    std::int64_t otherTracks = 0;
    float frameRate = 0;
    bool isHighDynamicRange = false;
    bool isDolbyVision = false;
    bool isStereoMultiview = false;
    std::optional<std::string> colorPrimaries;
    std::optional<std::string> transferFunction;
    std::optional<std::string> ycbcrMatrix;
    std::uint32_t codec = 0;
    std::vector<Chapter> chapters;
    std::vector<std::string> metadata;
    std::vector<TrackSemantics> trackSemantics;
    std::vector<std::vector<std::int64_t>> trackGroups;  // positions in the file's track list
    std::optional<WebMValidationSignature> webM;
    std::optional<MP4PacketSignature> nativeMP4;

    // The first unacceptable change from this (the original) to the candidate as a short English
    // phrase ("duration changed by 0.210s", "frame size changed", "video codec changed"), or none
    // when the candidate may replace the original.
    std::optional<std::string> changeExplanation(const VideoDescriptor& candidate) const;

    friend bool operator==(const VideoDescriptor& a, const VideoDescriptor& b);
};

}  // namespace zorvane
