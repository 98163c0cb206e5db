/*
 * Decides which Matroska subtitle tracks the export carries and turns their blocks into styled cue
 * text. subtitles first screens every track, keeping only those with a text format description and
 * a nonzero number that no video track, audio track or earlier subtitle track already uses. It
 * then reads the kept tracks' packets in one pass. Each frame is unpacked from its track's
 * encoding, stripped of WebVTT identifier and settings lines, and passed to styledCue, which
 * removes markup, decodes character references and records bold, italic and underline runs. All
 * tracks draw on one byte budget; a track whose cue fails or would pass that budget is dropped
 * whole, and dropped tracks are reported in their original order.
 */
#include <zlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/common/utf8.h"
#include "engine/video/matroska/matroska_export.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

// This is the same 16-bit ceiling that makeTextSampleBuffer enforces on a sample's text.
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
            // The check comes before joining, so header plus frame never passes maximumCueFrame.
            if (frame.size() > MatroskaExport::maximumCueFrame - track.strippedHeader.size())
                return std::nullopt;
            // The result points into scratch, so it stays valid only until scratch is next
            // changed; every later call overwrites it.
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
            // A single call with Z_FINISH either ends the stream inside the buffer or stops when
            // it reaches the extra byte.
            const int status = inflate(&stream, Z_FINISH);
            const std::size_t unpacked = scratch.size() - stream.avail_out;
            // The stream is released before either return, so no zlib state is kept.
            inflateEnd(&stream);
            // A corrupt or cut stream fails the status test, and one that fills the extra byte
            // fails the size test.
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
    // The copy returned below owns its bytes, so the caller can reuse scratch for the next frame.
    auto text = unpackedFrame(track, frame, scratch);
    if (!text) return std::nullopt;
    if (track.codecID.starts_with("D_WEBVTT/")) {
        // Drops the first two lines, so a block of "1\nline:90%\nHello" keeps "Hello". A block
        // with fewer than two newlines has no text left.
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

// Matches the plain WebVTT codec ID and every D_WEBVTT/ variant; styledCue applies WebVTT tag
// rules to these tracks.
bool isWebVTT(const std::string& codecID) {
    return codecID == "S_TEXT/WEBVTT" || codecID.starts_with("D_WEBVTT/");
}

// Lowers ASCII only: bytes outside A to Z, including every UTF-8 lead and continuation byte, pass
// unchanged.
char lower(std::uint8_t byte) {
    return static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
}

// The character a reference at the start of text names ("&amp;", "&#233;", "&#x2019;") and the
// reference's length; none for anything else, which stays as written.
std::optional<std::pair<std::uint32_t, std::size_t>> characterReference(std::span<const std::uint8_t> text) {
    static const std::pair<std::string_view, std::uint32_t> named[] = {
        {"amp", '&'},   {"lt", '<'},    {"gt", '>'},     {"quot", '"'},
        {"apos", '\''}, {"nbsp", 0xA0}, {"lrm", 0x200E}, {"rlm", 0x200F},
    };
    const auto end = std::find(
        text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 12)),
        std::uint8_t{';'});
    // Anything that does not start with & or lacks the closing semicolon stays literal.
    if (text.empty() || text[0] != '&' || end == text.end() || *end != ';') return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(text.data()) + 1,
                                static_cast<std::size_t>(end - text.begin()) - 1);
    // The length counts the & and ; around the name, so "&amp;" has name "amp" and length 5.
    const auto length = name.size() + 2;
    // For the numeric form, "&#x2019;" yields hex digits "2019", code 0x2019 and length 8, and
    // "&#233;" yields 233.
    if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const auto digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        std::uint32_t code = 0;
        for (const char digit : digits) {
            const int value = digit >= '0' && digit <= '9'          ? digit - '0'
                              : hex && digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                              : hex && digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                                    : -1;
            if (value < 0) return std::nullopt;
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
            // Checking after every digit stops at the first value past 0x10FFFF, so code never
            // grows large enough to wrap.
            if (code > 0x10FFFF) return std::nullopt;
        }
        // Zero and UTF-16 surrogate values are not characters UTF-8 can carry, so such references
        // stay literal.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        return std::pair{code, length};
    }
    // Names are matched exactly, so "&AMP;" stays as written.
    for (const auto& [entity, code] : named) {
        if (name == entity) return std::pair{code, length};
    }
    return std::nullopt;
}

