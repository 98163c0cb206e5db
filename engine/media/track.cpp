/*
 * Fills in what a track's stored sample descriptions leave unsaid by decoding its first sample,
 * and turns its edit list into one shift from decode time to presentation time. The decoding runs
 * at most once per Shared, guarded by its once_flag. It writes into the Shared descriptions in
 * place, so every Track holding that pointer sees the result. The HDR check reads the decoded
 * descriptions, while the stereo and protection checks read the stored ones and never start a
 * decode.
 */
#include "engine/media/track.h"

#include <algorithm>
#include <cmath>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/reader.h"
#include "platform/media/media_error.h"

namespace zorvane::media {

const std::vector<FormatDescription>& Track::formatDescriptions() const {
    std::call_once(shared_->colour, [this] {
        auto& descriptions = shared_->descriptions;
        if (mediaType == "soun") {
            takeDecodedChannels();
            return;
        }
        // Sound tracks always try for a channel count. Video tries for colour only when some
        // description lacks a colour box, and then only for the description the first sample uses.
        const bool wanted = mediaType == "vide" && std::any_of(descriptions.begin(), descriptions.end(),
                                                               [](const auto& d) { return !d.hasColourBox; });
        if (!wanted) return;
        SampleCursor cursor(samples, descriptions.size());
        std::optional<SampleLocation> first;
        try {
            first = cursor.next();
        } catch (const platform::media::MediaError&) {
        }
        // The first sample picks which description is filled. An empty table or a cursor error
        // leaves every description as stored.
        if (!first || descriptions[first->descriptionIndex].hasColourBox) return;
        try {
            const auto picture = decodeFirstFrame(*this, platform::media::PixelFormat::yuv420Planar8);
            auto& description = descriptions[first->descriptionIndex];
            description.colorPrimaries = colourPrimariesName(picture.colour.primaries);
            description.transferFunction = transferFunctionName(picture.colour.transfer);
            description.ycbcrMatrix = matrixName(picture.colour.matrix);
        } catch (const platform::media::MediaError&) {
            // Without a decodable frame the stream says nothing of its colour.
        }
    });
    return shared_->descriptions;
}

void Track::takeDecodedChannels() const {
    auto& descriptions = shared_->descriptions;
    SampleCursor cursor(samples, descriptions.size());
    std::optional<SampleLocation> first;
    try {
        first = cursor.next();
    } catch (const platform::media::MediaError&) {
    }
    if (!first) return;
    auto& description = descriptions[first->descriptionIndex];
    // Linear PCM states its channels exactly; compressed entries often carry a template 2, and an
    // AAC configuration leaves parametric stereo unsaid: the decoder's answer holds.
    if (description.mediaSubType == fourCharCode("lpcm")) return;
    try {
        if (const auto audio = decodeFirstAudio(*this); audio && audio->channels > 0)
            description.channels = audio->channels;
    } catch (const std::system_error&) {
        // A file that cannot be read keeps its stated channels; reading its samples fails later.
    }
}

bool Track::containsHDRVideo() const {
    const auto& descriptions = formatDescriptions();
    return mediaType == "vide" && std::any_of(descriptions.begin(), descriptions.end(),
                                              [](const auto& d) { return d.isHighDynamicRange(); });
}

bool Track::containsStereoMultiviewVideo() const {
    const auto& descriptions = storedFormatDescriptions();
    return mediaType == "vide" && std::any_of(descriptions.begin(), descriptions.end(),
                                              [](const auto& d) { return d.isStereoMultiview(); });
}

bool Track::isProtected() const {
    const auto& descriptions = storedFormatDescriptions();
    return std::any_of(descriptions.begin(), descriptions.end(),
                       [](const auto& d) { return d.isProtected(); });
}

// Presentation time is decode time plus this shift. Example: movie time scale 600, an empty edit
// of 300, natural time scale 48000 give empty = 24000. A following media edit at media time 1024
// yields 22976, so decode time 1024 presents at 24000.
std::int64_t Track::presentationShift() const {
    std::size_t at = 0;
    std::int64_t empty = 0;
    if (edits.size() == 2 && edits[0].mediaTime == -1) {
        if (movieTimescale == 0 ||
            edits[0].segmentDuration > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000)) {
            throw platform::media::MediaError("unsupported edit list");
        }
        empty = static_cast<std::int64_t>(
            std::llround(static_cast<double>(edits[0].segmentDuration) * naturalTimeScale / movieTimescale));
        at = 1;
    }
    if (edits.empty()) return 0;
    // After an optional leading empty edit, exactly one media edit must remain. It must start at a
    // non-negative media time and play at rate 1.0 (0x10000 in 16.16).
    if (edits.size() != at + 1 || edits[at].mediaTime < 0 || edits[at].rate != 0x10000) {
        throw platform::media::MediaError("unsupported edit list");
    }
    return empty - edits[at].mediaTime;
}

}  // namespace zorvane::media
