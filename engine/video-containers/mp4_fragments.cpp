/*
 * Parses a fragmented MP4's movie and its moof boxes into per-fragment runs of samples with their
 * input data positions. It also builds a flattened movie whose sample tables list every fragment
 * sample. Reader::read checks the moov's tracks and trex defaults, then walks each moof with the
 * mdat after it, passing each track's decode clock and each traf's data cursor through
 * trackFragment and trackRun. It then checks completeness and calls flattenSampleTables. Running
 * totals of metadata bytes, samples and runs are kept, and a box that breaks a rule or limit
 * throws WebMFailure as malformed, unsupported or resourceLimit.
 */
#include "engine/video-containers/mp4_fragments.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_box_fields.h"
#include "engine/video-containers/mp4_packet_document.h"

namespace zorvane {

namespace {

using namespace mp4_box;

using ISOBaseMedia::Atom;

void pollStop(const platform::TranscodeCancellation* cancellation) {
    if (cancellation) cancellation->throwIfStopped();
}

// Adds amount to budget, refusing totals above maximumMetadata. Testing amount first and then
// comparing with maximumMetadata - amount keeps the check free of unsigned wrap.
void addToBudget(std::uint64_t& budget, std::uint64_t amount) {
    if (amount > MP4Fragments::maximumMetadata || budget > MP4Fragments::maximumMetadata - amount) {
        throw WebMFailure::resourceLimit();
    }
    budget += amount;
}

// These are the tables census requires to be empty and rebuildSampleTable replaces.
const std::set<std::string>& sampleTableTypes() {
    static const std::set<std::string> types{"stsz", "stts", "stsc", "stco", "co64", "ctts", "stss"};
    return types;
}

// Per-track parse state, in the order of the moov's trak boxes. runs points at each run in
// fragment order; samples counts the samples parsed so far and becomes the next run's first index.
// endTime is the decode clock after the last traf, and defaults come from the track's trex.
struct TrackState {
    std::vector<const MP4Fragments::Run*> runs;
    std::uint64_t samples = 0;
    std::optional<std::uint64_t> endTime;
    std::uint32_t timescale = 0;
    MP4Fragments::Defaults defaults;
    bool hasDefaults = false;
};

class Reader {
public:
    Reader(std::span<const std::uint8_t> data, const std::vector<BoxRange>& top, const Atom& movie,
           const platform::TranscodeCancellation* cancellation)
        : data_(data), top_(top), movie_(movie), cancellation_(cancellation) {}

