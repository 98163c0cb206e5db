/*
 * Checks that a recompressed audio candidate is the same audio as its original before it is
 * accepted. validateCandidate first requires the candidate to be detected as audio, then takes a
 * Snapshot of each file through takeSnapshot. takeSnapshot reads the single AAC track's properties
 * and flattens both metadata lists into sorted strings through describeMetadata. The snapshots
 * must compare equal, and a nonzero creation time in the original must reappear in the candidate.
 * Last, decode runs on the compressor's serial queue and decodes every frame of the candidate,
 * whose count must equal the original's frame count.
 */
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

// The key as an optional value: present keys print their bytes in hex, so any byte prints.
std::string printedKey(const std::optional<std::string>& key) {
    // An absent key prints "nil" and a present one prints wrapped, so the two never compare equal;
    // for example, the key "ab" (bytes 0x61 0x62) prints "Optional(6162)".
    if (!key) return "nil";
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "Optional(";
    for (const unsigned char byte : *key) {
        // High nibble first, then low nibble, so each byte gives exactly two lowercase hex digits,
        // even bytes that are not printable.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text + ")";
}

// Times of two files compare in the coarser of their time scales: a header in milliseconds and one
// in frames state the same length as far as the coarser one can tell.
bool sameAtCoarserScale(MediaTime a, MediaTime b) {
    // Non-numeric times or a non-positive time scale fall back to exact equality, which also keeps
    // the division below away from zero.
    if (!a.isNumeric() || !b.isNumeric() || a.timescale <= 0 || b.timescale <= 0) return a == b;
    const auto scale = std::min(a.timescale, b.timescale);
    const auto at = [&](MediaTime t) {
        // Example: 1000 at scale 1000 and 30 at scale 30 both become 30 at scale 30, so they
        // match; 1001 at scale 1000 gives 30.03, which also rounds to 30. Long double keeps value
        // × scale from overflowing.
        return std::llround(static_cast<long double>(t.value) * scale / t.timescale);
    };
    return at(a) == at(b);
}

}  // namespace

bool AudioCompressor::Snapshot::operator==(const Snapshot& other) const {
    // The sample rate uses plain double equality, so NaN never matches. Metadata lists arrive
    // sorted, so item order does not matter.
    return sampleRate == other.sampleRate && channels == other.channels && frames == other.frames &&
           sameAtCoarserScale(duration, other.duration) &&
           sameAtCoarserScale(timeRangeStart, other.timeRangeStart) &&
           sameAtCoarserScale(timeRangeDuration, other.timeRangeDuration) && enabled == other.enabled &&
           metadata == other.metadata && trackMetadata == other.trackMetadata && language == other.language &&
           languageTag == other.languageTag && volume == other.volume;
}

std::vector<std::string> AudioCompressor::describeMetadata(const std::vector<media::MetadataItem>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto& item : items) {
        std::string value;
        // Binary values become base64 and text stays as it is, so both fit one string; any other
        // kind of value throws, and snapshotting that file fails instead of skipping the item.
        if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&item.value)) {
            value = base64(*data);
        } else if (const auto* text = std::get_if<std::string>(&item.value)) {
            value = *text;
        } else {
            throw Failure::invalid("Unsupported audio metadata");
        }
        // An absent key space, data type or locale becomes an empty field between the separators.
        texts.push_back(item.keySpace.value_or("") + "|" + printedKey(item.key) + "|" +
                        (item.dataType ? std::to_string(*item.dataType) : std::string()) + "|" +
                        item.locale.value_or("") + "|" + value);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

AudioCompressor::Snapshot AudioCompressor::takeSnapshot(const std::filesystem::path& url) {
    const auto asset = media::Asset::open(url);
    // Exactly one track, of type "soun", whose first format description is "aac "; anything else
    // is reported as a changed codec or track.
    if (asset.tracks().size() != 1 || asset.tracks().front().mediaType != "soun")
        throw Failure::invalid("Audio codec or tracks changed");
    const auto& track = asset.tracks().front();
    const auto& descriptions = track.formatDescriptions();
    if (descriptions.empty() || descriptions.front().mediaSubType != fourCharCode("aac "))
        throw Failure::invalid("Audio codec or tracks changed");
    Snapshot snapshot;
    snapshot.sampleRate = descriptions.front().sampleRate;
    // A negative channel count clamps to 0 before the unsigned conversion.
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
    // Left unset when the header holds 0, so only a stated date binds the candidate in
    // validateCandidate.
    if (asset.creationTime() != 0) snapshot.creationTime = asset.creationTime();
    return snapshot;
}

void AudioCompressor::decode(const std::filesystem::path& url,
                             const std::shared_ptr<platform::TranscodeCancellation>& token,
                             std::int64_t expectedFrames) {
    queue().run([&] {
        media::AudioFile file(url);
        std::optional<std::int64_t> frames;
        try {
            // bad_alloc is turned into a Failure, so callers only need to catch the compressor's
            // own error type.
            frames = decodeEveryFrame(file, *token);
        } catch (const std::bad_alloc&) {
            throw Failure::invalid("Couldn't allocate audio buffer");
        }
        if (!frames) throw Failure::invalid("Audio ended before its declared duration");
        // Zero decoded frames fails even when the expected count is also zero.
        if (*frames <= 0 || *frames != expectedFrames)
            throw Failure::invalid("Decoded audio duration changed");
    });
}

void AudioCompressor::validateCandidate(const std::filesystem::path& original,
                                        const std::filesystem::path& candidate) {
    // The container check comes first, before either file is opened as an asset.
    const auto format = MediaFormat::detect(candidate);
    if (!format || format->kind() != MediaFormat::Kind::audio)
        throw Failure::invalid("Audio container changed");
    const auto before = takeSnapshot(original);
    const auto after = takeSnapshot(candidate);
    if (!(before == after)) throw Failure::invalid("Audio properties or metadata changed");
    if (before.creationTime && before.creationTime != after.creationTime)
        throw Failure::invalid("Recording date was lost");
    // A fresh cancellation token is bound while the decode runs and is passed into it.
    auto token = std::make_shared<platform::TranscodeCancellation>();
    const platform::TranscodeCancellation::TaskBinding binding(token);
    decode(candidate, token, before.frames);
}

}  // namespace zorvane
