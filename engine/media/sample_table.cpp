/*
 * Parses a track's sample table children into per-sample runs and lists, and walks them one sample
 * at a time. read checks each box's entry count against the bytes it holds and requires a size
 * box. SampleCursor::next advances in step through the time runs, the composition-offset runs, the
 * sync list and the chunk runs, so that for each sample it has the decode time, offset, sync flag,
 * size, description index and file position. It throws MediaError when the tables disagree with
 * one another.
 */
#include "engine/media/sample_table.h"

#include "engine/media/box_bytes.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::MediaError;

[[noreturn]] void badTable() {
    throw MediaError("malformed sample table");
}

// A full box's entry count, checked against the bytes each entry takes.
std::uint32_t entryCount(BoxBytes& box, std::size_t entryLength) {
    // Skips the version and flags.
    box.skip(4);
    const auto count = box.u32();
    // Dividing the remaining bytes keeps the check from overflowing: 100 bytes of 8-byte entries
    // allow at most 12.
    if (count > box.remaining() / entryLength) badTable();
    return count;
}

}  // namespace

std::uint64_t SampleTable::totalSize() const {
    // A nonzero constant size means every sample has that size; the product is taken in 64 bits.
    if (constantSize != 0) return static_cast<std::uint64_t>(constantSize) * sampleCount;
    std::uint64_t total = 0;
    for (const auto size : sizes) total += size;
    return total;
}

SampleTable SampleTable::read(const std::vector<ISOBaseMedia::Atom>& stbl) {
    SampleTable table;
    bool haveSizes = false;
    // Children of other types are ignored.
    for (const auto& atom : stbl) {
        BoxBytes box(atom.payload);
        if (atom.type == "stts") {
            const auto count = entryCount(box, 8);
            table.timeToSample.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto samples = box.u32();
                table.timeToSample.emplace_back(samples, box.u32());
            }
        } else if (atom.type == "ctts") {
            // Version 0 offsets are unsigned; later versions read the same 32 bits as signed, so
            // 0xFFFFFC00 is -1024 there and 4294966272 in version 0.
            const auto version = atom.payload.empty() ? 0 : atom.payload[0];
            const auto count = entryCount(box, 8);
            table.compositionOffsets.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto samples = box.u32();
                const auto raw = box.u32();
                const std::int64_t offset = version == 0
                                                ? static_cast<std::int64_t>(raw)
                                                : static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
                table.compositionOffsets.emplace_back(samples, offset);
            }
        } else if (atom.type == "stss") {
            const auto count = entryCount(box, 4);
            // With the list present, a sample is sync only when its number is listed.
            auto& sync = table.syncSamples.emplace();
            sync.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) sync.push_back(box.u32());
        } else if (atom.type == "stsz") {
            // After the version and flags come the constant size and the sample count.
            box.skip(4);
            table.constantSize = box.u32();
            table.sampleCount = box.u32();
            // The count is capped even when a constant size means no per-sample table follows.
            if (table.sampleCount > maximumSampleCount) throw MediaError("too many samples");
            if (table.constantSize == 0) {
                if (table.sampleCount > box.remaining() / 4) badTable();
                table.sizes.reserve(table.sampleCount);
                for (std::uint32_t i = 0; i < table.sampleCount; ++i) table.sizes.push_back(box.u32());
            }
            haveSizes = true;
        } else if (atom.type == "stz2") {
            // Skips the version, flags and three reserved bytes to reach the field size.
            box.skip(7);
            const auto fieldSize = box.u8();
            table.sampleCount = box.u32();
            if (table.sampleCount > maximumSampleCount) throw MediaError("too many samples");
            if (fieldSize != 4 && fieldSize != 8 && fieldSize != 16) badTable();
            // The fields that fit in the remaining bytes: 10 bytes of 4-bit fields hold 20.
            if (table.sampleCount > box.remaining() * 8 / fieldSize) badTable();
            table.sizes.reserve(table.sampleCount);
            for (std::uint32_t i = 0; i < table.sampleCount; ++i) {
                if (fieldSize == 4) {
                    // 4-bit sizes are read from the payload directly: they start after 12 bytes
                    // (version and flags, reserved bytes, field size, count), two per byte with
                    // the high nibble first.
                    const auto byte = atom.payload[12 + i / 2];
                    table.sizes.push_back(i % 2 == 0 ? byte >> 4 : byte & 0x0F);
                } else {
                    table.sizes.push_back(static_cast<std::uint32_t>(box.read(fieldSize / 8)));
                }
            }
            haveSizes = true;
        } else if (atom.type == "stsc") {
            const auto count = entryCount(box, 12);
            table.chunkRuns.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                ChunkRun run{box.u32(), box.u32(), box.u32()};
                // Chunk numbers start at 1, and each run must start after the previous one.
                if (run.firstChunk == 0 || (i > 0 && run.firstChunk <= table.chunkRuns.back().firstChunk))
                    badTable();
                table.chunkRuns.push_back(run);
            }
        } else if (atom.type == "stco" || atom.type == "co64") {
            const std::size_t width = atom.type == "stco" ? 4 : 8;
            const auto count = entryCount(box, width);
            table.chunkOffsets.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) table.chunkOffsets.push_back(box.read(width));
        }
    }
    // A table without a size box has no sample count.
    if (!haveSizes) badTable();
    return table;
}