    // Order matters: census fills the track list that extends and the fragment parse index into.
    // The metadata budget starts with the moov payload plus any sidx, mfra, styp and ftyp
    // payloads, and then each moof adds its own.
    MP4Fragments read() {
        result_.movie = movie_;
        result_.top = top_;
        const auto children = ISOBaseMedia::parseAtoms(movie_.payload);
        census(children);
        extends(children);
        budget_ = movie_.payload.size();
        for (const auto& entry : top_) {
            if (entry.type == "sidx" || entry.type == "mfra" || entry.type == "styp" || entry.type == "ftyp") {
                addToBudget(budget_, static_cast<std::uint64_t>(entry.payload.count()));
            }
        }
        for (std::size_t i = 0; i < top_.size(); ++i) {
            if (top_[i].type == "moof") fragment(i);
        }
        completeness();
        std::vector<std::optional<std::uint64_t>> endTimes;
        std::vector<std::uint32_t> timescales;
        MP4Fragments::TrackRuns runs;
        for (const auto& track : tracks_) {
            endTimes.push_back(track.endTime);
            timescales.push_back(track.timescale);
            runs.push_back(track.runs);
        }
        // The counter starts at -1 because flattenSampleTables increments it on each trak before
        // reaching its stbl. The first trak therefore gets index 0, matching the order census
        // used.
        std::int64_t counter = -1;
        result_.flattened = MP4Fragments::flattenSampleTables(movie_, endTimes, timescales, counter, runs);
        if (result_.flattened.payload.size() > MP4Fragments::maximumMetadata) throw WebMFailure::resourceLimit();
        return std::move(result_);
    }

private:
    // Visits trak children in order, recording each track ID, which track is video, and its mdhd
    // timescale. It also checks that the stored sample tables are empty, so that samples come only
    // from fragments.
    void census(const std::vector<Atom>& children) {
        std::optional<std::int64_t> video;
        for (const auto& trak : children) {
            if (trak.type != "trak") continue;
            if (tracks_.size() >= 256) throw WebMFailure::resourceLimit();
            const auto trakChildren = ISOBaseMedia::parseAtoms(trak.payload);
            const auto& tkhd = ISOBaseMedia::findAtom(trakChildren, "tkhd").payload;
            if (tkhd.empty() || tkhd[0] > 1) throw WebMFailure::malformed();
            // The tkhd track ID follows version, flags and the creation and modification times,
            // which are 4 bytes each in version 0 and 8 in version 1, giving offset 12 or 20.
            const std::uint32_t id = u32(tkhd, tkhd[0] == 1 ? 20 : 12);
            if (id == 0 || std::ranges::find(result_.trackIDs, id) != result_.trackIDs.end()) {
                throw WebMFailure::malformed();
            }
            result_.trackIDs.push_back(id);

            const auto mdia = ISOBaseMedia::findAtomPath(trak, {"mdia"});
            const auto mdiaChildren = ISOBaseMedia::parseAtoms(mdia.payload);
            const auto& hdlr = ISOBaseMedia::findAtom(mdiaChildren, "hdlr").payload;
            if (hdlr.size() < 12) throw WebMFailure::malformed();
            // The handler type sits at payload bytes 8 to 11, after version, flags and a 4-byte
            // pre-defined field; a second video track is refused.
            if (std::string(hdlr.begin() + 8, hdlr.begin() + 12) == "vide") {
                if (video) throw WebMFailure::unsupported("Multiple fragment video tracks");
                video = static_cast<std::int64_t>(tracks_.size());
            }
            TrackState state;
            state.timescale = ISOBaseMedia::readMediaHeader(ISOBaseMedia::findAtom(mdiaChildren, "mdhd").payload)
                                  .timescale;

            const auto stbl = ISOBaseMedia::findAtomPath(trak, {"mdia", "minf", "stbl"});
            for (const auto& table : ISOBaseMedia::parseAtoms(stbl.payload)) {
                if (!sampleTableTypes().contains(table.type)) continue;
                const bool sizes = table.type == "stsz";
                const std::size_t length = sizes ? 12 : 8;
                // An empty stsz is 12 bytes with its sample count at byte 8, and the other tables
                // are 8 bytes with their entry count at byte 4. Any other length or a nonzero
                // count means samples are stored outside fragments.
                if (table.payload.size() != length || u32(table.payload, sizes ? 8 : 4) != 0) {
                    throw WebMFailure::unsupported("Mixed initial and fragmented samples");
                }
            }
            tracks_.push_back(state);
        }
        if (tracks_.empty()) throw WebMFailure::resourceLimit();
        if (!video) throw WebMFailure::malformed();
        result_.video = *video;
    }

    // Maps a track ID to its position in trackIDs, which is also its index in tracks_.
    std::optional<std::size_t> trackIndex(std::uint32_t id) const {
        const auto at = std::ranges::find(result_.trackIDs, id);
        if (at == result_.trackIDs.end()) return std::nullopt;
        return static_cast<std::size_t>(at - result_.trackIDs.begin());
    }

    // Reads the trex defaults. Each must be a 24-byte version 0 payload holding track ID,
    // description index, duration, size and flags. Only description index 1 is accepted, each
    // track needs exactly one trex, and mehd is skipped.
    void extends(const std::vector<Atom>& children) {
        const auto& mvex = ISOBaseMedia::findAtom(children, "mvex");
        for (const auto& child : ISOBaseMedia::parseAtoms(mvex.payload)) {
            if (child.type == "mehd") continue;
            if (child.type != "trex") throw WebMFailure::unsupported("Movie fragment extensions");
            const auto& p = child.payload;
            if (p.size() != 24 || u32(p, 0) != 0) throw WebMFailure::malformed();
            const auto index = trackIndex(u32(p, 4));
            if (!index || tracks_[*index].hasDefaults || u32(p, 8) != 1) {
                throw WebMFailure::unsupported("Fragment sample description");
            }
            tracks_[*index].defaults = {u32(p, 12), u32(p, 16), u32(p, 20)};
            tracks_[*index].hasDefaults = true;
        }
        for (const auto& track : tracks_) {
            if (!track.hasDefaults) throw WebMFailure::malformed();
        }
    }

