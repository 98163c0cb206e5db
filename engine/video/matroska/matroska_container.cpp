/*
 * Reads a WebM or Matroska file held in memory into a Container. It finds the segment's bounds and
 * its top-level elements, then reads timing from Info, exactly one video track, the audio tracks
 * and any subtitle tracks, and the clusters in file order. collectPackets then walks those
 * clusters, splits each wanted block's laces with splitLaces, and stamps every frame with a
 * nanosecond time, duration and key flag. Packets and ranges point into container.data, so those
 * bytes must outlive the container; the path overload ensures this by keeping its snapshot.
 * Element counts, block sizes and picture sizes are capped so oversized input is refused.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "engine/formats/video-containers/nal_key_frame.h"
#include "engine/video-containers/webm_work.h"
#include "engine/video/matroska/matroska_export.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Failure = CompressionError::ExportFailure;
using EBML::Element;
using EBML::Range;

constexpr std::uint64_t segmentID = 0x18538067;
constexpr std::uint64_t clusterID = 0x1F43B675;
constexpr std::uint64_t infoID = 0x1549A966;
constexpr std::uint64_t tracksID = 0x1654AE6B;

// Lists the elements inside payload, capped at maximumElements.
std::vector<Element> children(std::span<const std::uint8_t> data, const Range& payload) {
    return EBML::readElements(data, payload.lowerBound, payload.upperBound, MatroskaExport::maximumElements);
}

// Returns the first element with the given ID, or null. The pointer is valid only while the vector
// lives.
const Element* first(const std::vector<Element>& elements, std::uint64_t id) {
    const auto found =
        std::find_if(elements.begin(), elements.end(), [id](const Element& e) { return e.id == id; });
    return found == elements.end() ? nullptr : &*found;
}

// An absent element gives nullopt, so each caller picks its own default with value_or.
std::optional<std::uint64_t> firstUnsigned(std::span<const std::uint8_t> data,
                                           const std::vector<Element>& elements, std::uint64_t id) {
    const auto* element = first(elements, id);
    if (!element) return std::nullopt;
    return EBML::readUnsigned(data, element->payload.lowerBound, element->payload.upperBound);
}

// Values past a field's width are refused rather than cut.
std::uint32_t narrow32(std::uint64_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) throw Failure(Failure::unreadable);
    return static_cast<std::uint32_t>(value);
}

std::int64_t narrow63(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Failure(Failure::unreadable);
    return static_cast<std::int64_t>(value);
}

// Both helpers use the GCC and Clang overflow builtins and throw unreadable instead of wrapping.
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throw Failure(Failure::unreadable);
    return result;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) throw Failure(Failure::unreadable);
    return result;
}

// The end of an unknown-size Cluster: the first Segment-level element after it, or the Segment's end.
std::int64_t unknownClusterEnd(std::span<const std::uint8_t> data, std::int64_t position,
                               std::int64_t segmentEnd) {
    const auto& levelIDs = EBML::segmentChildIDs();
    while (position < segmentEnd) {
        const auto id = EBML::readVariableInteger(data, position, segmentEnd, true);
        // The ID is checked before the size is read, so the cluster ends exactly at the next
        // top-level element's header.
        if (levelIDs.contains(id.value)) return position;
        const auto size = EBML::readVariableInteger(data, position + id.length, segmentEnd, false);
        // An unknown-size child inside an unknown-size cluster cannot be skipped, so it is
        // refused.
        if (size.unknownSize) throw Failure(Failure::unreadable);
        const std::int64_t payloadStart = position + id.length + size.length;
        // A child running past the segment throws malformed, and this function does not turn that
        // into unreadable.
        if (size.value > static_cast<std::uint64_t>(segmentEnd - payloadStart))
            throw WebMFailure::malformed();
        position = payloadStart + static_cast<std::int64_t>(size.value);
    }
    return segmentEnd;
}

// Walks the segment's direct children in order, recording each one's whole range and its payload.
// Only a Cluster may have an unknown size, and unknownClusterEnd finds where it stops.
std::vector<Element> segmentChildren(std::span<const std::uint8_t> data, std::int64_t start,
                                     std::int64_t end) {
    std::vector<Element> stored;
    std::int64_t position = start;
    while (position < end) {
        // Cancellation is polled once per element, and the element count is capped before the next
        // one is read.
        platform::checkCancellation();
        if (static_cast<std::int64_t>(stored.size()) >= MatroskaExport::maximumElements)
            throw Failure(Failure::tooLarge);
        EBML::VariableInteger id, size;
        try {
            id = EBML::readVariableInteger(data, position, end, true);
            size = EBML::readVariableInteger(data, position + id.length, end, false);
        } catch (const WebMFailure&) {
            throw Failure(Failure::unreadable);
        }
        const std::int64_t payloadStart = position + id.length + size.length;
        std::int64_t childEnd = 0;
        if (!size.unknownSize) {
            // The comparison is unsigned, so a huge declared size cannot wrap past the end check.
            if (size.value > static_cast<std::uint64_t>(end - payloadStart))
                throw Failure(Failure::unreadable);
            childEnd = payloadStart + static_cast<std::int64_t>(size.value);
        } else {
            if (id.value != clusterID) throw Failure(Failure::unreadable);
            childEnd = unknownClusterEnd(data, payloadStart, end);
        }
        // For an unknown-size cluster, the whole range and the payload both end where
        // unknownClusterEnd stopped.
        stored.push_back({id.value, {position, childEnd}, {payloadStart, childEnd}, size.unknownSize});
        position = childEnd;
    }
    return stored;
}

// Reads one TrackEntry. A missing codec element, or a missing or zero track number, throws
// unreadable; other absent fields take the defaults shown.
MatroskaExport::TrackInfo readTrack(std::span<const std::uint8_t> data, const std::vector<Element>& entry,
                                    std::uint64_t kind) {
    MatroskaExport::TrackInfo track;
    track.kind = kind;
    const auto* codec = first(entry, 0x86);
    if (!codec) throw Failure(Failure::unreadable);
    track.codecID = EBML::readString(data, codec->payload.lowerBound, codec->payload.upperBound);
    const auto number = firstUnsigned(data, entry, 0xD7);
    if (!number || *number == 0) throw Failure(Failure::unreadable);
    track.number = *number;
    // CodecPrivate is copied out of data into the track.
    if (const auto* element = first(entry, 0x63A2)) {
        const auto bytes = data.subspan(static_cast<std::size_t>(element->payload.lowerBound),
                                        static_cast<std::size_t>(element->payload.count()));
        track.codecPrivate = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    track.defaultDuration = firstUnsigned(data, entry, 0x23E383).value_or(0);
    if (const auto* element = first(entry, 0x22B59C)) {
        track.language = EBML::readString(data, element->payload.lowerBound, element->payload.upperBound);
    }
    // An absent enabled flag counts as enabled.
    track.enabled = firstUnsigned(data, entry, 0xB9).value_or(1) != 0;
    if (const auto* video = first(entry, 0xE0)) {
        const auto fields = children(data, video->payload);
        track.width = narrow63(firstUnsigned(data, fields, 0xB0).value_or(0));
        track.height = narrow63(firstUnsigned(data, fields, 0xBA).value_or(0));
        // Alpha is set only when the stored value is exactly 1.
        track.alpha = firstUnsigned(data, fields, 0x53C0).value_or(0) == 1;
        // Pixels, centimetres, inches or a bare ratio: each gives the shape; 4 is unknown.
        if (firstUnsigned(data, fields, 0x54B2).value_or(0) <= 3) {
            track.displayWidth = narrow63(firstUnsigned(data, fields, 0x54B0).value_or(0));
            track.displayHeight = narrow63(firstUnsigned(data, fields, 0x54BA).value_or(0));
        }
        if (const auto* colour = first(fields, 0x55B0)) {
            const auto colourFields = children(data, colour->payload);
            track.bitDepth = firstUnsigned(data, colourFields, 0x55B2).value_or(0);
            track.transfer = firstUnsigned(data, colourFields, 0x55BA).value_or(0);
            // When the colour element lacks them, matrix and primaries default to 2 and the other
            // fields to 0.
            track.matrix = firstUnsigned(data, colourFields, 0x55B1).value_or(2);
            track.range = firstUnsigned(data, colourFields, 0x55B9).value_or(0);
            track.primaries = firstUnsigned(data, colourFields, 0x55BB).value_or(2);
        }
    }
    if (const auto* audio = first(entry, 0xE1)) {
        const auto fields = children(data, audio->payload);
        if (const auto* rate = first(fields, 0xB5)) {
            const auto value = MatroskaExport::readFloat(data, rate->payload);
            // A rate that is zero, negative, NaN or of an unreadable width leaves track.sampleRate
            // unchanged.
            if (value && *value > 0) track.sampleRate = *value;
        }
        // Channels default to 1, and a value past 32 bits throws unreadable.
        track.channels = narrow32(firstUnsigned(data, fields, 0x9F).value_or(1));
        track.audioBitDepth = narrow32(firstUnsigned(data, fields, 0x6264).value_or(0));
    }
    return track;
}

// A subtitle track's frame encoding from its ContentEncodings: one compression (zlib, or a header
// stripped from each frame) that applies to the frames; anything else cannot be unpacked.
MatroskaExport::FrameEncoding frameEncoding(std::span<const std::uint8_t> data, const Element& encodings,
                                            std::vector<std::uint8_t>& strippedHeader) {
    using Encoding = MatroskaExport::FrameEncoding;
    std::vector<Element> entries;
    for (const auto& child : children(data, encodings.payload)) {
        if (child.id == 0x6240) entries.push_back(child);
    }
    // No encoding entries means the frames are stored plain; more than one entry is not undone
    // here.
    if (entries.empty()) return Encoding::none;
    if (entries.size() > 1) return Encoding::unsupported;
    const auto fields = children(data, entries.front().payload);
    if (firstUnsigned(data, fields, 0x5033).value_or(0) != 0) return Encoding::unsupported;  // encrypted
    if ((firstUnsigned(data, fields, 0x5032).value_or(1) & 1) == 0) return Encoding::none;   // not the frames
    const auto* compression = first(fields, 0x5034);
    if (!compression) return Encoding::unsupported;
    const auto settings = children(data, compression->payload);
    // Algorithm 0, which is also the default when absent, gives zlib, and 3 gives header
    // stripping; any other is refused.
    switch (firstUnsigned(data, settings, 0x4254).value_or(0)) {
        case 0:
            return Encoding::zlib;
        case 3:
            // A header longer than maximumCueFrame is refused. With no header element,
            // strippedHeader keeps whatever it already held and the result is still
            // strippedHeader.
            if (const auto* header = first(settings, 0x4255)) {
                const auto bytes = data.subspan(static_cast<std::size_t>(header->payload.lowerBound),
                                                static_cast<std::size_t>(header->payload.count()));
                if (bytes.size() > MatroskaExport::maximumCueFrame) return Encoding::unsupported;
                strippedHeader.assign(bytes.begin(), bytes.end());
            }
            return Encoding::strippedHeader;
        default:
            return Encoding::unsupported;
    }
}

// What can still be told of a subtitle track whose entry does not read: its codec, to name it by.
MatroskaExport::TrackInfo unreadableSubtitleTrack(std::span<const std::uint8_t> data,
                                                  const std::vector<Element>& entry) {
    MatroskaExport::TrackInfo track;
    // Marked as a subtitle track with an encoding that cannot be unpacked. Any error reading the
    // codec string is swallowed, leaving codecID at its default.
    track.kind = 17;
    track.frameEncoding = MatroskaExport::FrameEncoding::unsupported;
    if (const auto* codec = first(entry, 0x86)) {
        try {
            track.codecID = EBML::readString(data, codec->payload.lowerBound, codec->payload.upperBound);
        } catch (const WebMFailure&) {
        }
    }
    return track;
}

// A subtitle track as far as it can be read: the conversion carries it or names it as left out, and
// never fails for it.
MatroskaExport::TrackInfo readSubtitleTrack(std::span<const std::uint8_t> data,
                                            const std::vector<Element>& entry) {
    MatroskaExport::TrackInfo track;
    try {
        track = readTrack(data, entry, 17);
    } catch (const Failure&) {
        track = unreadableSubtitleTrack(data, entry);
    } catch (const WebMFailure&) {
        track = unreadableSubtitleTrack(data, entry);
    }
    // Encodings are read only when the track has a nonzero number. A WebMFailure while reading
    // them marks the encoding unsupported instead of failing.
    if (const auto* encodings = first(entry, 0x6D80); encodings && track.number != 0) {
        try {
            track.frameEncoding = frameEncoding(data, *encodings, track.strippedHeader);
        } catch (const WebMFailure&) {
            track.frameEncoding = MatroskaExport::FrameEncoding::unsupported;
        }
    }
    return track;
}

// Sorts TrackEntries by kind: 17 goes to subtitleTracks, 1 to the video list, and 2 to
// audioTracks. Other kinds, and entries without a kind, are skipped.
void readTracks(std::span<const std::uint8_t> data, const Element& tracks,
                MatroskaExport::Container& container) {
    std::vector<MatroskaExport::TrackInfo> videos;
    for (const auto& entry : children(data, tracks.payload)) {
        if (entry.id != 0xAE) continue;
        const auto fields = children(data, entry.payload);
        const auto kind = firstUnsigned(data, fields, 0x83);
        if (fields.empty() || !kind) continue;
        if (*kind == 17) {
            // Kept for the conversion to carry or to name as left out: never dropped unseen.
            container.subtitleTracks.push_back(readSubtitleTrack(data, fields));
            continue;
        }
        if (*kind != 1 && *kind != 2) continue;
        // A video or audio track with a 0x6D80 child is refused outright; only subtitle tracks
        // have their encodings read.
        if (first(fields, 0x6D80)) throw Failure(Failure::unsupportedVariant);
        auto track = readTrack(data, fields, *kind);
        (*kind == 1 ? videos : container.audioTracks).push_back(std::move(track));
    }
    // Both zero and several video tracks are refused.
    if (videos.size() != 1) throw Failure(Failure::unsupportedVariant);
    container.video = std::move(videos.front());
    // One number on two kept tracks would feed the same blocks to both.
    std::set<std::uint64_t> numbers{container.video.number};
    // Subtitle track numbers are not part of this check.
    for (const auto& audio : container.audioTracks) {
        if (!numbers.insert(audio.number).second) throw Failure(Failure::unreadable);
    }
    const auto& video = container.video;
    // Each side must lie in 1..8192 and the area within maximumPixels. At most 8192 × 8192, the
    // product cannot overflow.
    if (video.width < 1 || video.width > 8192 || video.height < 1 || video.height > 8192 ||
        video.width * video.height > MatroskaExport::maximumPixels) {
        throw Failure(Failure::tooLarge);
    }
}

}  // namespace

// Reinterprets a 4- or 8-byte payload as a float; any other size, empty included, gives nullopt.
std::optional<double> MatroskaExport::readFloat(std::span<const std::uint8_t> data, EBML::Range payload) {
    const auto bits = EBML::readUnsigned(data, payload.lowerBound, payload.upperBound);
    if (payload.count() == 4)
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    if (payload.count() == 8) return std::bit_cast<double>(bits);
    return std::nullopt;
}

// The container's data span points into the snapshot, which is moved into the container so the
// bytes live as long as it does.
MatroskaExport::Container MatroskaExport::parseContainer(const std::filesystem::path& source) {
    auto snapshot = std::make_shared<const VideoInputSnapshot>(source);
    auto container = parseContainer(snapshot->data());
    container.snapshot = std::move(snapshot);
    return container;
}

MatroskaExport::Container MatroskaExport::parseContainer(std::span<const std::uint8_t> data) {
    // Only the first 1024 bytes are searched for the document type.
    const auto type = EBML::documentType(data.first(std::min<std::size_t>(data.size(), 1024)));
    if (type != "webm" && type != "matroska") throw Failure(Failure::unsupportedFormat);
    const auto length = static_cast<std::int64_t>(data.size());

    std::int64_t segmentStart = 0, segmentEnd = 0;
    try {
        // The EBML header's size is used only to find where it ends, and the next element must be
        // the Segment.
        const auto headerID = EBML::readVariableInteger(data, 0, length, true);
        const auto headerSize = EBML::readVariableInteger(data, headerID.length, length, false);
        const std::int64_t headerPayload = headerID.length + headerSize.length;
        if (headerSize.unknownSize || headerSize.value > static_cast<std::uint64_t>(length - headerPayload))
            throw Failure(Failure::unreadable);
        const std::int64_t headerEnd = headerPayload + static_cast<std::int64_t>(headerSize.value);
        const auto id = EBML::readVariableInteger(data, headerEnd, length, true);
        if (id.value != segmentID) throw Failure(Failure::unreadable);
        const auto size = EBML::readVariableInteger(data, headerEnd + id.length, length, false);
        segmentStart = headerEnd + id.length + size.length;
        // An unknown-size Segment runs to the end of the data.
        if (size.unknownSize) {
            segmentEnd = length;
        } else {
            if (size.value > static_cast<std::uint64_t>(length - segmentStart))
                throw Failure(Failure::unreadable);
            segmentEnd = segmentStart + static_cast<std::int64_t>(size.value);
        }
    } catch (const WebMFailure&) {
        throw Failure(Failure::unreadable);
    }

    const auto top = segmentChildren(data, segmentStart, segmentEnd);
    // Only the first Info and Tracks elements are read, and both are required.
    const auto* info = first(top, infoID);
    const auto* tracks = first(top, tracksID);
    if (!info || !tracks) throw Failure(Failure::unreadable);

    Container container;
    container.data = data;
    const auto infoFields = children(data, info->payload);
    if (const auto scale = firstUnsigned(data, infoFields, 0x2AD7B1)) {
        // A timestamp scale outside 1 to 1e9 is refused. When it is absent, container.scale keeps
        // its default.
        if (*scale < 1 || *scale > 1'000'000'000) throw Failure(Failure::unreadable);
        container.scale = *scale;
    }
    if (const auto* duration = first(infoFields, 0x4489)) {
        const auto value = readFloat(data, duration->payload);
        if (value && std::isfinite(*value) && *value > 0) {
            // Duration is counted in scale units: 5000.0 at scale 1,000,000 gives 5 seconds. A
            // value that is non-positive, non-finite or of an unreadable width leaves
            // declaredDuration unset.
            const double seconds = static_cast<double>(container.scale) * *value / 1e9;
            if (std::isfinite(seconds) && seconds > 0) container.declaredDuration = seconds;
        }
    }
    // The date is read only from an 8-byte payload and is stored as the raw value cast to a signed
    // integer.
    if (const auto* date = first(infoFields, 0x4461); date != nullptr && date->payload.count() == 8) {
        container.dateUTC = static_cast<std::int64_t>(
            EBML::readUnsigned(data, date->payload.lowerBound, date->payload.upperBound));
    }
    readTracks(data, *tracks, container);
    // Clusters are kept in file order, and a segment with none is unreadable.
    for (const auto& element : top) {
        if (element.id == clusterID) container.clusters.push_back(element);
    }
    if (container.clusters.empty()) throw Failure(Failure::unreadable);
    return container;
}

// Splits a block's frame bytes into lace ranges for lacing mode 0 to 3. The last frame always
// takes whatever remains after the listed sizes.
std::vector<EBML::Range> MatroskaExport::splitLaces(int mode, std::int64_t start, std::int64_t end,
                                                    const Container& container) {
    if (end < start || start < 0 || end > static_cast<std::int64_t>(container.data.size()))
        throw Failure(Failure::unreadable);
    if (mode == 0) {
        // An unlaced empty block gives no frames, while the laced modes need at least the count
        // byte.
        if (start == end) return {};
        return {{start, end}};
    }
    if (start == end) throw Failure(Failure::unreadable);
    const auto data = container.data;
    // The first byte holds the frame count minus one, so count is 1 to 256 and count − 1 sizes are
    // read.
    const std::int64_t count = data[static_cast<std::size_t>(start)] + 1;
    std::int64_t position = start + 1;
    std::vector<std::int64_t> sizes;
    // In mode 1, each size is a run of bytes summed until one is below 255, so 255 then 10 gives
    // 265.
    if (mode == 1) {
        for (std::int64_t i = 0; i + 1 < count; ++i) {
            std::int64_t size = 0;
            while (true) {
                if (position >= end) throw Failure(Failure::unreadable);
                const auto byte = data[static_cast<std::size_t>(position++)];
                size += byte;
                if (byte < 255) break;
            }
            sizes.push_back(size);
        }
    } else if (mode == 2) {
        // In mode 2, every frame gets the same share: 300 bytes with count 3 gives 100 each, and a
        // remainder is refused.
        const auto available = end - position;
        if (available % count != 0) throw Failure(Failure::unreadable);
        sizes.assign(static_cast<std::size_t>(count - 1), available / count);
    } else {
        // Any other mode, which collectPackets only passes as 3, reads the first size as a plain
        // variable integer. Each later size is a signed difference from the previous one, biased
        // by 2^(7×length−1)−1. For example, a one-byte value of 60 with bias 63 subtracts 3.
        std::int64_t size = 0;
        for (std::int64_t i = 0; i + 1 < count; ++i) {
            const auto value = EBML::readVariableInteger(data, position, end, false);
            if (value.unknownSize) throw Failure(Failure::unreadable);
            position += value.length;
            if (i == 0) {
                size = narrow63(value.value);
            } else {
                const auto bias = (std::int64_t{1} << (7 * value.length - 1)) - 1;
                size = checkedAdd(size, static_cast<std::int64_t>(value.value) - bias);
            }
            if (size < 0) throw Failure(Failure::unreadable);
            sizes.push_back(size);
        }
    }
    std::vector<EBML::Range> frames;
    frames.reserve(static_cast<std::size_t>(count));
    for (const auto size : sizes) {
        // Each listed size must fit before end, and the final frame may be empty.
        if (size > end - position) throw Failure(Failure::unreadable);
        frames.push_back({position, position + size});
        position += size;
    }
    frames.push_back({position, end});
    return frames;
}

// Turns every simple block and block group of the wanted tracks into one packet per laced frame,
// in file order. Each packet gets a nanosecond time, a duration and a key flag. Blocks of other
// tracks, and block groups without a block, are skipped.
std::vector<MatroskaExport::Packet> MatroskaExport::collectPackets(const std::set<std::uint64_t>& wanted,
                                                                   const Container& container) {
    const auto data = container.data;
    const auto scale = static_cast<std::int64_t>(container.scale);
    std::map<std::uint64_t, const TrackInfo*> tracks;
    for (const auto* kept : {&container.audioTracks, &container.subtitleTracks}) {
        // Audio and subtitle tracks are added with emplace, so the first of any equal numbers
        // wins. The video track then replaces any entry sharing its number.
        for (const auto& track : *kept) tracks.emplace(track.number, &track);
    }
    tracks.insert_or_assign(container.video.number, &container.video);
    // Some muxers call every BlockGroup without a ReferenceBlock a key frame, inter frames too
    // (GStreamer's did): for copied H.264 and HEVC the picture's own NAL units have the last word.
    const auto& video = container.video;
    const bool hevc = video.codecID == "V_MPEGH/ISO/HEVC";
    std::optional<int> nalLengthSize;
    // The NAL length size is found only for H.264 or HEVC with CodecPrivate; without it, key flags
    // are never checked against the picture.
    if ((hevc || video.codecID == "V_MPEG4/ISO/AVC") && video.codecPrivate)
        nalLengthSize = NALKeyFrame::lengthSize(*video.codecPrivate, hevc);
    std::vector<Packet> packets;
    for (const auto& cluster : container.clusters) {
        platform::checkCancellation();
        const auto fields = children(data, cluster.payload);
        const auto time = firstUnsigned(data, fields, 0xE7);
        if (!time) throw Failure(Failure::unreadable);
        // A cluster without its 0xE7 time element is unreadable.
        const auto clusterTime = narrow63(*time);
        for (const auto& child : fields) {
            Range block;
            std::uint64_t blockDuration = 0;
            bool key = false;
            const bool simple = child.id == 0xA3;
            if (simple) {
                block = child.payload;
            } else if (child.id == 0xA0) {
                const auto group = children(data, child.payload);
                const auto* body = first(group, 0xA1);
                if (!body) continue;
                block = body->payload;
                blockDuration = firstUnsigned(data, group, 0x9B).value_or(0);
                // A block group counts as key when it has no 0xFB child. A simple block instead
                // takes its key flag from bit 0x80 of the flags byte below.
                key = first(group, 0xFB) == nullptr;
            } else {
                continue;
            }
            // An oversized block is refused as too large, and an empty one throws malformed.
            if (block.count() > maximumBlockSize) throw Failure(Failure::tooLarge);
            if (block.count() == 0) throw WebMFailure::malformed();
            const auto number = EBML::readVariableInteger(data, block.lowerBound, block.upperBound, false);
            // Blocks of unwanted tracks are skipped, as are blocks too short for the 2-byte time
            // and flags byte after the track number.
            if (number.unknownSize || !wanted.contains(number.value) || block.count() < number.length + 3)
                continue;
            const auto at = static_cast<std::size_t>(block.lowerBound + number.length);
            // The relative time is signed 16-bit big-endian, so bytes 0xFF 0xF6 give −10.
            const auto relative = static_cast<std::int16_t>((data[at] << 8) | data[at + 1]);
            const auto flags = data[at + 2];
            if (simple) key = (flags & 0x80) != 0;
            // Bits 1 and 2 of the flags choose the lacing mode passed to splitLaces.
            const auto frames = splitLaces((flags >> 1) & 3, block.lowerBound + number.length + 3,
                                           block.upperBound, container);
            if (frames.empty()) continue;
            // Only the first frame's picture is inspected, and only an inter answer clears the
            // flag; any other answer leaves it set.
            if (key && nalLengthSize && number.value == video.number) {
                const auto picture = container.bytes(frames.front());
                const auto answer = hevc ? NALKeyFrame::hevc(picture, *nalLengthSize)
                                         : NALKeyFrame::h264(picture, *nalLengthSize);
                if (answer == NALKeyFrame::Answer::inter) key = false;
            }
            // Example: cluster time 1000, relative −10 and scale 1,000,000 give 990,000,000 ns.
            // Every step is overflow-checked.
            const auto base = checkedMultiply(checkedAdd(clusterTime, relative), scale);
            auto duration = checkedMultiply(narrow63(blockDuration), scale);
            const auto count = static_cast<std::int64_t>(frames.size());
            // Each frame of a lace lasts its share of the block's duration, else the track's
            // DefaultDuration, else what its own samples last: every frame keeps its own time.
            const auto found = tracks.find(number.value);
            const TrackInfo* track = found == tracks.end() ? nullptr : found->second;
            // Example: a 3-frame lace with a block duration of 100 at scale 1,000,000 gives
            // 33,333,333 ns per frame, with the remainder dropped. DefaultDuration is used as
            // stored, without the scale.
            if (count >= 2 && duration > 0) {
                duration /= count;
            } else if (count >= 2 && track && track->defaultDuration > 0) {
                duration = narrow63(track->defaultDuration);
            }
            std::int64_t offset = 0;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // frameDuration is used only for laces with no other duration. A single unlaced
                // frame keeps the computed duration, which may be 0.
                const auto length = count >= 2 && duration == 0 && track
                                        ? frameDuration(*track, container.bytes(frames[i]))
                                        : duration;
                const auto at = checkedAdd(base, offset);
                offset = checkedAdd(offset, length);
                // An empty laced frame carries nothing to write; kept, 256 of them in a few bytes
                // would let a small file claim memory far beyond its size.
                if (frames[i].count() == 0) continue;
                // Only the first frame of a key block is marked key. Skipped empty frames still
                // advance offset, so later frames keep their own times.
                packets.push_back({number.value, at, length, i == 0 && key, frames[i]});
            }
        }
    }
    return packets;
}

}  // namespace zorvane
