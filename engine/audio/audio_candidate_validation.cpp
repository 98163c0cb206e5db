#include <algorithm>
#include <cmath>

#include "engine/audio/audio_compressor.h"
#include "engine/common/base64.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/media/asset.h"
#include "engine/media/audio_file.h"
#include "engine/vocabulary/media_format.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Failure = AudioCompressor::Failure;

// The type indicator of the item's first data box, if it has one.
std::optional<std::uint32_t> dataType(const media::MetadataItem& item) {
    const auto& box = item.box;
    std::size_t at = 8;
    while (at + 8 <= box.size()) {
        const std::uint32_t size = (std::uint32_t{box[at]} << 24) | (std::uint32_t{box[at + 1]} << 16) |
                                   (std::uint32_t{box[at + 2]} << 8) | box[at + 3];
        if (size < 8 || size > box.size() - at) break;
        if (std::equal(box.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       box.begin() + static_cast<std::ptrdiff_t>(at + 8), "data") &&
            size >= 12) {
            return ((std::uint32_t{box[at + 8]} << 24) | (std::uint32_t{box[at + 9]} << 16) |
                    (std::uint32_t{box[at + 10]} << 8) | box[at + 11]) &
                   0x00FFFFFF;
        }
        at += size;
    }
    return std::nullopt;
}

// The key as an optional value: present keys print their bytes in hex, so any byte prints.
std::string printedKey(const std::optional<std::string>& key) {
    if (!key) return "nil";
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "Optional(";
    for (const unsigned char byte : *key) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text + ")";
}

}  // namespace

bool AudioCompressor::Snapshot::operator==(const Snapshot& other) const {
    return sampleRate == other.sampleRate && channels == other.channels && frames == other.frames &&
           duration == other.duration && timeRangeStart == other.timeRangeStart &&
           timeRangeDuration == other.timeRangeDuration && enabled == other.enabled &&
           metadata == other.metadata && trackMetadata == other.trackMetadata && language == other.language &&
           languageTag == other.languageTag && volume == other.volume;
}

std::vector<std::string> AudioCompressor::describeMetadata(const std::vector<media::MetadataItem>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto& item : items) {
        std::string value;
        if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&item.value)) {
            value = base64(*data);
        } else if (const auto* text = std::get_if<std::string>(&item.value)) {
            value = *text;
        } else {
            throw Failure::invalid("Unsupported audio metadata");
        }
        const auto type = dataType(item);
        texts.push_back(item.keySpace.value_or("") + "|" + printedKey(item.key) + "|" +
                        (type ? std::to_string(*type) : std::string()) + "|" +
                        item.extendedLanguageTag.value_or("") + "|" + value);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

AudioCompressor::Snapshot AudioCompressor::takeSnapshot(const std::filesystem::path& url) {
    const auto asset = media::Asset::open(url);
    if (asset.tracks().size() != 1 || asset.tracks().front().mediaType != "soun")
        throw Failure::invalid("Audio codec or tracks changed");
    const auto& track = asset.tracks().front();
    const auto& descriptions = track.formatDescriptions();
    if (descriptions.empty() || descriptions.front().mediaSubType != fourCharCode("aac "))
        throw Failure::invalid("Audio codec or tracks changed");
    Snapshot snapshot;
    snapshot.sampleRate = descriptions.front().sampleRate;
    snapshot.channels = static_cast<std::uint32_t>(std::max(descriptions.front().channels, 0));
    snapshot.frames = media::AudioFile(url).length();
    snapshot.duration = asset.duration();
    snapshot.timeRangeStart = track.timeRange.start;
    snapshot.timeRangeDuration = track.timeRange.duration;
    snapshot.enabled = track.isEnabled;
    snapshot.metadata = describeMetadata(asset.metadata());
    snapshot.trackMetadata = describeMetadata(track.metadata);
    snapshot.language = track.languageCode;
    snapshot.languageTag = track.extendedLanguageTag;
    snapshot.volume = track.preferredVolume;
    return snapshot;
}

void AudioCompressor::decode(const std::filesystem::path& url,
                             const std::shared_ptr<platform::TranscodeCancellation>& token,
                             std::int64_t expectedFrames) {
    queue().run([&] {
        media::AudioFile file(url);
        std::optional<std::int64_t> frames;
        try {
            frames = decodeEveryFrame(file, *token);
        } catch (const std::bad_alloc&) {
            throw Failure::invalid("Couldn't allocate audio buffer");
        }
        if (!frames) throw Failure::invalid("Audio ended before its declared duration");
        if (*frames <= 0 || *frames != expectedFrames)
            throw Failure::invalid("Decoded audio duration changed");
    });
}

void AudioCompressor::validateCandidate(const std::filesystem::path& original,
                                        const std::filesystem::path& candidate) {
    const auto format = MediaFormat::detect(candidate);
    if (!format || format->kind() != MediaFormat::Kind::audio)
        throw Failure::invalid("Audio container changed");
    const auto before = takeSnapshot(original);
    const auto after = takeSnapshot(candidate);
    if (!(before == after)) throw Failure::invalid("Audio properties or metadata changed");
    auto token = std::make_shared<platform::TranscodeCancellation>();
    const platform::TranscodeCancellation::TaskBinding binding(token);
    decode(candidate, token, before.frames);
}

}  // namespace zorvane