// A tag at the start of text, "<" to ">": whether it closes, its name in lower case (up to a
// class, a space or the end) and its length; none when no ">" ends it within the line.
struct Tag {
    bool closing = false;
    std::string name;
    // The length counts both angle brackets, so "<b>" has length 3.
    std::size_t length = 0;
};
// Expects text to start with '<', which the caller has checked. The name ends at the first '.',
// space or tab, so "<c.yellow>" gives name "c" and length 10.
std::optional<Tag> tagAt(std::span<const std::uint8_t> text) {
    Tag tag;
    std::size_t at = 1;
    if (at < text.size() && text[at] == '/') {
        tag.closing = true;
        ++at;
    }
    bool inName = true;
    for (; at < text.size() && text[at] != '>'; ++at) {
        // A newline inside, or a tag running past 1024 bytes, is not a tag.
        if (text[at] == '\n' || at > 1024) return std::nullopt;
        if (text[at] == '.' || text[at] == ' ' || text[at] == '\t') inName = false;
        if (inName) tag.name.push_back(lower(text[at]));
    }
    // Reaching the end with no '>' gives no tag either.
    if (at == text.size()) return std::nullopt;
    tag.length = at + 1;
    return tag;
}

// The face a tag name sets, or 0.
std::uint8_t faceOf(const std::string& name) {
    if (name == "b") return MatroskaExport::bold;
    if (name == "i") return MatroskaExport::italic;
    if (name == "u") return MatroskaExport::underline;
    return 0;
}

SubtitleTrackLeftOut leftOut(std::size_t index, const MatroskaExport::TrackInfo& track) {
    SubtitleTrackLeftOut named;
    // Positions count from 1, so the first subtitle track is 1.
    named.position = static_cast<std::int64_t>(index) + 1;
    // A language as files state it: a short code, "und" being none.
    if (track.language && !track.language->empty() && track.language->size() <= 35 &&
        *track.language != "und")
        named.language = track.language;
    // The format comes from the codec ID, so a track with an unknown ID still gets a bounded name.
    named.format = MatroskaExport::subtitleFormatName(track.codecID);
    return named;
}

}  // namespace

// Names a subtitle codec ID for display: known IDs map to a short format name, and any other ID is
// returned as itself, cut to at most 32 bytes.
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
    // Backs up over UTF-8 continuation bytes so the cut lands before a character's lead byte. If
    // byte 32 continues a character, that whole character is dropped.
    while (end > 0 && end < codecID.size() && (static_cast<unsigned char>(codecID[end]) & 0xC0) == 0x80)
        --end;
    return codecID.substr(0, end);
}

// Unpacks one frame and strips it to its cue text, using a scratch buffer of its own.
std::optional<std::vector<std::uint8_t>> MatroskaExport::cueText(const TrackInfo& track,
                                                                 std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> scratch;
    return textOfCue(track, frame, scratch);
}

// Turns cue text into plain text plus runs of faces, counted in characters, where a character
// starts at each byte that is not a UTF-8 continuation. Known tags (b, i, u, font, s) are removed
// in every format, and any well-formed tag is removed in WebVTT. Character references are decoded,
// override blocks in braces are removed outside WebVTT, and every other byte is copied.
MatroskaExport::StyledText MatroskaExport::styledCue(const TrackInfo& track,
                                                     std::span<const std::uint8_t> text) {
    const bool webVTT = isWebVTT(track.codecID);
    StyledText styled;
    auto& out = styled.text;
    out.reserve(text.size());
    // Open tags of each face (they nest), and whether ruby text is being left out.
    int open[3] = {0, 0, 0};
    // Depth of open <rt> tags in WebVTT; while it is above 0, no text is written.
    int rubyText = 0;
    // A 16-bit character count, the unit the style runs use.
    std::uint16_t characters = 0;
    const auto face = [&] {
        return static_cast<std::uint8_t>((open[0] > 0 ? bold : 0) | (open[1] > 0 ? italic : 0) |
                                         (open[2] > 0 ? underline : 0));
    };
    // Bytes written in the current face; a character begins at every byte that is no UTF-8
    // continuation.
    const auto write = [&](std::span<const std::uint8_t> bytes) {
        if (rubyText > 0) return;
        const auto current = face();
        for (const auto byte : bytes) {
            out.push_back(byte);
            if ((byte & 0xC0) == 0x80) continue;
            if (current != 0) {
                // A run grows when the next character follows it in the same face, so "<b>ab</b>"
                // yields one run from 0 to 2 rather than two runs.
                if (!styled.styles.empty() && styled.styles.back().end == characters &&
                    styled.styles.back().face == current) {
                    ++styled.styles.back().end;
                } else {
                    styled.styles.push_back(
                        {characters, static_cast<std::uint16_t>(characters + 1), current});
                }
            }
            ++characters;
        }
    };
    std::size_t at = 0;
    // Stopping before 0xFFFF characters keeps every run end within 16 bits; the rest of the cue is
    // dropped.
    while (at < text.size() && characters < 0xFFFF) {
        const auto rest = text.subspan(at);
        if (rest[0] == '<') {
            if (const auto tag = tagAt(rest)) {
                const auto faceBit = faceOf(tag->name);
                // Outside WebVTT only these names count as markup, so a tag such as "<3 you>" is
                // kept as text.
                const bool known = faceBit != 0 || tag->name == "font" || tag->name == "s";
                if (webVTT || known) {
                    if (faceBit != 0) {
                        // Bold, italic and underline are counted in slots 0, 1 and 2.
                        auto& count = open[faceBit == bold ? 0 : faceBit == italic ? 1 : 2];
                        // A closing tag without a matching opening tag leaves the count at 0
                        // instead of going negative.
                        count = tag->closing ? std::max(count - 1, 0) : count + 1;
                    }
                    if (webVTT && tag->name == "rt")
                        rubyText = tag->closing ? std::max(rubyText - 1, 0) : rubyText + 1;
                    // font and s tags are removed but change no face.
                    at += tag->length;
                    continue;
                }
            } else if (webVTT) {
                // An unclosed tag runs to the end of its line.
                const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{'\n'});
                // The newline itself is not skipped, so it is copied on the next pass.
                at += static_cast<std::size_t>(end - rest.begin());
                continue;
            }
        } else if (rest[0] == '&') {
            if (const auto reference = characterReference(rest)) {
                const char32_t scalar = reference->first;
                std::string character;
                // The scalar is written as UTF-8 and counted as one character in the current face.
                appendUTF8(character, std::u32string_view(&scalar, 1));
                write(std::span(reinterpret_cast<const std::uint8_t*>(character.data()), character.size()));
                at += reference->second;
                continue;
            }
        } else if (!webVTT && rest[0] == '{' && rest.size() > 1 && rest[1] == '\\') {
            // An override block of the styled formats, "{\an8}", "{\i1}": timed text places and
            // styles the whole cue itself.
            const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{'}'});
            // A '{\' with no closing brace is copied as ordinary text.
            if (end != rest.end()) {
                at += static_cast<std::size_t>(end - rest.begin()) + 1;
                continue;
            }
        }
        // Everything else, including a '<' that is not markup, is copied one byte at a time.
        write(rest.first(1));
        ++at;
    }
    return styled;
}

