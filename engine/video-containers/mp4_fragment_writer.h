#pragma once

// The output of a fragmented MP4 whose video is re-encoded: the input's top-level boxes in their
// order, each moof reserved at its final length before its media and filled in after it, and the
// movie and the sidx and mfra indexes put over their first copies once every position is known.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/video-containers/mp4_fragments.h"
#include "engine/video-containers/mp4_output.h"
#include "engine/video-containers/mp4_packet_document.h"

namespace zorvane {

class MP4FragmentWriter {
public:
    using SampleSizes = MP4PacketDocument::SampleSizes;

    // movie is written where the input has its moov; the final one must have its length.
    MP4FragmentWriter(const MP4Fragments& fragments, std::span<const std::uint8_t> data, MP4Output& output,
                      ISOBaseMedia::Atom movie);

    // Opens the fragment of the chunk (one run) unless it is the active one; the caller then appends
    // the chunk's bytes. Throws WebMFailure and the output's errors.
    void enterFragment(const MP4PacketDocument::Chunk& chunk, const SampleSizes& sizes);
    // Closes the active fragment, if any: its mdat size and final moof.
    void finishFragment(const SampleSizes& sizes);
    // Copies the top-level boxes before the one at index end that are not written yet.
    void copyItems(std::int64_t end);
    // Closes the last fragment, copies what is left, puts the final movie and the rewritten indexes in
    // place and synchronises the file.
    void finish(const SampleSizes& sizes, const ISOBaseMedia::Atom& movie);

    const MP4Fragments::Boundaries& boundaries() const { return boundaries_; }

private:
    void record(std::int64_t inputOffset);

    const MP4Fragments& fragments_;
    std::span<const std::uint8_t> data_;
    MP4Output& output_;
    ISOBaseMedia::Atom movie_;
    MP4Fragments::Boundaries boundaries_;
    std::vector<std::pair<BoxRange, std::uint64_t>> patches_;
    std::int64_t nextItem_ = 0;
    std::optional<std::int64_t> active_;
    std::uint64_t movieStart_ = 0;
    std::uint64_t mdatStart_ = 0;
    std::uint64_t moofStart_ = 0;
    MP4Fragments::DataOffsets offsets_;
    std::map<std::uint64_t, std::int64_t> runFragments_;
};

}  // namespace zorvane