    void fragment(std::size_t i) {
        pollStop(cancellation_);
        const auto& moof = top_[i];
        const auto moofPayloadSize = static_cast<std::uint64_t>(moof.payload.count());
        // The moof must be followed directly by an mdat, whose payload later bounds every run's
        // data. The budget test uses addToBudget's wrap-free form but raises its own error.
        if (i + 1 >= top_.size() || top_[i + 1].type != "mdat" || moofPayloadSize > MP4Fragments::maximumMetadata ||
            budget_ > MP4Fragments::maximumMetadata - moofPayloadSize) {
            throw WebMFailure::unsupported("Fragment media layout or metadata budget");
        }
        budget_ += moofPayloadSize;
        const auto payload = MP4PacketDocument::bytes(data_, static_cast<std::uint64_t>(moof.payload.lowerBound),
                                                      static_cast<std::uint64_t>(moof.payload.count()));
        MP4Fragments::Fragment fragment{static_cast<std::int64_t>(i), Atom{"moof", {payload.begin(), payload.end()}},
                                        {}};
        const auto children = ISOBaseMedia::parseAtoms(fragment.atom.payload);
        for (const auto& child : children) {
            if (child.type != "mfhd" && child.type != "traf") throw WebMFailure::unsupported("Movie fragment metadata");
        }
        const auto& mfhd = ISOBaseMedia::findAtom(children, "mfhd").payload;
        if (mfhd.size() != 8 || u32(mfhd, 0) != 0) throw WebMFailure::malformed();
        const std::uint32_t sequence = u32(mfhd, 4);
        // Sequence numbers must rise strictly from one moof to the next; a repeated number is
        // refused.
        if (previousSequence_ && sequence <= *previousSequence_) throw WebMFailure::malformed();

        const auto moofOffset = static_cast<std::uint64_t>(moof.range.lowerBound);
        // implicitBase is the data base for a traf with neither a base offset nor base-is-moof. It
        // starts as the moof's input start, then becomes the furthest data end reached by earlier
        // trafs of this moof.
        std::uint64_t implicitBase = moofOffset;
        const auto& mdat = top_[i + 1].payload;
        for (const auto& child : children) {
            if (child.type == "traf") trackFragment(child, fragment, moofOffset, implicitBase, mdat);
        }
        if (fragment.trafs.empty()) throw WebMFailure::malformed();
        result_.fragments.push_back(std::move(fragment));
        previousSequence_ = sequence;
    }

