// The movie box of a re-encoded MP4: every box kept as stored except the chunk offsets, the video
// sample sizes, the AV1 configuration and the video trex's default size, or the same movie in the
// comparison form the signature digests.

#include <algorithm>

#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_box_fields.h"
#include "engine/video-containers/mp4_packet_document.h"

namespace zorvane {

namespace {

using namespace mp4_box;

using ISOBaseMedia::Atom;
using Bytes = std::vector<std::uint8_t>;

// Boxes whose payload is nothing but child boxes, so rewriteMovie recurses into them. Any other
// type, udta and meta included, is handled or returned as a single unit.
bool isContainer(std::string_view type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" ||
           type == "mvex";
}

// Bounds-checked lookup shared by the per-track lists. A negative index, or one at or past the
// end, throws malformed instead of reading out of range. This is how a movie with more trak boxes,
// or fewer tables, than the document is refused.
template <class List>
const typename List::value_type& entryFor(const List& lists, std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= lists.size()) throw WebMFailure::malformed();
    return lists[static_cast<std::size_t>(index)];
}

// Always emits a co64, even where the stored table was stco, with version and flags zero. Each
// offset is written as two 32-bit words, high word first. For three chunks the payload is 8 + 8 ×
// 3 = 32 bytes. In the comparison form only the 8-byte header with the count remains, so offsets
// never affect the digest.
Atom chunkOffsetTable(const std::vector<std::uint64_t>& offsets, bool normalized) {
    Atom co64{"co64", {}};
    co64.payload.reserve(8 + (normalized ? 0 : 8 * offsets.size()));
    put32(co64.payload, 0);
    put32(co64.payload, static_cast<std::uint32_t>(offsets.size()));
    if (normalized) return co64;
    for (const auto offset : offsets) {
        put32(co64.payload, static_cast<std::uint32_t>(offset >> 32));
        put32(co64.payload, static_cast<std::uint32_t>(offset));
    }
    return co64;
}

// The fixed size field at 4 is zero, so every sample size is listed after the count. For 100
// samples that is 12 + 400 bytes. The normalized form stops after the count, 12 bytes.
Atom sampleSizeTable(const std::vector<std::uint32_t>& sizes, bool normalized) {
    Atom stsz{"stsz", {}};
    stsz.payload.reserve(12 + (normalized ? 0 : 4 * sizes.size()));
    put32(stsz.payload, 0);
    put32(stsz.payload, 0);
    put32(stsz.payload, static_cast<std::uint32_t>(sizes.size()));
    if (normalized) return stsz;
    for (const auto size : sizes) put32(stsz.payload, size);
    return stsz;
}

// Marker and version, the profile, the depth and chroma bits; the level, tier, delay and sequence
// header, which an encoder chooses, are left out.
Bytes comparisonConfiguration(std::span<const std::uint8_t> av1C) {
    // With fewer than 4 bytes there is no header to mask. For stored bytes 0x28 and 0xEC the
    // result starts 0x81, 0x20, 0x6C, 0x00, since 0x28 & 0xE0 = 0x20 and 0xEC & 0x7F = 0x6C.
    if (av1C.size() < 4) throw WebMFailure::malformed();
    Bytes form{0x81, static_cast<std::uint8_t>(av1C[1] & 0xE0), static_cast<std::uint8_t>(av1C[2] & 0x7F),
               0x00};
    // Only what AV1Metadata::validate returns for the bytes after the header is appended. A record
    // holding nothing that validate keeps ends at four bytes.
    const auto metadata = AV1Metadata::validate(av1C.subspan(4), true);
    form.insert(form.end(), metadata.begin(), metadata.end());
    return form;
}

}  // namespace

