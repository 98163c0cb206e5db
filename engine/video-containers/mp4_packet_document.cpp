/*
 * Parses an MP4 file into a packet document of tracks. Each track holds sample sizes, chunks
 * located in mdat, optional key samples and total ticks, and the parse rejects layouts and sizes
 * beyond fixed limits. Parser::run first splits top-level boxes and takes the single moov,
 * replacing it with the flattened movie from MP4Fragments when an mvex is present. It then records
 * mdat ranges, which track() needs before checking chunk offsets, reads each trak and finally
 * checks the order of chunks across tracks. The remaining methods answer questions for encoding:
 * the video's time base, its AV1 record and codec, colour transfer and box copying.
 */
#include "engine/video-containers/mp4_packet_document.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_box_fields.h"
#include "engine/video-containers/native_webm_codec.h"
#include "engine/video-containers/webm_work.h"
#include "engine/vocabulary/media_format.h"

namespace zorvane {

namespace {

using namespace mp4_box;

using ISOBaseMedia::Atom;

// True when any child is a type in positionalBoxTypes.
bool holdsPositional(const std::vector<Atom>& children) {
    return std::ranges::any_of(children, [](const Atom& child) {
        return MP4PacketDocument::positionalBoxTypes().contains(child.type);
    });
}

}  // namespace

// Splits the file into top-level box ranges. Each range is the whole box plus its payload after
// the header.
std::vector<BoxRange> MP4PacketDocument::topLevelBoxes(std::span<const std::uint8_t> data) {
    static const std::set<std::string, std::less<>> accepted{"ftyp", "moov", "mdat", "moof", "sidx",
                                                             "mfra", "styp", "free", "wide"};
    std::vector<BoxRange> top;
    const std::uint64_t length = data.size();
    std::uint64_t offset = 0;
    while (offset < length) {
        const std::uint64_t remaining = length - offset;
        // Caps the box count at 100,000 and requires room for an 8-byte header.
        if (top.size() >= 100'000 || remaining < 8) throw WebMFailure::malformed();
        // Up to 16 bytes, enough for a 64-bit size after the type.
        const auto header = MP4PacketDocument::bytes(data, offset, std::min<std::uint64_t>(remaining, 16));
        std::uint64_t size = u32(header, 0);
        std::uint64_t headerLength = 8;
        // A size of zero means the box runs to the end of the data.
        if (size == 0) {
            size = remaining;
        } else if (size == 1) {
            if (remaining < 16) throw WebMFailure::malformed();
            size = readBigEndianInteger(header, 8, 8);
            if (size < 16 || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw WebMFailure::malformed();
            }
            headerLength = 16;
        }
        // Example: a box at 100 with size field 1 and 64-bit size 24 gets range 100–124 and
        // payload 116–124.
        if (size < 8 || size > remaining) throw WebMFailure::malformed();
        std::string type(reinterpret_cast<const char*>(header.data() + 4), 4);
        // Any type outside the accepted set stops parsing.
        if (!accepted.contains(type)) throw WebMFailure::unsupported("Fragmented or indexed MP4");
        const auto start = static_cast<std::int64_t>(offset);
        const auto end = static_cast<std::int64_t>(offset + size);
        top.push_back(
            {std::move(type), {start, end}, {start + static_cast<std::int64_t>(headerLength), end}});
        offset += size;
    }
    return top;
}

namespace {

// The table boxes of the stts and ctts kind: a full box of (count, value) pairs whose counts add up
// to the sample count. Returns the sum of count × value.
std::uint64_t readTimeTable(const Atom& table, std::uint64_t samples, bool versioned) {
    // Example: 10 samples with entries (4, 512) and (6, 256) give 4 × 512 + 6 × 256 = 3,584 ticks.
    const auto& p = table.payload;
    const std::uint64_t entries = u32(p, 4);
    // Version above 1 is refused only for ctts. Because each count must be at least 1, more
    // entries than samples cannot add up.
    if ((versioned && p[0] > 1) || entries > samples || p.size() != 8 + 8 * entries)
        throw WebMFailure::malformed();
    std::uint64_t total = 0;
    std::uint64_t ticks = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t count = u32(p, static_cast<std::int64_t>(8 + 8 * i));
        const std::uint64_t delta = u32(p, static_cast<std::int64_t>(12 + 8 * i));
        total += count;
        // Checked on each entry so the running total stays at or below the sample count.
        if (count == 0 || total > samples) throw WebMFailure::malformed();
        // count ≤ 5,000,000 and delta < 2^32 keep every product and sum below 2^62.
        ticks += count * delta;
    }
    if (total != samples) throw WebMFailure::malformed();
    return ticks;
}

// One parse of one file. samples_ and chunks_ sum over all tracks so the document-wide maximums
// apply to the file as a whole.
class Parser {
public:
    Parser(std::span<const std::uint8_t> data, const platform::TranscodeCancellation* cancellation)
        : data_(data), cancellation_(cancellation) {}

    void run(MP4PacketDocument& document) {
        document.top = MP4PacketDocument::topLevelBoxes(data_);
        // Exactly one ftyp.
        if (MP4PacketDocument::fileTypeRanges(document.top).size() != 1) throw WebMFailure::malformed();
        const auto movies = MP4PacketDocument::movieRanges(document.top);
        // Zero or several moov boxes, or a moov payload over 33,554,432 bytes, are refused as a
        // resource limit.
        if (movies.size() != 1 || static_cast<std::uint64_t>(movies[0].payload.count()) > 33'554'432) {
            throw WebMFailure::resourceLimit();
        }
        const auto moovBytes =
            MP4PacketDocument::bytes(data_, static_cast<std::uint64_t>(movies[0].payload.lowerBound),
                                     static_cast<std::uint64_t>(movies[0].payload.count()));
        const Atom moov{"moov", {moovBytes.begin(), moovBytes.end()}};
        const auto moovChildren = ISOBaseMedia::parseAtoms(moov.payload);
        // An mvex child marks a fragmented file. Its samples come from MP4Fragments, whose
        // flattened movie replaces the stored moov for everything below.
        const bool fragmented =
            std::ranges::any_of(moovChildren, [](const Atom& c) { return c.type == "mvex"; });
        if (fragmented) {
            document.fragments = MP4Fragments::parse(data_, document.top, moov, cancellation_);
            document.movie = document.fragments->flattened;
        } else {
            // Fragment or index boxes without an mvex are refused.
            if (std::ranges::any_of(document.top, [](const BoxRange& box) {
                    return box.type == "moof" || box.type == "sidx" || box.type == "mfra" ||
                           box.type == "styp";
                })) {
                throw WebMFailure::unsupported("MP4 indexes without movie fragments");
            }
            document.movie = moov;
        }
        // Must run before the traks are read: samplesToChunks checks every chunk against these
        // payload ranges.
        for (const auto& box : document.top) {
            if (box.type == "mdat") mdats_.push_back(box.payload);
        }

        const auto children = ISOBaseMedia::parseAtoms(document.movie.payload);
        MP4PacketDocument::checkMetadataBoxes(document.movie.type, document.movie.payload, 0);
        if (holdsPositional(children)) throw WebMFailure::unsupported("MP4 movie extensions");
        const auto header = ISOBaseMedia::readMediaHeader(ISOBaseMedia::findAtom(children, "mvhd").payload);
        document.duration = static_cast<double>(header.duration) / static_cast<double>(header.timescale);
        // Rejects NaN, infinities, zero or negative durations and anything from 9e9 seconds up.
        // For example, 90,000 units at timescale 1,000 give 90 s.
        if (!std::isfinite(document.duration) || !(document.duration > 0) || !(document.duration < 9e9)) {
            throw WebMFailure::malformed();
        }
        std::optional<std::int64_t> video;
        for (const auto& trak : children) {
            if (trak.type != "trak") continue;
            // At most 256 tracks.
            if (document.tracks.size() >= 256) throw WebMFailure::resourceLimit();
            track(document, trak, fragmented, video);
        }
        // Widened to 64 bits before multiplying. 3840 × 2160 = 8,294,400 passes, while 4096 × 2160
        // = 8,847,360 exceeds 8,388,608 and is refused.
        const std::uint64_t area = std::uint64_t{document.width} * document.height;
        if (!video || document.width == 0 || document.height == 0 || area > 8'388'608) {
            throw WebMFailure::unsupported("MP4 video dimensions");
        }
        document.video = *video;
        // Runs only after every track has its chunks.
        layout(document);
    }

private:
    void track(MP4PacketDocument& document, const Atom& trak, bool fragmented,
               std::optional<std::int64_t>& video) {
        const auto mdia = ISOBaseMedia::findAtomPath(trak, {"mdia"});
        const auto mdiaChildren = ISOBaseMedia::parseAtoms(mdia.payload);
        const auto& hdlr = ISOBaseMedia::findAtom(mdiaChildren, "hdlr").payload;
        // The handler type occupies bytes 8–11 of hdlr.
        if (hdlr.size() < 12) throw WebMFailure::malformed();
        MP4PacketDocument::Track track;
        track.type = std::string(hdlr.begin() + 8, hdlr.begin() + 12);
        track.scale =
            ISOBaseMedia::readMediaHeader(ISOBaseMedia::findAtom(mdiaChildren, "mdhd").payload).timescale;

        const auto& minf = ISOBaseMedia::findAtom(mdiaChildren, "minf");
        const auto dinf = ISOBaseMedia::findAtomPath(minf, {"dinf"});
        const auto dinfChildren = ISOBaseMedia::parseAtoms(dinf.payload);
        const auto& dref = ISOBaseMedia::findAtom(dinfChildren, "dref").payload;
        if (dref.size() < 8) throw WebMFailure::malformed();
        const auto references = ISOBaseMedia::parseAtoms(std::span(dref).subspan(8));
        // A single url entry whose version-and-flags word is 1, the self-contained flag, so the
        // media lies in this file.
        if (references.size() != 1 || references[0].type != "url " || references[0].payload.size() < 4 ||
            u32(references[0].payload, 0) != 1) {
            throw WebMFailure::unsupported("External MP4 media");
        }

        const auto stbl = ISOBaseMedia::findAtomPath(minf, {"stbl"});
        const auto tables = ISOBaseMedia::parseAtoms(stbl.payload);
        if (holdsPositional(tables)) throw WebMFailure::unsupported("MP4 sample extensions");
        const auto& stsd = ISOBaseMedia::findAtom(tables, "stsd").payload;
        // Exactly one sample description, read from the count at 4.
        if (stsd.size() < 8 || u32(stsd, 4) != 1)
            throw WebMFailure::unsupported("Multiple MP4 sample descriptions");
        auto entries = ISOBaseMedia::parseAtoms(std::span(stsd).subspan(8));
        if (entries.size() != 1) throw WebMFailure::malformed();
        track.entry = std::move(entries[0]);
        // The entry's data reference index at 6 must be 1, the single url entry checked above.
        if (readBigEndianInteger(track.entry.payload, 6, 2) != 1) {
            throw WebMFailure::unsupported("External sample entry");
        }
        // Run before sizes are read, while document.tracks.size() is still the index this track
        // will take.
        if (track.type == "vide") videoTrack(document, trak, track, tables, video);

        const auto& stsz = ISOBaseMedia::findAtom(tables, "stsz").payload;
        const std::uint64_t constant = u32(stsz, 4);
        const std::uint64_t count = u32(stsz, 8);
        // An empty sample table is allowed only for a non-video track of a fragmented file, whose
        // samples live in fragments; such a track is stored with no sizes or chunks.
        if (count == 0) {
            if (!fragmented || track.type == "vide") throw WebMFailure::resourceLimit();
            document.tracks.push_back(std::move(track));
            return;
        }
        // The subtraction form keeps the sum from overflowing. The payload must be exactly 12
        // bytes with a fixed size, or 12 + 4 × count without one.
        if (count > MP4PacketDocument::maximumSamples - samples_ ||
            stsz.size() != (constant != 0 ? 12 : 12 + 4 * count)) {
            throw WebMFailure::resourceLimit();
        }
        samples_ += count;
        track.sizes.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t size =
                constant != 0 ? constant : u32(stsz, static_cast<std::int64_t>(12 + 4 * i));
            // Every size must be from 1 to maximumSampleSize.
            if (size == 0 || size > MP4PacketDocument::maximumSampleSize) throw WebMFailure::resourceLimit();
            track.sizes.push_back(static_cast<std::uint32_t>(size));
        }

        const auto offsetTables = ISOBaseMedia::chunkOffsetAtoms(tables);
        // Exactly one stco or co64.
        if (offsetTables.size() != 1) throw WebMFailure::malformed();
        const auto& offsets = offsetTables[0].payload;
        const std::uint64_t width = offsetTables[0].type == "co64" ? 8 : 4;
        const std::uint64_t chunkCount = u32(offsets, 4);
        if (chunkCount == 0 || chunkCount > MP4PacketDocument::maximumChunks - chunks_ ||
            offsets.size() != 8 + width * chunkCount) {
            throw WebMFailure::resourceLimit();
        }
        chunks_ += chunkCount;

        const auto& stsc = ISOBaseMedia::findAtom(tables, "stsc").payload;
        const std::uint64_t mapCount = u32(stsc, 4);
        // At most one mapping entry per chunk, each 12 bytes.
        if (mapCount == 0 || mapCount > chunkCount || stsc.size() != 8 + 12 * mapCount)
            throw WebMFailure::malformed();
        std::uint64_t previous = 0;
        for (std::uint64_t e = 0; e < mapCount; ++e) {
            const auto at = static_cast<std::int64_t>(8 + 12 * e);
            const std::uint64_t first = u32(stsc, at);
            const std::uint64_t perChunk = u32(stsc, at + 4);
            // First chunks must increase strictly and stay within the chunk count. Samples per
            // chunk must be positive and at most the sample count, and the description index must
            // be 1, the only entry.
            if (first <= previous || first > chunkCount || perChunk == 0 || perChunk > count ||
                u32(stsc, at + 8) != 1) {
                throw WebMFailure::unsupported("MP4 chunk mapping");
            }
            previous = first;
        }
        // The first mapping must start at chunk 1 so every chunk has a mapping.
        if (u32(stsc, 8) != 1) throw WebMFailure::malformed();
        samplesToChunks(document, track, offsets, width, chunkCount, stsc, mapCount);

        // Without stss every sample counts as a key (see isKey).
        const auto stss = std::ranges::find_if(tables, [](const Atom& t) { return t.type == "stss"; });
        if (stss != tables.end()) {
            const auto& p = stss->payload;
            const std::uint64_t n = u32(p, 4);
            if (n > count || p.size() != 8 + 4 * n) throw WebMFailure::malformed();
            std::vector<std::uint64_t> keys;
            keys.reserve(static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t number = u32(p, static_cast<std::int64_t>(8 + 4 * i));
                // Numbers are 1-based and must increase strictly; they are stored 0-based, so keys
                // stays sorted for binary search.
                if (number == 0 || number > count || (!keys.empty() && number - 1 <= keys.back())) {
                    throw WebMFailure::malformed();
                }
                keys.push_back(number - 1);
            }
            track.keys = std::move(keys);
        }
        const auto ctts = std::ranges::find_if(tables, [](const Atom& t) { return t.type == "ctts"; });
        // ctts is only validated; its offsets are not kept.
        if (ctts != tables.end()) (void)readTimeTable(*ctts, count, true);
        // stts must cover every sample, and its total is the track's length in its own timescale.
        track.ticks = readTimeTable(ISOBaseMedia::findAtom(tables, "stts"), count, false);
        if (track.ticks == 0) throw WebMFailure::malformed();
        document.tracks.push_back(std::move(track));
    }

    void videoTrack(MP4PacketDocument& document, const Atom& trak, const MP4PacketDocument::Track& track,
                    const std::vector<Atom>& tables, std::optional<std::int64_t>& video) {
        // A second video track, another codec or an entry shorter than its 78 fixed bytes is
        // refused.
        if (video || (track.entry.type != "vp09" && track.entry.type != "av01") ||
            track.entry.payload.size() < 78) {
            throw WebMFailure::unsupported("MP4 video track or codec");
        }
        if (track.entry.type == "av01") {
            for (const auto& table : tables) {
                if (table.type != "sgpd" && table.type != "sbgp") continue;
                if (table.payload.size() < 8) throw WebMFailure::malformed();
                // The grouping type follows version and flags at offset 4 in both sgpd and sbgp.
                if (std::memcmp(table.payload.data() + 4, "av1M", 4) == 0) {
                    throw WebMFailure::unsupported("AV1 metadata sample groups");
                }
            }
        }
        video = static_cast<std::int64_t>(document.tracks.size());
        // Width and height are 16-bit fields at 24 and 26 of the visual entry.
        document.width = static_cast<std::uint32_t>(readBigEndianInteger(track.entry.payload, 24, 2));
        document.height = static_cast<std::uint32_t>(readBigEndianInteger(track.entry.payload, 26, 2));
        if (holdsPositional(ISOBaseMedia::parseAtoms(std::span(track.entry.payload).subspan(78)))) {
            throw WebMFailure::unsupported("Encrypted MP4 video");
        }
        const auto trakChildren = ISOBaseMedia::parseAtoms(trak.payload);
        const auto& tkhd = ISOBaseMedia::findAtom(trakChildren, "tkhd").payload;
        // A version 1 tkhd has 64-bit times, which puts the matrix at 52 instead of 40.
        const std::int64_t matrix = !tkhd.empty() && tkhd[0] == 1 ? 52 : 40;
        // Reads a signed 16.16 fixed value, so 0x00010000 is 1.0.
        const auto fixed = [&](std::int64_t at) {
            return static_cast<double>(static_cast<std::int32_t>(u32(tkhd, matrix + at))) / 65536.0;
        };
        // Keeps six of the nine matrix values, skipping those at 8, 20 and 32.
        document.transform = {fixed(0), fixed(4), fixed(12), fixed(16), fixed(24), fixed(28)};
    }

    void samplesToChunks(const MP4PacketDocument& document, MP4PacketDocument::Track& track,
                         const std::vector<std::uint8_t>& offsets, std::uint64_t width,
                         std::uint64_t chunkCount, const std::vector<std::uint8_t>& stsc,
                         std::uint64_t mapCount) {
        const auto index = static_cast<std::int64_t>(document.tracks.size());
        const std::uint64_t samples = track.sizes.size();
        std::uint64_t entry = 0;
        std::uint64_t s = 0;
        track.chunks.reserve(static_cast<std::size_t>(chunkCount));
        for (std::uint64_t i = 0; i < chunkCount; ++i) {
            // Moves to the next mapping when its 1-based first chunk is reached. Example: mappings
            // (1, 4) and (3, 2) over 4 chunks give 4, 4, 2 and 2 samples.
            if (entry + 1 < mapCount && u32(stsc, static_cast<std::int64_t>(8 + 12 * (entry + 1))) <= i + 1)
                ++entry;
            const std::uint64_t n = u32(stsc, static_cast<std::int64_t>(8 + 12 * entry + 4));
            // A chunk may not claim more samples than remain.
            if (samples - s < n) throw WebMFailure::malformed();
            const std::uint64_t offset = readBigEndianInteger(
                offsets, static_cast<std::int64_t>(8 + i * width), static_cast<std::int64_t>(width));
            std::uint64_t size = 0;
            for (std::uint64_t k = s; k < s + n; ++k) size += track.sizes[static_cast<std::size_t>(k)];
            // The chunk must lie inside the data and wholly inside one mdat payload.
            if (offset > data_.size() || size > data_.size() - offset || !insideMediaData(offset, size)) {
                throw WebMFailure::malformed();
            }
            track.chunks.push_back(
                {index, static_cast<std::int64_t>(s), static_cast<std::int64_t>(n), offset, size});
            s += n;
        }
        // Every sample must belong to some chunk.
        if (s != samples) throw WebMFailure::malformed();
    }

    bool insideMediaData(std::uint64_t offset, std::uint64_t size) const {
        return std::ranges::any_of(mdats_, [&](const EBML::Range& payload) {
            const auto start = static_cast<std::uint64_t>(payload.lowerBound);
            const auto end = static_cast<std::uint64_t>(payload.upperBound);
            // Written so that offset + size cannot overflow.
            return offset >= start && offset <= end && end - offset >= size;
        });
    }

    // Sorts all chunks of all tracks by file offset. No two may overlap, and the video's chunks
    // must appear in the file in sample order.
    static void layout(const MP4PacketDocument& document) {
        std::vector<const MP4PacketDocument::Chunk*> chunks;
        for (const auto& track : document.tracks) {
            for (const auto& chunk : track.chunks) chunks.push_back(&chunk);
        }
        std::ranges::stable_sort(chunks, {},
                                 [](const MP4PacketDocument::Chunk* chunk) { return chunk->offset; });
        std::uint64_t end = 0;
        std::int64_t videoSamples = 0;
        for (const auto* chunk : chunks) {
            if (chunk->offset < end) throw WebMFailure::malformed();
            end = chunk->offset + chunk->size;  // inside the data, so no wrap
            if (chunk->track != document.video) continue;
            // Each video chunk must start at the sample right after the previous video chunk.
            if (chunk->first != videoSamples) throw WebMFailure::unsupported("Out of order MP4 chunks");
            videoSamples += chunk->count;
        }
    }

    std::span<const std::uint8_t> data_;
    const platform::TranscodeCancellation* cancellation_;
    std::vector<EBML::Range> mdats_;
    std::uint64_t samples_ = 0;
    std::uint64_t chunks_ = 0;
};

}  // namespace

