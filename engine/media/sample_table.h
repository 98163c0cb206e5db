#pragma once

// A track's sample table as stored (stts, ctts, stss, stsz or stz2, stsc, stco or co64), walked
// sample by sample in decode order without building a list of every sample.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"

namespace zorvane::media {

// The most samples a track may hold.
inline constexpr std::uint32_t maximumSampleCount = 5'000'000;

struct SampleLocation {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::int64_t decodeTime = 0;         // media time scale
    std::int64_t compositionOffset = 0;  // presentation time = decode time + this
    std::uint32_t duration = 0;
    bool sync = true;
    std::uint32_t descriptionIndex = 0;  // counted from 0
};

struct SampleTable {
    std::uint32_t sampleCount = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> timeToSample;       // count, delta
    std::vector<std::pair<std::uint32_t, std::int64_t>> compositionOffsets;  // count, offset
    std::optional<std::vector<std::uint32_t>> syncSamples;                   // numbered from 1
    std::uint32_t constantSize = 0;
    std::vector<std::uint32_t> sizes;
    struct ChunkRun {
        std::uint32_t firstChunk;  // numbered from 1
        std::uint32_t samplesPerChunk;
        std::uint32_t descriptionIndex;  // numbered from 1
    };
    std::vector<ChunkRun> chunkRuns;
    std::vector<std::uint64_t> chunkOffsets;

    std::uint64_t totalSize() const;

    // Reads the stbl's children. Throws MediaError for a table that does not read or is over the
    // sample limit.
    static SampleTable read(const std::vector<ISOBaseMedia::Atom>& stbl);
};

class SampleCursor {
public:
    SampleCursor(const SampleTable& table, std::size_t descriptionCount)
        : table_(table), descriptions_(descriptionCount) {}

    // The next sample in decode order, or none after the last. Throws MediaError when the tables
    // do not agree.
    std::optional<SampleLocation> next();

private:
    const SampleTable& table_;
    std::size_t descriptions_;
    std::uint32_t sample_ = 0;
    std::int64_t decodeTime_ = 0;
    std::size_t timeEntry_ = 0, timeUsed_ = 0;
    std::size_t offsetEntry_ = 0, offsetUsed_ = 0;
    std::size_t syncEntry_ = 0;
    std::size_t run_ = 0;
    std::uint32_t chunk_ = 0;  // numbered from 1; 0 before the first
    std::uint32_t leftInChunk_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace zorvane::media
