#pragma once

// One track of a movie as its boxes describe it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/formats/video/media_time.h"
#include "engine/formats/video/video_geometry.h"
#include "engine/media/format_description.h"
#include "engine/media/metadata_item.h"
#include "engine/media/sample_table.h"

namespace zorvane::media {

struct TimeRange {
    MediaTime start;
    MediaTime duration;
};

// An edit of the track's edit list, as stored.
struct Edit {
    std::uint64_t segmentDuration = 0;  // movie time scale
    std::int64_t mediaTime = 0;         // media time scale; -1 is an empty edit
    std::int32_t rate = 0x10000;        // 16.16
};

struct Track {
    std::uint32_t trackID = 0;
    std::string mediaType;  // the handler type: "vide", "soun", "text", "sbtl", "tmcd" …
    VideoSize naturalSize;
    AffineTransform preferredTransform;
    float nominalFrameRate = 0;
    float estimatedDataRate = 0;  // bits per second
    std::int32_t naturalTimeScale = 0;
    TimeRange timeRange;
    std::optional<std::string> languageCode;
    std::optional<std::string> extendedLanguageTag;
    float preferredVolume = 0;
    bool isEnabled = false;
    std::uint16_t alternateGroup = 0;
    std::vector<MetadataItem> metadata;
    // tref children: association type and the referenced track IDs, in stored order.
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> associations;
    std::vector<Edit> edits;
    std::uint64_t mediaDuration = 0;  // media time scale
    std::uint32_t movieTimescale = 0;
    SampleTable samples;

    // The sample descriptions. A video description without a colour box gets its colour from the
    // track's first decoded frame, on first call; one that cannot be decoded stays without. An audio
    // track's first description takes the channel count its first decoded audio has.
    const std::vector<FormatDescription>& formatDescriptions() const;
    // The descriptions as stored, nothing decoded. Their colour fields are filled in place by the
    // first formatDescriptions call: read colour only through that call.
    const std::vector<FormatDescription>& storedFormatDescriptions() const { return shared_->descriptions; }

    bool containsHDRVideo() const;
    bool containsStereoMultiviewVideo() const;
    bool isProtected() const;

    // The shift from media decode time to the movie's presentation timeline, in media time scale:
    // one media edit, optionally after one empty edit. Throws MediaError "unsupported edit list"
    // for any other list.
    std::int64_t presentationShift() const;

    struct Shared {
        std::vector<FormatDescription> descriptions;
        std::filesystem::path file;
        std::once_flag colour;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

private:
    void takeDecodedChannels() const;
};

}  // namespace zorvane::media