    void trackFragment(const Atom& traf, MP4Fragments::Fragment& fragment, std::uint64_t moofOffset,
                       std::uint64_t& implicitBase, const EBML::Range& mdat) {
        const auto children = ISOBaseMedia::parseAtoms(traf.payload);
        for (const auto& child : children) {
            if (child.type != "tfhd" && child.type != "tfdt" && child.type != "trun" && child.type != "sdtp") {
                throw WebMFailure::unsupported("Track fragment metadata or encryption");
            }
        }
        const auto& tfhd = ISOBaseMedia::findAtom(children, "tfhd").payload;
        const std::uint32_t flags = u32(tfhd, 0);
        constexpr std::uint32_t accepted =
            tfhdBaseDataOffset | tfhdDescription | tfhdDuration | tfhdSize | tfhdFlags | tfhdBaseIsMoof;
        if ((flags & ~accepted) != 0) throw WebMFailure::unsupported("Track fragment flags");
        const auto index = trackIndex(u32(tfhd, 4));
        const bool repeated = index && std::ranges::any_of(fragment.trafs, [&](const MP4Fragments::Traf& earlier) {
                                  return earlier.track == static_cast<std::int64_t>(*index);
                              });
        if (!index || repeated) throw WebMFailure::unsupported("Fragment track reference");
        auto& track = tracks_[*index];

        // The optional tfhd fields follow the flags and track ID in a fixed order; at tracks the
        // read position and must end exactly at the payload size.
        std::int64_t at = 8;
        std::optional<std::uint64_t> baseDataOffset;
        if (flags & tfhdBaseDataOffset) {
            baseDataOffset = readBigEndianInteger(tfhd, at, 8);
            at += 8;
        }
        if (flags & tfhdDescription) {
            if (u32(tfhd, at) != 1) throw WebMFailure::unsupported("Fragment sample description");
            at += 4;
        }
        MP4Fragments::Defaults defaults = track.defaults;
        // (at += 4) - 4 reads the field at the old position while moving past it.
        if (flags & tfhdDuration) defaults.duration = u32(tfhd, (at += 4) - 4);
        if (flags & tfhdSize) defaults.size = u32(tfhd, (at += 4) - 4);
        if (flags & tfhdFlags) defaults.flags = u32(tfhd, (at += 4) - 4);
        if (static_cast<std::int64_t>(tfhd.size()) != at) throw WebMFailure::malformed();
        // An explicit base data offset takes precedence, then base-is-moof, then the implicit
        // base.
        const std::uint64_t base = baseDataOffset ? *baseDataOffset
                                   : (flags & tfhdBaseIsMoof) ? moofOffset
                                                              : implicitBase;

        const auto& tfdt = ISOBaseMedia::findAtom(children, "tfdt").payload;
        // tfdt must be version 0 or 1, with zero flags and a 4- or 8-byte decode time to match. A
        // decode time before the track's previous end is refused, while a gap is accepted.
        if (tfdt.empty() || tfdt[0] > 1 || u32(tfdt, 0) & 0xFFFFFF ||
            tfdt.size() != (tfdt[0] == 1 ? 12u : 8u)) {
            throw WebMFailure::malformed();
        }
        const std::uint64_t decodeTime = readBigEndianInteger(tfdt, 4, tfdt[0] == 1 ? 8 : 4);
        if (track.endTime && decodeTime < *track.endTime) {
            throw WebMFailure::unsupported("Overlapping fragment decode times");
        }

        MP4Fragments::Traf result{traf, static_cast<std::int64_t>(*index), {}};
        // clock and cursor pass by reference through each trun: clock ends as the traf's end
        // decode time, and cursor as the end of its last run's data.
        std::uint64_t clock = decodeTime;
        std::uint64_t cursor = base;
        std::uint64_t trafSamples = 0;
        for (const auto& child : children) {
            if (child.type != "trun") continue;
            auto run = trackRun(child, *index, defaults, base, clock, cursor, mdat);
            trafSamples += run.samples.size();
            result.runs.push_back(std::move(run));
        }
        if (result.runs.empty()) throw WebMFailure::unsupported("Empty track fragments");
        const auto sdtp = std::ranges::find_if(children, [](const Atom& child) { return child.type == "sdtp"; });
        // sdtp holds 4 bytes of version and flags plus one byte for each sample in this traf.
        if (sdtp != children.end() && sdtp->payload.size() != 4 + trafSamples) throw WebMFailure::malformed();
        track.endTime = clock;
        // Taking the maximum keeps the implicit base from moving back when a later traf's data
        // lies earlier in the file.
        implicitBase = std::max(implicitBase, cursor);
        fragment.trafs.push_back(std::move(result));
        // The runs now sit in their final place inside this traf's vector (moving a vector keeps its
        // elements where they are).
        for (const auto& run : fragment.trafs.back().runs) track.runs.push_back(&run);
    }