// Builds the carried tracks with their cues, and the list of tracks left out, ordered by their
// position among the container's subtitle tracks.
MatroskaExport::Subtitles MatroskaExport::subtitles(const Container& container) {
    Subtitles result;
    std::vector<std::pair<std::size_t, SubtitleTrackLeftOut>> leftOutByIndex;
    // Video and audio numbers are taken first, so a subtitle track that reuses one is left out.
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
        // Carried entries point into the container's track list, so the container must outlive the
        // result.
        result.carried.push_back({&track, std::move(*description), {}});
        // candidates runs parallel to carried and keeps each entry's index in subtitleTracks for
        // the left-out report.
        candidates.push_back(i);
    }

    std::vector<Packet> frames;
    if (!result.carried.empty()) {
        std::set<std::uint64_t> wanted;
        for (const auto& carried : result.carried) wanted.insert(carried.track->number);
        bool readable = true;
        try {
            // All wanted tracks are read together, so a failure here drops every carried track at
            // once.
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

    // One budget serves all tracks in order, so earlier tracks take their share first.
    std::size_t budget = maximumSubtitleText;
    std::vector<std::uint8_t> scratch;
    std::vector<CarriedSubtitles> kept;
    for (std::size_t c = 0; c < result.carried.size(); ++c) {
        auto& carried = result.carried[c];
        std::size_t used = 0;
        bool whole = true;
        for (const auto& frame : frames) {
            if (frame.trackNumber != carried.track->number) continue;
            // Cancellation is checked once per frame of a carried track.
            platform::checkCancellation();
            auto text = textOfCue(*carried.track, container.bytes(frame.range), scratch);
            // styledCue never makes text longer, since it only drops bytes and replaces references
            // with shorter UTF-8. Testing the raw size therefore keeps used within budget and
            // keeps budget - used from wrapping.
            if (!text || text->size() > budget - used) {
                whole = false;
                break;
            }
            auto styled = styledCue(*carried.track, *text);
            used += styled.text.size();
            carried.cues.push_back({frame.timestampNanos, frame.durationNanos, std::move(styled.text),
                                    std::move(styled.styles)});
        }
        if (whole) {
            budget -= used;
            kept.push_back(std::move(carried));
        } else {
            // A track that fails partway loses all its cues, and its bytes do not count against
            // the budget.
            leftOutByIndex.emplace_back(candidates[c], leftOut(candidates[c], *carried.track));
        }
    }
    result.carried = std::move(kept);
    // Tracks can be left out at three stages; sorting by index restores their track order.
    std::sort(leftOutByIndex.begin(), leftOutByIndex.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, named] : leftOutByIndex) result.leftOut.push_back(std::move(named));
    return result;
}

}  // namespace zorvane
