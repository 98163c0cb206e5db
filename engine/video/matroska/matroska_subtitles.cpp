#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/video/matroska/matroska_export.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

constexpr std::size_t maximumSampleText = 0xFFFF;

// The frame as the track stored it before its encoding, in scratch; none when it cannot be
// unpacked or would pass maximumCueFrame.
std::optional<std::span<const std::uint8_t>> unpackedFrame(const MatroskaExport::TrackInfo& track,
                                                           std::span<const std::uint8_t> frame,
                                                           std::vector<std::uint8_t>& scratch) {
    using Encoding = MatroskaExport::FrameEncoding;
    switch (track.frameEncoding) {
        case Encoding::none:
            return frame;
        case Encoding::strippedHeader:
            if (frame.size() > MatroskaExport::maximumCueFrame - track.strippedHeader.size())
                return std::nullopt;
            scratch.assign(track.strippedHeader.begin(), track.strippedHeader.end());
            scratch.insert(scratch.end(), frame.begin(), frame.end());
            return std::span<const std::uint8_t>(scratch);
        case Encoding::zlib: {
            // One byte more than allowed tells a frame that unpacks to too much.
            scratch.resize(MatroskaExport::maximumCueFrame + 1);
            z_stream stream{};
            if (inflateInit(&stream) != Z_OK) return std::nullopt;
            stream.next_in = const_cast<Bytef*>(frame.data());
            stream.avail_in = static_cast<uInt>(frame.size());
            stream.next_out = scratch.data();
            stream.avail_out = static_cast<uInt>(scratch.size());
            const int status = inflate(&stream, Z_FINISH);
            const std::size_t unpacked = scratch.size() - stream.avail_out;
            inflateEnd(&stream);
            if (status != Z_STREAM_END || unpacked > MatroskaExport::maximumCueFrame) return std::nullopt;
            return std::span<const std::uint8_t>(scratch).first(unpacked);
        }
        case Encoding::unsupported:
            break;
    }
    return std::nullopt;
}

// The text of a cue: a WebM WebVTT block holds the cue's identifier line and settings line before it.
std::optional<std::vector<std::uint8_t>> textOfCue(const MatroskaExport::TrackInfo& track,
                                                   std::span<const std::uint8_t> frame,
                                                   std::vector<std::uint8_t>& scratch) {
    auto text = unpackedFrame(track, frame, scratch);
    if (!text) return std::nullopt;
    if (track.codecID.starts_with("D_WEBVTT/")) {
        for (int line = 0; line < 2; ++line) {
            const auto end = std::find(text->begin(), text->end(), std::uint8_t{'\n'});
            if (end == text->end()) {
                text = text->first(0);
                break;
            }
            text = text->subspan(static_cast<std::size_t>(end - text->begin()) + 1);
        }
    }
    while (!text->empty() && text->back() == 0) text = text->first(text->size() - 1);
    if (text->size() > maximumSampleText) return std::nullopt;
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

SubtitleTrackLeftOut leftOut(std::size_t index, const MatroskaExport::TrackInfo& track) {
    SubtitleTrackLeftOut named;
    named.position = static_cast<std::int64_t>(index) + 1;
    // A language as files state it: a short code, "und" being none.
    if (track.language && !track.language->empty() && track.language->size() <= 35 &&
        *track.language != "und")
        named.language = track.language;
    named.format = MatroskaExport::subtitleFormatName(track.codecID);
    return named;
}

}  // namespace

