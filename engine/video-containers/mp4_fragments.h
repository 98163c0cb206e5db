#pragma once

// The reading of a fragmented MP4 (a movie with movie-extends, then moof/mdat pairs) into runs of
// samples at absolute file offsets, and the movie rebuilt with sample tables that list those samples
// as if the file were progressive. Only a narrow family of layouts is accepted; everything else is a
// WebMFailure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

// One top-level box of an MP4: its type as text, the whole box and the payload after its 8- or
// 16-byte header, as byte ranges of the file.
struct BoxRange {
    std::string type;
    EBML::Range range;
    EBML::Range payload;
    bool operator==(const BoxRange&) const = default;
};

struct MP4Fragments {
    // All four as stored; composition is the raw 32 bits, no sign read.
    struct Sample {
        std::uint32_t duration = 0;
        std::uint32_t size = 0;
        std::uint32_t flags = 0;
        std::uint32_t composition = 0;
        bool operator==(const Sample&) const = default;
    };

    // A track's defaults from its trex.
    struct Defaults {
        std::uint32_t duration = 0;
        std::uint32_t size = 0;
        std::uint32_t flags = 0;
    };

    struct Run {
        std::int64_t track = 0;
        std::int64_t first = 0;    // the track's samples in all earlier runs
        std::uint64_t offset = 0;  // of the first sample's data in the file
        ISOBaseMedia::Atom atom;   // the trun
        std::vector<Sample> samples;
    };

    struct Traf {
        ISOBaseMedia::Atom atom;
        std::int64_t track = 0;
        std::vector<Run> runs;
    };

    struct Fragment {
        std::int64_t item = 0;  // the moof's index in top; its mdat is item + 1
        ISOBaseMedia::Atom atom;
        std::vector<Traf> trafs;
    };

    ISOBaseMedia::Atom movie;
    std::vector<Fragment> fragments;
    ISOBaseMedia::Atom flattened;
    std::vector<BoxRange> top;
    std::int64_t video = 0;
    std::vector<std::uint32_t> trackIDs;

    static constexpr std::uint64_t maximumMetadata = 33'554'432;
    static constexpr std::uint64_t maximumSamples = 5'000'000;
    static constexpr std::uint64_t maximumRuns = 100'000;
    static constexpr std::uint64_t maximumSampleSize = 0x4000000;

    // Reads data (the whole file) along top, its top-level boxes, with movie its moov. Throws
    // WebMFailure, ISOBaseMedia::Failure and, when the stop flag is seen set, Cancelled.
    static MP4Fragments parse(std::span<const std::uint8_t> data, const std::vector<BoxRange>& top,
                              const ISOBaseMedia::Atom& movie,
                              const platform::TranscodeCancellation* cancellation);

    // Input offset of a top-level box to where it landed in the output.
    using Boundaries = std::map<std::int64_t, std::uint64_t>;
    // A run's input data offset to its output offset counted from its moof.
    using DataOffsets = std::map<std::uint64_t, std::uint64_t>;

    // A top-level sidx or mfra, stored at offset, rewritten for the output through boundaries or,
    // normalized, with fragment numbers and counts in place of positions; same length. Other boxes
    // come back as they are. Throws WebMFailure and ISOBaseMedia::Failure.
    ISOBaseMedia::Atom rewriteSegmentIndex(const ISOBaseMedia::Atom& box, std::uint64_t offset,
                                           const Boundaries* boundaries, bool normalized) const;
    // One child of an mfra, as rewriteSegmentIndex rewrites it.
    ISOBaseMedia::Atom rewriteRandomAccessIndex(const ISOBaseMedia::Atom& child,
                                                const ISOBaseMedia::Atom& mfra,
                                                const std::map<std::int64_t, std::int64_t>& fragmentStarts,
                                                const Boundaries* boundaries, bool normalized) const;

    // The fragment's moof for new video sample sizes (by track index) and data offsets: base offsets
    // counted from the moof, every run with a data offset and the video runs with their sizes. Normalized,
    // offsets and video sizes are 0. Its length never depends on the sizes or offsets. Throws
    // WebMFailure and ISOBaseMedia::Failure.
    ISOBaseMedia::Atom rewriteMovieFragment(const Fragment& fragment,
                                            const std::vector<std::vector<std::uint32_t>>& sizes,
                                            const DataOffsets* offsets, bool normalized) const;

    // The runs of one track, by track index, in file order; they point into the fragments.
    using TrackRuns = std::vector<std::vector<const Run*>>;

    // box rebuilt with every track's empty tables replaced by tables of its runs and the movie
    // duration set to the end of the longest track. trackCounter starts at -1 and counts traks.
    static ISOBaseMedia::Atom flattenSampleTables(const ISOBaseMedia::Atom& box,
                                                  const std::vector<std::optional<std::uint64_t>>& endTimes,
                                                  const std::vector<std::uint32_t>& timescales,
                                                  std::int64_t& trackCounter, const TrackRuns& runs);
};

}  // namespace zorvane