    // Parses one trun into samples, moving clock on by each duration and cursor past the run's
    // data.
    MP4Fragments::Run trackRun(const Atom& trun, std::size_t index, const MP4Fragments::Defaults& defaults,
                               std::uint64_t base, std::uint64_t& clock, std::uint64_t& cursor,
                               const EBML::Range& mdat) {
        pollStop(cancellation_);
        auto& track = tracks_[index];
        const auto& p = trun.payload;
        const std::uint32_t flags = u32(p, 0);
        constexpr std::uint32_t accepted = trunVersion1 | trunDataOffset | trunFirstFlags | trunDuration | trunSize |
                                           trunFlags | trunComposition;
        // A first-sample flags field cannot be combined with per-sample flags.
        if ((flags & ~accepted) != 0 || ((flags & trunFirstFlags) && (flags & trunFlags))) {
            throw WebMFailure::unsupported("Fragment run flags");
        }
        const std::uint64_t count = u32(p, 4);
        // A zero count is refused, and the subtraction form keeps sampleTotal_ within
        // maximumSamples without wrapping.
        if (count == 0 || count > MP4Fragments::maximumSamples - sampleTotal_ ||
            runCount_ >= MP4Fragments::maximumRuns) {
            throw WebMFailure::resourceLimit();
        }
        sampleTotal_ += count;

        std::uint64_t header = 8;
        if (flags & trunDataOffset) {
            // The data offset is signed and relative to base, and both directions are checked so
            // the result stays within 0 to 2^64 - 1; for example, base 5000 with -16 gives 4984. A
            // run without an offset continues where the previous run of this traf ended.
            const auto delta = static_cast<std::int32_t>(u32(p, 8));
            if (delta < 0 ? base < static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta))
                          : base > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(delta)) {
                throw WebMFailure::malformed();
            }
            cursor = delta < 0 ? base - static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta))
                               : base + static_cast<std::uint64_t>(delta);
            header = 12;
        }
        std::uint32_t firstFlags = defaults.flags;
        if (flags & trunFirstFlags) {
            firstFlags = u32(p, static_cast<std::int64_t>(header));
            header += 4;
        }
        // Each per-sample field present adds 4 bytes per sample, so the payload must be the header
        // plus 4 × fields × count bytes; for example, durations and sizes for 3 samples after a
        // 12-byte header add 24 bytes, for 36 in all.
        const std::uint64_t fields = ((flags & trunDuration) ? 1 : 0) + ((flags & trunSize) ? 1 : 0) +
                                     ((flags & trunFlags) ? 1 : 0) + ((flags & trunComposition) ? 1 : 0);
        // count ≤ 5,000,000 keeps the product far inside 64 bits.
        if (p.size() != header + 4 * fields * count) throw WebMFailure::malformed();
        ++runCount_;

        // run.first is the track's sample count before this run; rewriteRun later uses it to index
        // the track's size list.
        MP4Fragments::Run run{static_cast<std::int64_t>(index), static_cast<std::int64_t>(track.samples), cursor, trun,
                              {}};
        run.samples.reserve(static_cast<std::size_t>(count));
        const bool video = static_cast<std::int64_t>(index) == result_.video;
        std::uint64_t bytes = 0;
        auto at = static_cast<std::int64_t>(header);
        // field reads the next 32-bit value when its flag is set and otherwise returns the
        // fallback. It advances at only in the first case, so fields are consumed in their stored
        // per-sample order.
        const auto field = [&](std::uint32_t flag, std::uint32_t fallback) {
            if (!(flags & flag)) return fallback;
            const auto value = u32(p, at);
            at += 4;
            return value;
        };
        for (std::uint64_t j = 0; j < count; ++j) {
            if (j % 1024 == 0) pollStop(cancellation_);
            MP4Fragments::Sample sample;
            sample.duration = field(trunDuration, defaults.duration);
            sample.size = field(trunSize, defaults.size);
            // The first sample takes the first-sample flags, which default to the traf's default
            // flags.
            sample.flags = field(trunFlags, j == 0 ? firstFlags : defaults.flags);
            sample.composition = field(trunComposition, 0);
            // Zero durations are refused for video only; zero sizes and sizes above
            // maximumSampleSize are refused for every track.
            if ((video && sample.duration == 0) || sample.size == 0 ||
                sample.size > MP4Fragments::maximumSampleSize) {
                throw WebMFailure::unsupported("Fragment sample duration or size");
            }
            if (clock > std::numeric_limits<std::uint64_t>::max() - sample.duration) {
                throw WebMFailure::resourceLimit();
            }
            clock += sample.duration;
            // The decode end must stay under 9e9 seconds. A zero timescale always fails here,
            // since the quotient is then infinite or NaN.
            if (!(static_cast<double>(clock) / static_cast<double>(track.timescale) < 9e9)) {
                throw WebMFailure::resourceLimit();
            }
            run.samples.push_back(sample);
            bytes += sample.size;
        }
        const auto start = static_cast<std::uint64_t>(mdat.lowerBound);
        const auto end = static_cast<std::uint64_t>(mdat.upperBound);
        // The run's bytes must lie wholly inside the mdat payload that follows this moof.
        if (cursor < start || cursor > end || end - cursor < bytes) throw WebMFailure::malformed();
        track.samples += count;
        cursor += bytes;
        return run;
    }

    // Requires at least one fragment, a video track with samples, at most 100,000 fragments, and
    // every mdat to sit directly after a moof.
    void completeness() const {
        if (result_.fragments.empty() || tracks_[static_cast<std::size_t>(result_.video)].samples == 0 ||
            result_.fragments.size() > 100'000) {
            throw WebMFailure::unsupported("Incomplete fragmented MP4");
        }
        for (std::size_t i = 0; i < top_.size(); ++i) {
            if (top_[i].type == "mdat" && (i == 0 || top_[i - 1].type != "moof")) {
                throw WebMFailure::unsupported("Unassociated fragment media");
            }
        }
    }

    std::span<const std::uint8_t> data_;
    const std::vector<BoxRange>& top_;
    const Atom& movie_;
    const platform::TranscodeCancellation* cancellation_;
    MP4Fragments result_;
    std::vector<TrackState> tracks_;
    std::uint64_t budget_ = 0;
    std::uint64_t sampleTotal_ = 0;
    std::uint64_t runCount_ = 0;
    std::optional<std::uint32_t> previousSequence_;
};