std::string MatroskaExport::subtitleFormatName(const std::string& codecID) {
    static const std::map<std::string, std::string, std::less<>> names{
        {"S_TEXT/UTF8", "SRT"},
        {"S_TEXT/ASCII", "SRT"},
        {"S_TEXT/WEBVTT", "WebVTT"},
        {"D_WEBVTT/SUBTITLES", "WebVTT"},
        {"D_WEBVTT/CAPTIONS", "WebVTT captions"},
        {"D_WEBVTT/DESCRIPTIONS", "WebVTT descriptions"},
        {"D_WEBVTT/METADATA", "WebVTT metadata"},
        {"S_TEXT/SSA", "SSA"},
        {"S_SSA", "SSA"},
        {"S_TEXT/ASS", "ASS"},
        {"S_ASS", "ASS"},
        {"S_TEXT/USF", "USF"},
        {"S_USF", "USF"},
        {"S_HDMV/PGS", "PGS"},
        {"S_HDMV/TEXTST", "HDMV text"},
        {"S_VOBSUB", "VobSub"},
        {"S_VOBSUB/ZLIB", "VobSub"},
        {"S_DVBSUB", "DVB"},
        {"S_KATE", "Kate"},
        {"S_ARIBSUB", "ARIB"},
        {"S_IMAGE/BMP", "bitmap"},
    };
    if (const auto found = names.find(codecID); found != names.end()) return found->second;
    // Codec IDs are ASCII; anything else is cut where no character is split.
    std::size_t end = std::min<std::size_t>(codecID.size(), 32);
    while (end > 0 && end < codecID.size() && (static_cast<unsigned char>(codecID[end]) & 0xC0) == 0x80)
        --end;
    return codecID.substr(0, end);
}

std::optional<std::vector<std::uint8_t>> MatroskaExport::cueText(const TrackInfo& track,
                                                                 std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> scratch;
    return textOfCue(track, frame, scratch);
}

MatroskaExport::Subtitles MatroskaExport::subtitles(const Container& container) {
    Subtitles result;
    std::vector<std::pair<std::size_t, SubtitleTrackLeftOut>> leftOutByIndex;
    std::set<std::uint64_t> numbers{container.video.number};
    for (const auto& track : container.audioTracks) numbers.insert(track.number);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < container.subtitleTracks.size(); ++i) {
        const auto& track = container.subtitleTracks[i];
        auto description = textFormatDescription(track);
        // A number shared with a kept track would feed its blocks to both.
        if (!description || track.number == 0 || !numbers.insert(track.number).second) {
            leftOutByIndex.emplace_back(i, leftOut(i, track));
            continue;
        }
        result.carried.push_back({&track, std::move(*description), {}});
        candidates.push_back(i);
    }

    std::vector<Packet> frames;
    if (!result.carried.empty()) {
        std::set<std::uint64_t> wanted;
        for (const auto& carried : result.carried) wanted.insert(carried.track->number);
        bool readable = true;
        try {
            frames = collectPackets(wanted, container);
        } catch (const ExportFailure&) {
            readable = false;
        } catch (const WebMFailure&) {
            readable = false;
        }
        // Subtitle blocks that cannot be read leave their tracks out, not the conversion.
        if (!readable) {
            for (std::size_t c = 0; c < result.carried.size(); ++c)
                leftOutByIndex.emplace_back(candidates[c], leftOut(candidates[c], *result.carried[c].track));
            result.carried.clear();
            frames.clear();
        }
    }

    std::size_t budget = maximumSubtitleText;
    std::vector<std::uint8_t> scratch;
    std::vector<CarriedSubtitles> kept;
    for (std::size_t c = 0; c < result.carried.size(); ++c) {
        auto& carried = result.carried[c];
        std::size_t used = 0;
        bool whole = true;
        for (const auto& frame : frames) {
            if (frame.trackNumber != carried.track->number) continue;
            platform::checkCancellation();
            auto text = textOfCue(*carried.track, container.bytes(frame.range), scratch);
            if (!text || text->size() > budget - used) {
                whole = false;
                break;
            }
            used += text->size();
            carried.cues.push_back({frame.timestampNanos, frame.durationNanos, std::move(*text)});
        }
        if (whole) {
            budget -= used;
            kept.push_back(std::move(carried));
        } else {
            leftOutByIndex.emplace_back(candidates[c], leftOut(candidates[c], *carried.track));
        }
    }
    result.carried = std::move(kept);
    std::sort(leftOutByIndex.begin(), leftOutByIndex.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, named] : leftOutByIndex) result.leftOut.push_back(std::move(named));
    return result;
}

}  // namespace zorvane