// keys is sorted and free of duplicates, so a binary search answers.
bool MP4PacketDocument::Track::isKey(std::uint64_t sample) const {
    return !keys || std::ranges::binary_search(*keys, sample);
}

// Returns the distance from sample to the next key, or 0 when none follows. With keys 0, 30 and
// 60, sample 35 gives 25 and sample 60 gives 0; without stss every following sample is a key.
std::uint64_t MP4PacketDocument::Track::nextKeyAfter(std::uint64_t sample) const {
    if (!keys) return sample + 1 < sizes.size() ? 1 : 0;
    const auto next = std::ranges::upper_bound(*keys, sample);
    return next == keys->end() ? 0 : *next - sample;
}

std::span<const std::uint8_t> MP4PacketDocument::bytes(std::span<const std::uint8_t> data,
                                                       std::uint64_t offset, std::uint64_t length) {
    // Same subtraction form as elsewhere, so offset + length cannot overflow.
    if (offset > data.size() || length > data.size() - offset) throw WebMFailure::malformed();
    return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::span<const std::uint8_t> MP4PacketDocument::bytes(const EBML::Range& range) const {
    // Refuses negative or reversed ranges before the cast to unsigned.
    if (range.lowerBound < 0 || range.upperBound < range.lowerBound) throw WebMFailure::malformed();
    return bytes(data, static_cast<std::uint64_t>(range.lowerBound),
                 static_cast<std::uint64_t>(range.count()));
}

MP4PacketDocument MP4PacketDocument::parse(const std::filesystem::path& url,
                                           const platform::TranscodeCancellation* cancellation) {
    // The snapshot is kept in the document so the data span stays valid as long as the document
    // lives.
    auto snapshot = std::make_shared<const VideoInputSnapshot>(url);
    const auto data = snapshot->data();
    return parse(data, std::move(snapshot), cancellation);
}

MP4PacketDocument MP4PacketDocument::parse(std::span<const std::uint8_t> data,
                                           std::shared_ptr<const VideoInputSnapshot> snapshot,
                                           const platform::TranscodeCancellation* cancellation) {
    MP4PacketDocument document;
    document.snapshot = std::move(snapshot);
    document.data = data;
    Parser(data, cancellation).run(document);
    return document;
}

// Box types whose meaning depends on byte positions or sample order that a re-encode would change;
// they are refused wherever found.
const std::set<std::string, std::less<>>& MP4PacketDocument::positionalBoxTypes() {
    static const std::set<std::string, std::less<>> types{"cmov", "sinf", "senc", "saio",
                                                          "saiz", "iloc", "stz2", "stsh"};
    return types;
}

void MP4PacketDocument::checkMetadataBoxes(std::string_view type, std::span<const std::uint8_t> payload,
                                           int depth) {
    // Unlike rewriteMovie, udta and meco are searched too.
    static const std::set<std::string, std::less<>> containers{"moov", "trak", "mdia", "minf",
                                                               "stbl", "mvex", "udta", "meco"};
    if (depth > 15) throw WebMFailure::resourceLimit();
    if (positionalBoxTypes().contains(type)) throw WebMFailure::unsupported("Positional MP4 metadata");
    std::span<const std::uint8_t> children;
    if (containers.contains(type)) {
        children = payload;
    } else if (type == "meta") {
        // meta is a full box: version 0 is required and the 4-byte version-and-flags word is
        // skipped.
        if (payload.size() < 4 || payload[0] != 0) throw WebMFailure::unsupported("MP4 meta version");
        children = payload.subspan(4);
    } else {
        return;
    }
    for (const auto& child : ISOBaseMedia::parseAtoms(children))
        checkMetadataBoxes(child.type, child.payload, depth + 1);
}

std::optional<std::vector<std::uint8_t>> MP4PacketDocument::readAV1Configuration() const {
    const auto& entry = tracks.at(static_cast<std::size_t>(video)).entry;
    if (entry.type != "av01") return std::nullopt;
    if (entry.payload.size() < 78) throw WebMFailure::malformed();
    const auto children = ISOBaseMedia::parseAtoms(std::span(entry.payload).subspan(78));
    const auto& av1C = ISOBaseMedia::findAtom(children, "av1C").payload;
    // ffmpeg writes an empty record into fragmented files whose movie comes before the first frame:
    // the stream is sound, only no configuration can be proved kept.
    if (av1C.empty()) throw WebMFailure::unsupported("MP4 AV1 configuration left empty");
    // The record must be 4 to 65,536 bytes and start with 0x81.
    if (av1C.size() < 4 || av1C.size() > 65'536 || av1C[0] != 0x81) throw WebMFailure::malformed();
    (void)AV1Metadata::validate(std::span(av1C).subspan(4), true);
    return av1C;
}

std::pair<std::int32_t, std::int32_t> MP4PacketDocument::timeBase() const {
    const auto& track = tracks.at(static_cast<std::size_t>(video));
    const std::uint64_t n = track.sizes.size();
    // Average ticks per sample. Example: 30,030 ticks over 30 samples at scale 30,000 give
    // 1001/30000; it falls back to 1 with no samples or fewer ticks than samples.
    const std::uint64_t numerator = n != 0 && track.ticks >= n ? track.ticks / n : 1;
    constexpr std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
    if (numerator > largest || track.scale > largest) throw WebMFailure::unsupported("MP4 timebase");
    return {static_cast<std::int32_t>(numerator), static_cast<std::int32_t>(track.scale)};
}

std::unique_ptr<NativeWebMCodec> MP4PacketDocument::makeCodec(bool encode, CompressionLevel level) const {
    const auto [numerator, denominator] = timeBase();
    const auto configuration = readAV1Configuration();
    std::int32_t av1Level = 31;
    std::span<const std::uint8_t> prefix;
    if (configuration) {
        // The low five bits of byte 1; 31 when there is no AV1 record.
        av1Level = (*configuration)[1] & 31;
        prefix = std::span(*configuration).subspan(4);
    }
    // The wrapper validates the prefix again, opens the shim and destroys it when the prefix is refused.
    return std::make_unique<NativeWebMCodec>(codecKind(), width, height, encode, level, numerator,
                                             denominator, av1Level, prefix);
}

std::int32_t MP4PacketDocument::codecKind() const {
    // av01 gives 2; any other video entry gives 1.
    return tracks.at(static_cast<std::size_t>(video)).entry.type == "av01" ? 2 : 1;
}

std::vector<std::uint8_t> MP4PacketDocument::provisionalAV1Configuration(std::span<const std::uint8_t> av1C) {
    if (av1C.size() < 4) throw WebMFailure::malformed();
    // Four zero bytes, followed by what AV1Metadata::validate returns from the stored record's
    // tail.
    std::vector<std::uint8_t> result(4, 0);
    const auto metadata = AV1Metadata::validate(av1C.subspan(4), true);
    result.insert(result.end(), metadata.begin(), metadata.end());
    return result;
}

std::optional<std::uint16_t> MP4PacketDocument::colorTransfer(std::span<const std::uint8_t> colr) {
    // Anything shorter than ten bytes, or a kind other than nclx or nclc, yields no value.
    if (colr.size() < 10) return std::nullopt;
    const std::string_view kind(reinterpret_cast<const char*>(colr.data()), 4);
    if (kind != "nclx" && kind != "nclc") return std::nullopt;
    // The transfer value is the 16-bit field at 6, after the 4-byte kind and the primaries.
    return static_cast<std::uint16_t>(readBigEndianInteger(colr, 6, 2));
}

void MP4PacketDocument::closeOutput(std::FILE* handle) {
    if (handle) (void)std::fclose(handle);
}

const ISOBaseMedia::Atom* MP4PacketDocument::firstColor(const std::vector<ISOBaseMedia::Atom>& children) {
    const auto at = std::ranges::find_if(children, [](const Atom& child) { return child.type == "colr"; });
    // Points into children, so it is valid only while that vector is.
    return at == children.end() ? nullptr : &*at;
}

void MP4PacketDocument::appendBoxes(const std::vector<BoxRange>& boxes,
                                    std::vector<std::uint8_t>& buffer) const {
    for (const auto& box : boxes) {
        // Copies whole boxes, headers included, in the given order.
        const auto whole = bytes(box.range);
        buffer.insert(buffer.end(), whole.begin(), whole.end());
    }
}

namespace {

template <class Item, class Keep>
std::vector<Item> keepIf(const std::vector<Item>& items, Keep keep) {
    std::vector<Item> kept;
    // Keeps the input order.
    std::ranges::copy_if(items, std::back_inserter(kept), keep);
    return kept;
}

}  // namespace

std::vector<BoxRange> MP4PacketDocument::movieRanges(const std::vector<BoxRange>& ranges) {
    return keepIf(ranges, [](const BoxRange& box) { return box.type == "moov"; });
}

std::vector<BoxRange> MP4PacketDocument::fileTypeRanges(const std::vector<BoxRange>& ranges) {
    return keepIf(ranges, [](const BoxRange& box) { return box.type == "ftyp"; });
}

std::vector<MP4PacketDocument::Track> MP4PacketDocument::soundTracks(const std::vector<Track>& tracks) {
    return keepIf(tracks, [](const Track& track) { return track.type == "soun"; });
}

std::vector<MP4PacketDocument::Track> MP4PacketDocument::otherMediaTracks(const std::vector<Track>& tracks) {
    return keepIf(tracks, [](const Track& track) { return track.type != "vide" && track.type != "soun"; });
}

// A quick check used before a full parse: it reads only the movie and reports whether any trak has
// a vp09 or av01 sample entry.
bool MP4PacketDocument::hasVP9OrAV1Video(const std::filesystem::path& url) {
    const auto format = MediaFormat::detect(url);
    if (!format || format->videoFormat() != VideoFormat::mp4) return false;
    const auto movie = ISOBaseMedia::readMovie(url);
    for (const auto& trak : ISOBaseMedia::parseAtoms(movie.atom.payload)) {
        if (trak.type != "trak") continue;
        const auto sampleTable = ISOBaseMedia::findAtomPath(trak, {"mdia", "minf", "stbl"});
        const auto tables = ISOBaseMedia::parseAtoms(sampleTable.payload);
        const auto& descriptions = ISOBaseMedia::findAtom(tables, "stsd").payload;
        // Version, flags and entry count come before the entries.
        if (descriptions.size() < 8) throw WebMFailure::malformed();
        for (const auto& entry : ISOBaseMedia::parseAtoms(std::span(descriptions).subspan(8))) {
            if (entry.type == "vp09" || entry.type == "av01") return true;
        }
    }
    return false;
}

}  // namespace zorvane
