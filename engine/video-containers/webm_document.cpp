/*
 * Indexes a WebM byte span so the native path can walk it without copying. parse checks the EBML
 * header, requires exactly one Segment that ends at the data's end, records each Segment child in
 * top, then fills tracks, video, scale and declaredDuration; any check that fails throws
 * WebMFailure. Clusters and blocks are read only when asked for: readCluster gives a Cluster's
 * children and Timecode, and readBlock turns a SimpleBlock or BlockGroup into byte ranges and
 * checks the rules for video blocks. firstVideoBlock and frameInterval scan the Clusters of top
 * through those two methods.
 */
#include "engine/video-containers/webm_document.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/webm_ids.h"
#include "engine/video-containers/webm_work.h"
#include "native/vpx-aom/brimvaler_codec.h"

namespace zorvane {

namespace {

// Caps the number of elements any one readElements call returns, and also the number of Segment
// children that parse records.
constexpr std::int64_t maximumChildren = 100'000;
// Applies to every top-level element except Clusters and Cues, which parse leaves unbounded.
constexpr std::int64_t maximumTopLevelPayload = 32 * 1024 * 1024;
// maximumBlockElement bounds a whole SimpleBlock or BlockGroup; maximumBlockBody bounds the Block
// inside it and each alpha BlockAdditional.
constexpr std::int64_t maximumBlockElement = 128 * 1024 * 1024;
constexpr std::int64_t maximumBlockBody = 64 * 1024 * 1024;
// 8,388,608 pixels. 8192x1024 equals it and passes, because the test is a strict greater-than,
// while 4096x4096 is over it.
constexpr std::uint64_t maximumVideoPixels = 0x800000;
// A Cluster Timecode at or above this value is malformed.
constexpr std::uint64_t maximumClusterTimecode = 0x7FFFFFFFFFFF8000;

// Only the direct children of the element, read between its payload bounds.
std::vector<EBML::Element> children(std::span<const std::uint8_t> data, const EBML::Element& element) {
    return EBML::readElements(data, element.payload.lowerBound, element.payload.upperBound, maximumChildren);
}

// The first match in document order, or null. Later duplicates are ignored, unlike with atMostOne.
const EBML::Element* first(const std::vector<EBML::Element>& elements, std::uint64_t id) {
    for (const auto& element : elements) {
        if (element.id == id) return &element;
    }
    return nullptr;
}

// The one child of the type, or none; two or more are malformed.
const EBML::Element* atMostOne(const std::vector<EBML::Element>& elements, std::uint64_t id) {
    const EBML::Element* found = nullptr;
    for (const auto& element : elements) {
        if (element.id != id) continue;
        if (found) throw WebMFailure::malformed();
        found = &element;
    }
    return found;
}

// absent stands in for a missing element, so each field gets its own default, for example
// FlagEnabled defaults to 1.
std::uint64_t unsignedOf(std::span<const std::uint8_t> data, const EBML::Element* element,
                         std::uint64_t absent) {
    return element ? EBML::readUnsigned(data, element->payload.lowerBound, element->payload.upperBound)
                   : absent;
}

// An element's ID and size at position, the size possibly unknown.
struct Head {
    std::uint64_t id;
    std::int64_t payloadStart;
    std::optional<std::uint64_t> size;
};

// Only the declared size is checked against end. An unknown size is passed back as nullopt, and
// the caller must find where that element ends.
Head readHead(std::span<const std::uint8_t> data, std::int64_t position, std::int64_t end) {
    const auto id = EBML::readVariableInteger(data, position, end, true);
    const auto size = EBML::readVariableInteger(data, position + id.length, end, false);
    const std::int64_t payloadStart = position + id.length + size.length;
    if (size.unknownSize) return {id.value, payloadStart, std::nullopt};
    // The size must fit in the bytes left before end, so payloadStart + size never goes past the
    // enclosing range.
    if (size.value > static_cast<std::uint64_t>(end - payloadStart)) throw WebMFailure::malformed();
    return {id.value, payloadStart, size.value};
}

// Where a Cluster of unknown size ends: at the next Segment-level element or the Segment's end.
std::int64_t unknownClusterEnd(std::span<const std::uint8_t> data, std::int64_t position, std::int64_t end) {
    // Each child must have a known size so that it can be stepped over. An unknown-size child that
    // is not a Segment-level element cannot be measured and throws.
    while (position < end) {
        const auto id = EBML::readVariableInteger(data, position, end, true);
        // The ID alone decides. The first Segment-level ID ends the Cluster, and its position
        // becomes the start of the next top-level element.
        if (EBML::segmentChildIDs().contains(id.value)) return position;
        const Head head = readHead(data, position, end);
        if (!head.size) throw WebMFailure::malformed();
        position = head.payloadStart + static_cast<std::int64_t>(*head.size);
    }
    return end;
}

// Assembles the payload big-endian into a 64-bit word and reinterprets it. Only 4-byte and 8-byte
// payloads are accepted, so a 2-byte Duration is malformed.
double floatOf(std::span<const std::uint8_t> data, const EBML::Element& element) {
    const auto payload = data.subspan(static_cast<std::size_t>(element.payload.lowerBound),
                                      static_cast<std::size_t>(element.payload.count()));
    std::uint64_t bits = 0;
    for (std::uint8_t byte : payload) bits = bits << 8 | byte;
    if (payload.size() == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (payload.size() == 8) return std::bit_cast<double>(bits);
    throw WebMFailure::malformed();
}

// An entry with no fields or no CodecID is malformed. Track type, number, DefaultDuration and
// FlagEnabled allow at most one copy each, while Video, Colour and Language fields take the first
// copy.
WebMDocument::Track readTrack(std::span<const std::uint8_t> data, const EBML::Element& entry) {
    const auto fields = children(data, entry);
    const EBML::Element* codec = first(fields, WebMID::codecID);
    if (fields.empty() || !codec) throw WebMFailure::malformed();
    WebMDocument::Track track;
    track.kind = unsignedOf(data, atMostOne(fields, WebMID::trackType), 0);
    // Checked right after the kind is read, so any ContentEncodings element on a video track
    // refuses the file, whatever its contents.
    if (track.kind == 1 && first(fields, WebMID::contentEncodings)) {
        throw WebMFailure::unsupported("Encoded or encrypted video tracks");
    }
    track.codecID = EBML::readString(data, codec->payload.lowerBound, codec->payload.upperBound);
    if (track.kind == 1 && track.codecID == "V_AV1") {
        const EBML::Element* privateData = first(fields, WebMID::codecPrivate);
        // The CodecPrivate must be 4 to 65,536 bytes long and its first byte must be 0x81. A
        // shorter payload, a longer one, or any other first byte gives the same refusal.
        if (!privateData || privateData->payload.count() < 4 || privateData->payload.count() > 65'536 ||
            data[static_cast<std::size_t>(privateData->payload.lowerBound)] != 0x81) {
            throw WebMFailure::unsupported("AV1 configuration extensions");
        }
        const auto configuration = data.subspan(static_cast<std::size_t>(privateData->payload.lowerBound),
                                                static_cast<std::size_t>(privateData->payload.count()));
        // The level is the low five bits of the second byte. The OBUs that follow the four-byte
        // prefix become av1Header and are validated as configuration OBUs. Non-AV1 tracks keep the
        // default level 31.
        track.av1Level = configuration[1] & 0x1F;
        track.av1Header = std::vector<std::uint8_t>(configuration.begin() + 4, configuration.end());
        AV1Metadata::validate(*track.av1Header, true);
    }
    track.number = unsignedOf(data, atMostOne(fields, WebMID::trackNumber), 0);
    if (const EBML::Element* video = first(fields, WebMID::video)) {
        const auto picture = children(data, *video);
        track.width = unsignedOf(data, first(picture, WebMID::pixelWidth), 0);
        track.height = unsignedOf(data, first(picture, WebMID::pixelHeight), 0);
        track.alpha = unsignedOf(data, first(picture, WebMID::alphaMode), 0) == 1;
        if (const EBML::Element* colour = first(picture, WebMID::colour)) {
            const auto values = children(data, *colour);
            track.depth = unsignedOf(data, first(values, WebMID::bitsPerChannel), 0);
            track.transfer = unsignedOf(data, first(values, WebMID::transferCharacteristics), 0);
            track.primaries = unsignedOf(data, first(values, WebMID::primaries), 0);
            track.matrix = unsignedOf(data, first(values, WebMID::matrixCoefficients), 0);
        }
    }
    track.defaultDuration = unsignedOf(data, atMostOne(fields, WebMID::defaultDuration), 0);
    if (const EBML::Element* language = first(fields, WebMID::language)) {
        track.language = EBML::readString(data, language->payload.lowerBound, language->payload.upperBound);
    }
    // Absent means enabled. Any non-zero value also counts as enabled.
    track.enabled = unsignedOf(data, atMostOne(fields, WebMID::flagEnabled), 1) != 0;
    return track;
}

// Unlike atMostOne, a missing element is also malformed here, so Tracks and Info must each occur
// exactly once.
const EBML::Element& onlyOne(const std::vector<EBML::Element>& top, std::uint64_t id) {
    const EBML::Element* found = nullptr;
    for (const auto& element : top) {
        if (element.id != id) continue;
        if (found) throw WebMFailure::malformed();
        found = &element;
    }
    if (!found) throw WebMFailure::malformed();
    return *found;
}

// Only TrackEntry children count. Each track needs a non-zero number that no other track uses, and
// those numbering faults share the one-video-track message.
void readTracks(WebMDocument& document) {
    for (const auto& entry : children(document.data, onlyOne(document.top, WebMID::tracks))) {
        if (entry.id == WebMID::trackEntry) document.tracks.push_back(readTrack(document.data, entry));
    }
    std::set<std::uint64_t> numbers;
    int videoTracks = 0;
    for (const auto& track : document.tracks) {
        if (track.number == 0 || !numbers.insert(track.number).second) {
            throw WebMFailure::unsupported("WebM needs one video track");
        }
        // Exactly one track must be video, so document.video is that track.
        if (track.kind == 1) {
            ++videoTracks;
            document.video = track;
        }
    }
    if (videoTracks != 1) throw WebMFailure::unsupported("WebM needs one video track");
    const auto& video = document.video;
    // Width and height are each capped at 8192 before the product is taken, and the || stops
    // early, so the product cannot overflow.
    if ((video.codecID != "V_VP8" && video.codecID != "V_VP9" && video.codecID != "V_AV1") ||
        video.width < 1 || video.width > 8192 || video.height < 1 || video.height > 8192 ||
        video.width * video.height > maximumVideoPixels) {
        throw WebMFailure::unsupported("WebM codec or dimensions");
    }
    if (video.codecID == "V_AV1" && video.alpha) throw WebMFailure::unsupported("AV1 alpha");
}

// TimecodeScale is read before Duration on purpose, because Duration is in timecode units. For
// example, a Duration of 5000 with a scale of 1,000,000 gives 5 seconds.
void readInfo(WebMDocument& document) {
    const auto fields = children(document.data, onlyOne(document.top, WebMID::info));
    if (const EBML::Element* scale = first(fields, WebMID::timecodeScale)) {
        document.scale =
            EBML::readUnsigned(document.data, scale->payload.lowerBound, scale->payload.upperBound);
        // The scale must lie in 1 to 1,000,000,000, or the file is malformed.
        if (document.scale < 1 || document.scale > 1'000'000'000) throw WebMFailure::malformed();
    }
    if (const EBML::Element* duration = first(fields, WebMID::duration)) {
        const double value = floatOf(document.data, *duration);
        if (!std::isfinite(value) || value <= 0) throw WebMFailure::malformed();
        document.declaredDuration = value * static_cast<double>(document.scale) / 1e9;
    }
}

}  // namespace

// The snapshot is moved into the document so that the span taken from it stays valid for as long
// as the document lives.
WebMDocument WebMDocument::parse(const std::filesystem::path& url) {
    auto snapshot = std::make_shared<const VideoInputSnapshot>(url);
    const auto data = snapshot->data();
    return parse(data, std::move(snapshot));
}

WebMDocument WebMDocument::parse(std::span<const std::uint8_t> data,
                                 std::shared_ptr<const VideoInputSnapshot> snapshot) {
    WebMDocument document;
    document.snapshot = std::move(snapshot);
    document.data = data;
    // Only the first 1024 bytes at most are inspected for the document type.
    if (EBML::documentType(data.first(std::min<std::size_t>(data.size(), 1024))) != "webm") {
        throw WebMFailure::malformed();
    }
    const auto end = static_cast<std::int64_t>(data.size());
    // The EBML header needs a known size, because the Segment head is read where the header ends.
    const Head header = readHead(data, 0, end);
    if (!header.size) throw WebMFailure::malformed();
    const std::int64_t headerEnd = header.payloadStart + static_cast<std::int64_t>(*header.size);
    document.header = {header.id, {0, headerEnd}, {header.payloadStart, headerEnd}, false};

    const Head segment = readHead(data, headerEnd, end);
    // An unknown-size Segment runs to the end of the data. A sized Segment must end exactly there,
    // so even one trailing byte is refused as a second segment.
    const std::int64_t segmentEnd =
        segment.size ? segment.payloadStart + static_cast<std::int64_t>(*segment.size) : end;
    if (segment.id != WebMID::segment || segmentEnd != end)
        throw WebMFailure::unsupported("Multiple WebM segments");
    document.segment = {segment.id, {headerEnd, end}, {segment.payloadStart, end}, !segment.size};

    // Each recorded child's range is its whole extent. An unknown-size child is allowed only for a
    // Cluster, which ends at the next Segment-level ID.
    for (std::int64_t position = segment.payloadStart; position < segmentEnd;) {
        if (static_cast<std::int64_t>(document.top.size()) >= maximumChildren)
            throw WebMFailure::resourceLimit();
        const Head child = readHead(data, position, segmentEnd);
        std::int64_t childEnd = 0;
        if (child.size) {
            childEnd = child.payloadStart + static_cast<std::int64_t>(*child.size);
        } else if (child.id == WebMID::cluster) {
            childEnd = unknownClusterEnd(data, child.payloadStart, segmentEnd);
        } else {
            throw WebMFailure::malformed();
        }
        document.top.push_back({child.id, {position, childEnd}, {child.payloadStart, childEnd}, !child.size});
        position = childEnd;
    }
    // The size check comes after the full walk, so a file with too many children fails on the
    // count limit first.
    for (const auto& element : document.top) {
        if (element.id != WebMID::cluster && element.id != WebMID::cues &&
            element.payload.count() > maximumTopLevelPayload) {
            throw WebMFailure::resourceLimit();
        }
    }
    // Tracks and Info are parsed only once top is complete, since onlyOne searches all of it.
    readTracks(document);
    readInfo(document);
    return document;
}

// The Cluster's Timecode must appear exactly once. Blocks add their signed 16-bit offsets to it.
WebMDocument::Cluster WebMDocument::readCluster(const EBML::Element& cluster) const {
    Cluster result{children(data, cluster), 0};
    const EBML::Element* timecode = atMostOne(result.children, WebMID::timecode);
    if (!timecode) throw WebMFailure::malformed();
    result.timecode = EBML::readUnsigned(data, timecode->payload.lowerBound, timecode->payload.upperBound);
    if (result.timecode >= maximumClusterTimecode) throw WebMFailure::malformed();
    return result;
}

std::optional<WebMDocument::Block> WebMDocument::readBlock(const EBML::Element& element,
                                                           std::uint64_t clusterTimecode) const {
    // Any other element, such as a Cluster's Timecode or a layout element, yields nullopt rather
    // than an error.
    if (element.id != WebMID::simpleBlock && element.id != WebMID::blockGroup) return std::nullopt;
    if (element.payload.count() > maximumBlockElement) throw WebMFailure::resourceLimit();
    Block block;
    block.element = element;
    if (element.id == WebMID::blockGroup) {
        block.group = children(data, element);
        const EBML::Element* body = atMostOne(*block.group, WebMID::block);
        if (!body) throw WebMFailure::malformed();
        block.body = *body;
    } else {
        block.body = element;
    }
    if (block.body.payload.count() > maximumBlockBody) throw WebMFailure::resourceLimit();
    const std::int64_t start = block.body.payload.lowerBound;
    const std::int64_t end = block.body.payload.upperBound;
    const auto number = EBML::readVariableInteger(data, start, end, false);
    // The body must hold the track number plus the two time bytes and the flags byte, so an empty
    // packet is still allowed.
    if (number.unknownSize || end - start < number.length + 3) throw WebMFailure::malformed();
    const Track* track = nullptr;
    // The block must belong to a declared track, or it is malformed. Since track numbers are
    // unique, at most one track can match.
    for (const auto& candidate : tracks) {
        if (candidate.number == number.value) track = &candidate;
    }
    if (!track) throw WebMFailure::malformed();
    block.number = number.value;
    const std::int64_t timeAt = start + number.length;
    // The relative time is a signed big-endian 16-bit value. For example, bytes FF F6 read as -10,
    // and a Cluster Timecode of 100 then gives a time of 90.
    const auto relative = static_cast<std::int16_t>(data[static_cast<std::size_t>(timeAt)] << 8 |
                                                    data[static_cast<std::size_t>(timeAt + 1)]);
    const std::uint8_t flags = data[static_cast<std::size_t>(timeAt + 2)];
    block.header = {start, timeAt + 3};
    block.packet = {timeAt + 3, end};
    block.time = static_cast<std::int64_t>(clusterTimecode) + relative;
    // A BlockGroup counts as a key frame when it has no ReferenceBlock. A SimpleBlock counts as
    // one when its top flag bit is set.
    block.key = block.group ? first(*block.group, WebMID::referenceBlock) == nullptr : (flags & 0x80) != 0;

    // The checks below apply to video blocks only. Audio blocks with the same flags, or with
    // additions, pass through unchanged.
    if (block.number == video.number) {
        // The mask 0x0E covers the invisible bit and the two lacing bits.
        if (flags & 0x0E) throw WebMFailure::unsupported("Laced or invisible WebM video");
        if (block.group) {
            if (first(*block.group, WebMID::codecState))
                throw WebMFailure::unsupported("WebM codec state changes");
            if (const EBML::Element* additions = first(*block.group, WebMID::blockAdditions)) {
                for (const auto& more : children(data, *additions)) {
                    if (more.id != WebMID::blockMore) continue;
                    const auto parts = children(data, more);
                    const EBML::Element* id = first(parts, WebMID::blockAddID);
                    const EBML::Element* payload = first(parts, WebMID::blockAdditional);
                    // Every BlockMore must carry BlockAddID 1 (an absent ID counts as 1) and a
                    // BlockAdditional, and the track must declare alpha. Only one such addition is
                    // allowed per block.
                    if (parts.empty() || unsignedOf(data, id, 1) != 1 || !video.alpha || !payload) {
                        throw WebMFailure::unsupported("Unknown WebM block addition");
                    }
                    if (payload->payload.count() > maximumBlockBody) throw WebMFailure::resourceLimit();
                    if (!block.alphaPackets.empty()) throw WebMFailure::malformed();
                    block.alphaPackets.push_back(payload->payload);
                }
            }
        }
        // AV1 packets are validated as frame OBUs here, which is distinct from the configuration
        // check in readTrack.
        if (video.codecID == "V_AV1") AV1Metadata::validate(bytes(block.packet), false);
        // Some muxers call every BlockGroup without a ReferenceBlock a key frame, inter frames too
        // (GStreamer's did): against the container's word, the frame's own header has the last.
        if (block.key && !frameHeaderSaysKey(bytes(block.packet))) block.key = false;
    }
    return block;
}

bool WebMDocument::frameHeaderSaysKey(std::span<const std::uint8_t> packet) const {
    // readTracks admits only three codec IDs, so anything that is not VP8 or VP9 maps to AV1.
    const std::uint32_t kind = video.codecID == "V_VP8"   ? BRIMVALER_CODEC_VP8
                               : video.codecID == "V_VP9" ? BRIMVALER_CODEC_VP9
                                                          : BRIMVALER_CODEC_AV1;
    const auto* configuration = video.av1Header ? video.av1Header->data() : nullptr;
    const std::size_t configurationSize = video.av1Header ? video.av1Header->size() : 0;
    // A header it cannot read leaves the container's word standing.
    return brimvaler_packet_key_frame(kind, packet.data(), packet.size(), configuration, configurationSize) !=
           BRIMVALER_FRAME_INTER;
}

// Errors from readCluster or readBlock in earlier Clusters propagate. A document with no video
// block at all is malformed.
WebMDocument::Block WebMDocument::firstVideoBlock() const {
    for (const auto& element : top) {
        if (element.id != WebMID::cluster) continue;
        const Cluster cluster = readCluster(element);
        for (const auto& child : cluster.children) {
            auto block = readBlock(child, cluster.timecode);
            if (block && block->number == video.number) return *block;
        }
    }
    throw WebMFailure::malformed();
}

WebMDocument::Fraction WebMDocument::frameInterval() const {
    // DefaultDuration wins when it is present. Otherwise the interval is the mean spacing of the
    // video block times, scaled to nanoseconds.
    std::uint64_t nanoseconds = video.defaultDuration;
    if (nanoseconds == 0) {
        std::int64_t firstTime = 0, lastTime = 0, count = 0;
        for (const auto& element : top) {
            if (element.id != WebMID::cluster) continue;
            const Cluster cluster = readCluster(element);
            for (const auto& child : cluster.children) {
                const auto block = readBlock(child, cluster.timecode);
                if (!block || block->number != video.number) continue;
                if (count++ == 0) firstTime = block->time;
                lastTime = block->time;
            }
        }
        // Fewer than two video blocks, or times that do not increase, fall back to 33,333,333 ns,
        // which is about 30 frames a second.
        if (count < 2 || lastTime <= firstTime) {
            nanoseconds = 33'333'333;
        } else {
            // For example, video blocks at 0, 40 and 80 with a scale of 1,000,000 give 1,000,000 ×
            // 80 / 2 = 40,000,000 ns.
            const double interval = static_cast<double>(scale) *
                                    (static_cast<double>(lastTime) - static_cast<double>(firstTime)) /
                                    static_cast<double>(count - 1);
            // 2^64 is the exclusive upper bound, so the later conversion to uint64 cannot
            // overflow.
            if (!std::isfinite(interval) || interval <= 0 || interval >= 18446744073709551616.0) {
                throw WebMFailure::malformed();
            }
            nanoseconds = static_cast<std::uint64_t>(std::round(interval));
            if (nanoseconds == 0) throw WebMFailure::malformed();
        }
    }
    // The fraction is reduced over 1e9. For example, 40,000,000 ns shares the divisor 40,000,000,
    // giving 1/25. 33,333,333 ns shares only 1 and stays 33,333,333/1,000,000,000.
    const std::uint64_t divisor = std::gcd(nanoseconds, std::uint64_t{1'000'000'000});
    const std::uint64_t numerator = nanoseconds / divisor;
    // Only the numerator can exceed int32. The denominator divides 1e9, so it always fits.
    if (numerator > 2'147'483'647) throw WebMFailure::unsupported("WebM frame interval");
    return {static_cast<std::int32_t>(numerator), static_cast<std::int32_t>(1'000'000'000 / divisor)};
}

}  // namespace zorvane
