// The top-level indexes of a fragmented MP4 (sidx, and mfra with its tfra and mfro) rewritten for
// where the fragments landed in the output, or with fragment numbers in place of positions for the
// signature. No box ever changes length, and only indexes that line up with whole fragments are
// accepted.

#include <algorithm>
#include <limits>

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_fragments.h"

namespace zorvane {

namespace {

using ISOBaseMedia::Atom;
using Bytes = std::vector<std::uint8_t>;
using Lookup = std::map<std::int64_t, std::int64_t>;

// Offsets are read as unsigned 64-bit values but kept as signed 64-bit keys; this bound guards
// each conversion and each sum of offsets against overflow.
constexpr std::uint64_t largestInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// width bytes of value at offset, most significant first; the field is inside the payload.
void store(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
    // Writes the lowest byte last, so width 4 with value 3 gives 00 00 00 03; the caller keeps
    // offset + width inside the payload.
    for (std::size_t i = 0; i < width; ++i) {
        bytes[offset + width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t read(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t width) {
    return readBigEndianInteger(bytes, static_cast<std::int64_t>(offset), static_cast<std::int64_t>(width));
}

// A miss, including an offset too large to be a key, is nullopt so that the caller can choose its
// failure; outputOf instead throws malformed.
std::optional<std::int64_t> lookup(const Lookup& table, std::uint64_t offset) {
    if (offset > largestInt64) return std::nullopt;
    const auto at = table.find(static_cast<std::int64_t>(offset));
    if (at == table.end()) return std::nullopt;
    return at->second;
}

// The output position of an input offset, which must be one of the recorded boundaries.
std::uint64_t outputOf(const MP4Fragments::Boundaries& boundaries, std::uint64_t offset) {
    if (offset > largestInt64) throw WebMFailure::malformed();
    const auto at = boundaries.find(static_cast<std::int64_t>(offset));
    if (at == boundaries.end()) throw WebMFailure::malformed();
    return at->second;
}

// The output length of the input range from..to; both ends must be boundaries and the end must not
// come before the start.
std::uint64_t distance(const MP4Fragments::Boundaries& boundaries, std::uint64_t from, std::uint64_t to) {
    const auto start = outputOf(boundaries, from);
    const auto end = outputOf(boundaries, to);
    if (end < start) throw WebMFailure::malformed();
    return end - start;
}

bool knownTrack(const std::vector<std::uint32_t>& ids, std::uint64_t id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

// Every box other than sidx or mfra is returned unchanged. Positions are translated through
// boundaries, unless normalized is set, in which case fragment numbers replace them and boundaries
// is not needed.
Atom MP4Fragments::rewriteSegmentIndex(const Atom& box, std::uint64_t offset, const Boundaries* boundaries,
                                       bool normalized) const {
    if (box.type != "sidx" && box.type != "mfra") return box;
    if (!normalized && !boundaries) throw WebMFailure::malformed();
    Lookup starts;
    Lookup ends;
    // starts maps each moof's first byte to its fragment index, and ends maps the last byte of the
    // box after that moof to the index plus one. A range running from fragment 1's start to
    // fragment 3's end looks up as 1 and 4, that is three fragments.
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        const auto item = static_cast<std::size_t>(fragments[i].item);
        // Each fragment needs the top-level box that follows its moof, whose end is the end of the
        // fragment.
        if (item + 1 >= top.size()) throw WebMFailure::malformed();
        starts[top[item].range.lowerBound] = static_cast<std::int64_t>(i);
        ends[top[item + 1].range.upperBound] = static_cast<std::int64_t>(i) + 1;
    }
    if (box.type == "mfra") {
        const auto children = ISOBaseMedia::parseAtoms(box.payload);
        const auto valid =
            std::ranges::all_of(children, [](const Atom& c) { return c.type == "tfra" || c.type == "mfro"; });
        // Only tfra and mfro children are accepted, with exactly one mfro.
        if (!valid || std::ranges::count(children, std::string("mfro"), &Atom::type) != 1) {
            throw WebMFailure::unsupported("Fragment random access index");
        }
        // Children are rebuilt in their order, and none changes length, so the mfra keeps its
        // length.
        Atom result{box.type, {}};
        result.payload.reserve(box.payload.size());
        for (const auto& child : children) {
            const auto encoded =
                rewriteRandomAccessIndex(child, box, starts, boundaries, normalized).encoded();
            result.payload.insert(result.payload.end(), encoded.begin(), encoded.end());
        }
        return result;
    }

    const auto& p = box.payload;
    const std::uint64_t version = read(p, 0, 1);
    // The sidx header is version and flags (0 to 3), reference ID (4 to 7) and timescale (8 to
    // 11); the version must be 0 or 1, the flags zero, the ID a known track, and the timescale
    // nonzero.
    if (version > 1 || read(p, 1, 3) != 0 || !knownTrack(trackIDs, read(p, 4, 4)) || read(p, 8, 4) == 0) {
        throw WebMFailure::unsupported("Segment index header");
    }
    // w is the width of the earliest time and of the first offset. The reference count follows
    // them and a 2-byte reserved field at 14 + 2w, and the 12-byte references start at 16 + 2w:
    // with version 0, count at 22 and the first reference at 24.
    const std::uint64_t w = version == 0 ? 4 : 8;
    const std::uint64_t n = read(p, 2 * w + 14, 2);
    if (n == 0 || p.size() != 2 * w + 16 + 12 * n) throw WebMFailure::malformed();

    const std::uint64_t length = 8 + p.size();
    const std::uint64_t firstOffset = read(p, 12 + w, w);
    if (offset > largestInt64 - length || firstOffset > largestInt64 - (offset + length) || starts.empty()) {
        throw WebMFailure::unsupported("Segment index target");
    }
    // The first offset counts from the byte after the sidx, so target is the input position of the
    // first referenced byte, which must start a fragment.
    const std::uint64_t anchor = offset + length;
    const std::uint64_t target = anchor + firstOffset;
    const auto targetFragment = lookup(starts, target);
    if (!targetFragment) throw WebMFailure::unsupported("Segment index target");

    Atom result = box;
    // Normalized, the first offset becomes the target's fragment index. Otherwise it becomes the
    // output distance from the end of the sidx to the target, which needs the sidx's own offset
    // among the boundaries.
    const std::uint64_t newFirst = normalized ? static_cast<std::uint64_t>(*targetFragment) : [&] {
        const auto to = outputOf(*boundaries, target);
        const auto from = outputOf(*boundaries, offset);
        if (from > std::numeric_limits<std::uint64_t>::max() - length || to < from + length) {
            throw WebMFailure::malformed();
        }
        return to - (from + length);
    }();
    if (version == 0 && newFirst > 0xFFFFFFFF)
        throw WebMFailure::unsupported("Segment index offset overflow");
    store(result.payload, static_cast<std::size_t>(12 + w), newFirst, static_cast<std::size_t>(w));

    // Walks the references in order, each starting where the previous one ended; only the size
    // word of each is rewritten, and its duration and SAP words stay as stored.
    std::uint64_t s = target;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t at = 2 * w + 16 + 12 * k;
        const std::uint64_t word = read(p, at, 4);
        // The top bit marks a reference to another index, which is refused, as is a size of zero.
        if ((word & 0x80000000) != 0 || word == 0 || word > largestInt64 - s) {
            throw WebMFailure::unsupported("Hierarchical or oversized segment index");
        }
        const std::uint64_t t = s + word;
        const auto first = lookup(starts, s);
        const auto last = lookup(ends, t);
        // A reference must start at one fragment's start and end at a later fragment's end; the
        // count of whole fragments covered, or their output length, replaces the size.
        if (!first || !last || *first >= *last)
            throw WebMFailure::unsupported("Partial fragment index range");
        const std::uint64_t size =
            normalized ? static_cast<std::uint64_t>(*last - *first) : distance(*boundaries, s, t);
        // The size has only 31 bits, because the top bit of the word is the type.
        if (size > 0x7FFFFFFF) throw WebMFailure::unsupported("Segment index size overflow");
        store(result.payload, static_cast<std::size_t>(at), size, 4);
        s = t;
    }
    return result;
}

// mfro passes unchanged after its checks, and tfra entries get their fragment and traf rewritten;
// fragmentStarts is the starts table from rewriteSegmentIndex.
Atom MP4Fragments::rewriteRandomAccessIndex(const Atom& child, const Atom& mfra, const Lookup& fragmentStarts,
                                            const Boundaries* boundaries, bool normalized) const {
    if (!normalized && !boundaries) throw WebMFailure::malformed();
    const auto& p = child.payload;
    if (child.type == "mfro") {
        // The mfro payload is a zero version and flags word and the total size of the mfra box,
        // its 8-byte header included.
        if (p.size() != 8 || read(p, 0, 4) != 0 || read(p, 4, 4) != 8 + mfra.payload.size()) {
            throw WebMFailure::malformed();
        }
        return child;
    }
    const std::uint64_t version = read(p, 0, 1);
    const std::uint64_t trackID = read(p, 4, 4);
    const std::uint64_t lengths = read(p, 8, 4);
    const std::uint64_t count = read(p, 12, 4);
    if (version > 1 || read(p, 1, 3) != 0 || trackIDs.empty() || !knownTrack(trackIDs, trackID) ||
        lengths >= 64 || count > 5'000'000) {
        throw WebMFailure::unsupported("Fragment random access header");
    }
    const std::uint64_t w = version == 1 ? 8 : 4;
    // Each 2-bit field stores a byte width minus one; a length word of 0 makes all three numbers
    // one byte, giving 19-byte entries in version 1 (8 + 8 + 3).
    const std::uint64_t trafBytes = ((lengths >> 4) & 3) + 1;
    const std::uint64_t trunBytes = ((lengths >> 2) & 3) + 1;
    const std::uint64_t sampleBytes = (lengths & 3) + 1;
    const std::uint64_t entryLength = 2 * w + trafBytes + trunBytes + sampleBytes;
    if (p.size() != 16 + count * entryLength) throw WebMFailure::malformed();
    // An empty tfra is returned as stored.
    if (count == 0) return child;

    Atom result = child;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = 16 + i * entryLength;
        const std::uint64_t moof = read(p, at + w, w);
        const auto index = lookup(fragmentStarts, moof);
        if (!index) throw WebMFailure::unsupported("Fragment random access target");
        const auto& fragment = fragments[static_cast<std::size_t>(*index)];

        const std::uint64_t trafAt = at + 2 * w;
        const std::uint64_t storedTraf = read(p, trafAt, trafBytes);
        const std::uint64_t trun = read(p, trafAt + trafBytes, trunBytes);
        const std::uint64_t sample = read(p, trafAt + trafBytes + trunBytes, sampleBytes);
        if (storedTraf < 1 || storedTraf > fragment.trafs.size()) throw WebMFailure::malformed();
        // The traf is found by its track ID, not by the stored number; j is its 1-based position
        // within the fragment.
        const auto traf = std::ranges::find_if(fragment.trafs, [&](const Traf& t) {
            return t.track >= 0 && static_cast<std::size_t>(t.track) < trackIDs.size() &&
                   trackIDs[static_cast<std::size_t>(t.track)] == trackID;
        });
        if (traf == fragment.trafs.end()) throw WebMFailure::malformed();
        const std::uint64_t j = static_cast<std::uint64_t>(traf - fragment.trafs.begin()) + 1;
        // The stored traf number may be the real position or 1, and either way j replaces it; the
        // trun and sample numbers are 1-based within that traf and its run, and j must fit the
        // traf field's width.
        if ((storedTraf != j && storedTraf != 1) || trun < 1 || trun > traf->runs.size() || sample < 1 ||
            sample > traf->runs[static_cast<std::size_t>(trun - 1)].samples.size() ||
            (trafBytes < 8 && j >> (8 * trafBytes) != 0)) {
            throw WebMFailure::malformed();
        }
        store(result.payload, static_cast<std::size_t>(trafAt), j, static_cast<std::size_t>(trafBytes));

        // Normalized, the moof offset becomes the 1-based fragment number; otherwise it becomes
        // the moof's output position.
        const std::uint64_t newMoof =
            normalized ? static_cast<std::uint64_t>(*index) + 1 : outputOf(*boundaries, moof);
        if (version == 0 && newMoof > 0xFFFFFFFF) {
            throw WebMFailure::unsupported("Fragment random access offset overflow");
        }
        store(result.payload, static_cast<std::size_t>(at + w), newMoof, static_cast<std::size_t>(w));
    }
    return result;
}

}  // namespace zorvane