std::optional<SampleLocation> SampleCursor::next() {
    const auto& table = table_;
    // The sample count from the size box is the end; a shorter time table is an error, not the
    // end.
    if (sample_ >= table.sampleCount) return std::nullopt;
    SampleLocation location;
    // Times.
    while (timeEntry_ < table.timeToSample.size() && timeUsed_ >= table.timeToSample[timeEntry_].first) {
        ++timeEntry_;
        timeUsed_ = 0;
    }
    if (timeEntry_ >= table.timeToSample.size()) badTable();
    location.duration = table.timeToSample[timeEntry_].second;
    location.decodeTime = decodeTime_;
    // Decode times are the running sum of the durations before the sample.
    decodeTime_ += location.duration;
    ++timeUsed_;
    // Composition-offset runs advance the same way; samples past their end get no offset assigned
    // here.
    while (offsetEntry_ < table.compositionOffsets.size() &&
           offsetUsed_ >= table.compositionOffsets[offsetEntry_].first) {
        ++offsetEntry_;
        offsetUsed_ = 0;
    }
    if (offsetEntry_ < table.compositionOffsets.size()) {
        location.compositionOffset = table.compositionOffsets[offsetEntry_].second;
        ++offsetUsed_;
    }
    // Sync.
    const auto number = sample_ + 1;
    if (table.syncSamples) {
        const auto& sync = *table.syncSamples;
        while (syncEntry_ < sync.size() && sync[syncEntry_] < number) ++syncEntry_;
        location.sync = syncEntry_ < sync.size() && sync[syncEntry_] == number;
    }
    // Place.
    location.size = table.constantSize != 0 ? table.constantSize : table.sizes[sample_];
    // A used-up chunk moves the cursor to the next one; chunks whose run states zero samples per
    // chunk are passed over.
    while (leftInChunk_ == 0) {
        ++chunk_;
        if (chunk_ > table.chunkOffsets.size()) badTable();
        while (run_ + 1 < table.chunkRuns.size() && table.chunkRuns[run_ + 1].firstChunk <= chunk_) ++run_;
        if (table.chunkRuns.empty() || table.chunkRuns[run_].firstChunk > chunk_) badTable();
        leftInChunk_ = table.chunkRuns[run_].samplesPerChunk;
        // chunk_ counts from 1, the offsets list from 0.
        position_ = table.chunkOffsets[chunk_ - 1];
    }
    const auto description = table.chunkRuns[run_].descriptionIndex;
    // Description indexes count from 1 and may not exceed the number of descriptions.
    if (description == 0 || description > descriptions_) badTable();
    location.descriptionIndex = description - 1;
    location.offset = position_;
    // An offset plus size that would pass the largest 64-bit value is refused.
    if (position_ > UINT64_MAX - location.size) badTable();
    // Samples of one chunk lie back to back from the chunk's offset.
    position_ += location.size;
    --leftInChunk_;
    ++sample_;
    return location;
}

}  // namespace zorvane::media