// Sets the mvhd duration to the longest track end, converted from track time to movie time; tracks
// with no end or a zero timescale are skipped. For example, a video end of 180000 at timescale
// 90000 is 2 s, which an mvhd timescale of 1000 turns into 2000.
Atom rewriteMovieHeader(const Atom& mvhd, const std::vector<std::optional<std::uint64_t>>& endTimes,
                        const std::vector<std::uint32_t>& timescales) {
    const auto header = ISOBaseMedia::readMediaHeader(mvhd.payload);
    double longest = 0;
    for (std::size_t i = 0; i < endTimes.size() && i < timescales.size(); ++i) {
        if (endTimes[i] && timescales[i] != 0) {
            longest = std::max(longest, static_cast<double>(*endTimes[i]) / static_cast<double>(timescales[i]));
        }
    }
    const double duration = longest * static_cast<double>(header.timescale);
    // A zero, negative or non-finite duration, or one at or above 2^64, is refused. Version 0
    // stores 32 bits, so it also needs a value below 2^32 - 1.
    if (!(duration > 0) || !std::isfinite(duration) || !(duration < 18446744073709551616.0)) {
        throw WebMFailure::resourceLimit();
    }
    const bool version1 = mvhd.payload[0] == 1;
    if (!version1 && !(duration < 4294967295.0)) throw WebMFailure::unsupported("Fragment movie duration");
    const double rounded = std::round(duration);
    // Rounding up to 2^64 cannot happen for doubles below it: the largest is 2^64 - 2048.
    const auto value = static_cast<std::uint64_t>(rounded);
    Atom result = mvhd;
    // The duration follows version, flags, the creation and modification times, and the timescale:
    // byte 24 in version 1, with its 8-byte times, and byte 16 in version 0.
    if (version1) {
        std::vector<std::uint8_t> field;
        put64(field, value);
        std::copy(field.begin(), field.end(), result.payload.begin() + 24);
    } else {
        const auto field = encodeBigEndianUInt32(static_cast<std::uint32_t>(value));
        std::copy(field.begin(), field.end(), result.payload.begin() + 16);
    }
    return result;
}