// Callers start trackIndex at -1 so the first trak becomes track 0. The same counter is threaded
// through the whole recursion, so a box always sees the index of the trak that encloses it.
Atom MP4PacketDocument::rewriteMovie(const Atom& box, int depth, std::int64_t& trackIndex,
                                     const MovieRewriting& rewriting) const {
    // The outer moov is depth 0. A leaf at depth 11 is still accepted; anything at 12 throws.
    if (depth > 11) throw WebMFailure::resourceLimit();
    if (positionalBoxTypes().contains(box.type)) throw WebMFailure::unsupported("Positional MP4 extension");
    if (isContainer(box.type)) {
        if (box.type == "trak") {
            // The check that follows refuses a movie with more trak boxes than the parsed document
            // has tracks.
            ++trackIndex;
            (void)entryFor(tracks, trackIndex);
        }
        Bytes payload;
        // Reserving the stored size is only a hint: co64 tables and replaced size tables can make
        // the result larger.
        payload.reserve(box.payload.size());
        for (const auto& child : ISOBaseMedia::parseAtoms(box.payload)) {
            append(payload, rewriteMovie(child, depth + 1, trackIndex, rewriting));
        }
        return Atom{box.type, std::move(payload)};
    }
    // Only a fragmented document has track IDs for trex boxes. In an unfragmented movie a trex
    // falls through and comes back unchanged.
    if (box.type == "trex" && fragments) {
        // A trex is version and flags, then five 32-bit fields: the track ID at 4 and, at 16, the
        // default sample size that is cleared below.
        if (box.payload.size() != 24) throw WebMFailure::malformed();
        const auto videoID = entryFor(fragments->trackIDs, video);
        if (readBigEndianInteger(box.payload, 4, 4) == videoID) {
            Atom trex = box;
            // Zeroing the default size keeps a stale stored value from applying to the re-encoded
            // video samples. Other tracks' trex boxes pass through byte for byte.
            std::fill_n(trex.payload.begin() + 16, 4, 0);
            return trex;
        }
        return box;
    }
    const bool sampleTable = box.type == "stco" || box.type == "co64" || box.type == "stsz";
    // With keepSampleTables all three tables stay as stored, but the AV1 stsd and trex handling
    // below still apply.
    if (sampleTable && rewriting.keepSampleTables) return box;
    if (box.type == "stco" || box.type == "co64") {
        // Every track's offset table is replaced, not just the video's, because re-encoding the
        // video moves every chunk that follows it.
        return chunkOffsetTable(entryFor(rewriting.chunkOffsets, trackIndex), rewriting.normalized);
    }
    // A vp09 video entry, like every non-video stsd, reaches the final return untouched.
    if (box.type == "stsd" && trackIndex == video && entryFor(tracks, video).entry.type == "av01") {
        const auto& entry = tracks[static_cast<std::size_t>(video)].entry;
        // The first 8 bytes of the stsd are copied below, and the fixed visual fields must exist
        // before any child boxes can be parsed.
        if (entry.payload.size() < visualSampleEntryFields || box.payload.size() < 8)
            throw WebMFailure::malformed();
        // The entry is rebuilt from the document's parsed track, not from this box. The parser
        // accepted only a count of 1, so the copied 8-byte header still matches the single entry
        // appended.
        auto children = ISOBaseMedia::parseAtoms(std::span(entry.payload).subspan(visualSampleEntryFields));
        const auto configuration =
            std::ranges::find_if(children, [](const Atom& c) { return c.type == "av1C"; });
        if (configuration == children.end()) throw WebMFailure::malformed();
        // The comparison form takes precedence over a supplied configuration. With neither, the
        // stored av1C is kept as it is.
        if (rewriting.normalized) {
            configuration->payload = comparisonConfiguration(configuration->payload);
        } else if (rewriting.av1Configuration) {
            configuration->payload.assign(rewriting.av1Configuration->begin(),
                                          rewriting.av1Configuration->end());
        }
        Atom rebuilt{entry.type,
                     Bytes(entry.payload.begin(), entry.payload.begin() + visualSampleEntryFields)};
        for (const auto& child : children) append(rebuilt.payload, child);
        Atom stsd{"stsd", Bytes(box.payload.begin(), box.payload.begin() + 8)};
        append(stsd.payload, rebuilt);
        return stsd;
    }
    // Audio and other tracks keep their stored stsz, since their samples are copied unchanged.
    if (box.type == "stsz" && trackIndex == video) {
        return sampleSizeTable(entryFor(rewriting.sampleSizes, trackIndex), rewriting.normalized);
    }
    return box;
}

}  // namespace zorvane