// Keeps the stbl children that are not sample tables, such as the sample description, and appends
// new stsz, co64, stsc, stts and stss tables built from the track's runs. Each run becomes one
// chunk at its input data offset.
Atom rebuildSampleTable(const Atom& stbl, const std::vector<const MP4Fragments::Run*>& runs) {
    std::vector<std::uint8_t> payload;
    for (const auto& child : ISOBaseMedia::parseAtoms(stbl.payload)) {
        if (!sampleTableTypes().contains(child.type)) append(payload, child);
    }
    std::uint64_t total = 0;
    for (const auto* run : runs) total += run->samples.size();

    Atom stsz{"stsz", {}};
    put32(stsz.payload, 0);
    put32(stsz.payload, 0);
    put32(stsz.payload, static_cast<std::uint32_t>(total));
    Atom co64{"co64", {}};
    put32(co64.payload, 0);
    put32(co64.payload, static_cast<std::uint32_t>(runs.size()));
    Atom stsc{"stsc", {}};
    put32(stsc.payload, 0);
    put32(stsc.payload, static_cast<std::uint32_t>(runs.size()));
    // deltas merges consecutive equal durations into one stts entry; for example, durations 10,
    // 10, 12 give (2, 10) and (1, 12).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> deltas;
    std::vector<std::uint32_t> syncs;
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        put64(co64.payload, runs[i]->offset);
        put32(stsc.payload, static_cast<std::uint32_t>(i + 1));
        put32(stsc.payload, static_cast<std::uint32_t>(runs[i]->samples.size()));
        put32(stsc.payload, 1);
        for (const auto& sample : runs[i]->samples) {
            ++number;
            put32(stsz.payload, sample.size);
            if (!deltas.empty() && deltas.back().second == sample.duration) {
                ++deltas.back().first;
            } else {
                deltas.emplace_back(1, sample.duration);
            }
            // Samples whose flags lack the non-sync bit 0x10000 are listed in stss by their
            // 1-based number.
            if (!(sample.flags & 0x10000)) syncs.push_back(number);
        }
    }
    Atom stts{"stts", {}};
    put32(stts.payload, 0);
    put32(stts.payload, static_cast<std::uint32_t>(deltas.size()));
    for (const auto& [count, delta] : deltas) {
        put32(stts.payload, count);
        put32(stts.payload, delta);
    }
    Atom stss{"stss", {}};
    put32(stss.payload, 0);
    put32(stss.payload, static_cast<std::uint32_t>(syncs.size()));
    for (const auto sync : syncs) put32(stss.payload, sync);
    for (const auto* table : {&stsz, &co64, &stsc, &stts, &stss}) append(payload, *table);
    return Atom{stbl.type, std::move(payload)};
}

}  // namespace

MP4Fragments MP4Fragments::parse(std::span<const std::uint8_t> data, const std::vector<BoxRange>& top,
                                 const ISOBaseMedia::Atom& movie,
                                 const platform::TranscodeCancellation* cancellation) {
    return Reader(data, top, movie, cancellation).read();
}

// Recursively copies a box: the containers moov, trak, mdia and minf are rebuilt from their
// processed children, mvhd is rewritten, and the stbl of the trackCounter-th trak is replaced by
// one built from runs. Every other box, mvex included, is returned unchanged. trackCounter is
// shared by reference across the recursion, so each trak gets the next index.
ISOBaseMedia::Atom MP4Fragments::flattenSampleTables(const ISOBaseMedia::Atom& box,
                                                     const std::vector<std::optional<std::uint64_t>>& endTimes,
                                                     const std::vector<std::uint32_t>& timescales,
                                                     std::int64_t& trackCounter, const TrackRuns& runs) {
    if (box.type == "mvhd") return rewriteMovieHeader(box, endTimes, timescales);
    if (box.type == "moov" || box.type == "trak" || box.type == "mdia" || box.type == "minf") {
        if (box.type == "trak") ++trackCounter;
        std::vector<std::uint8_t> payload;
        for (const auto& child : ISOBaseMedia::parseAtoms(box.payload)) {
            append(payload, flattenSampleTables(child, endTimes, timescales, trackCounter, runs));
        }
        return Atom{box.type, std::move(payload)};
    }
    // An stbl whose track index has no run list is kept as stored.
    if (box.type == "stbl" && trackCounter >= 0 && trackCounter < static_cast<std::int64_t>(runs.size())) {
        return rebuildSampleTable(box, runs[static_cast<std::size_t>(trackCounter)]);
    }
    return box;
}

}  // namespace zorvane
