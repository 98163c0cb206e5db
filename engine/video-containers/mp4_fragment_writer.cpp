/*
 * Writes a re-encoded fragmented MP4 to the output in one forward pass.
 * MP4Fragments::rewriteMovieFragment turns each stored moof into one whose tfhd counts from the
 * moof and whose truns carry explicit data offsets and, for video, per-sample sizes. A normalized
 * call writes the same fields with zeros, so it has the same length. This lets MP4FragmentWriter
 * reserve each moof, stream its mdat after it, and overwrite the moof in finishFragment. Callers
 * run enterFragment for each chunk, then finish, which puts the moov, sidx and mfra in place using
 * the input-to-output position map kept by record.
 */
#include "engine/video-containers/mp4_fragment_writer.h"

#include <array>

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_box_fields.h"

namespace zorvane {

namespace {

using namespace mp4_box;

using ISOBaseMedia::Atom;
using Bytes = std::vector<std::uint8_t>;

// Base offsets are dropped and counted from the moof instead, and the video track's default size
// zeroed, since every video run lists its own sizes.
Atom rewriteHeader(const Atom& tfhd, bool video) {
    // Worked example: a stored payload {0x000011, 1, 0, 0x2000, 7} has a base data offset and a
    // default size, so its optional fields start at byte 16. For video the result is {0x020010, 1,
    // 0}: 8 bytes shorter, with the base-is-moof bit set and the size zeroed.
    const auto& p = tfhd.payload;
    const std::uint32_t w = u32(p, 0);
    Atom result{"tfhd", {}};
    put32(result.payload, (w & ~(tfhdBaseDataOffset | tfhdBaseIsMoof)) | tfhdBaseIsMoof);
    put32(result.payload, u32(p, 4));
    // k is the read position in the stored payload, past the flags, the track ID and any 8-byte
    // base offset. The loop visits the optional 32-bit fields in their stored order, so each
    // present field moves k on by 4; only the default size is replaced, and only for video.
    std::int64_t k = (w & tfhdBaseDataOffset) ? 16 : 8;
    for (const std::uint32_t flag : {0x000002u, 0x000008u, 0x000010u, 0x000020u}) {
        if (!(w & flag)) continue;
        put32(result.payload, flag == 0x000010u && video ? 0 : u32(p, k));
        k += 4;
    }
    return result;
}

// Rebuilds one trun with an explicit data offset and, for video, a size per sample; every other
// field keeps its stored presence and value. With normalized set, the offset and video sizes are
// written as 0, giving the final length before the offsets are known.
Atom rewriteRun(const MP4Fragments::Run& run, bool video, const std::vector<std::uint32_t>* videoSizes,
                const MP4Fragments::DataOffsets* offsets, bool normalized) {
    const std::uint32_t w = u32(run.atom.payload, 0);
    // Set by OR: adding the size flag to a word that has it would carry into the flags bit.
    const std::uint32_t word = (w & ~trunDataOffset) | trunDataOffset | (video ? trunSize : 0);
    Atom result{"trun", {}};
    result.payload.reserve(run.atom.payload.size() + 4 * (run.samples.size() + 1));
    put32(result.payload, word);
    put32(result.payload, static_cast<std::uint32_t>(run.samples.size()));
    // The offset is looked up by the run's input data position; a null map, a run missing from it,
    // or the normalized form all give 0.
    std::uint64_t dataOffset = 0;
    if (!normalized && offsets) {
        const auto at = offsets->find(run.offset);
        if (at != offsets->end()) dataOffset = at->second;
    }
    // The trun data offset is read back as a signed 32-bit field, so values above 0x7FFFFFFF
    // cannot be stored; 0x7FFFFFFF itself is accepted.
    if (dataOffset > 0x7FFFFFFF) throw WebMFailure::unsupported("Fragment data offset exceeds 2 GiB");
    put32(result.payload, static_cast<std::uint32_t>(dataOffset));
    if (w & trunFirstFlags) {
        if (run.samples.empty()) throw WebMFailure::malformed();
        put32(result.payload, run.samples.front().flags);
    }
    for (std::size_t i = 0; i < run.samples.size(); ++i) {
        const auto& sample = run.samples[i];
        if (w & trunDuration) put32(result.payload, sample.duration);
        // Testing word rather than w lets video runs gain a size field they did not store, while
        // sound runs write sizes only if they stored them.
        if (word & trunSize) {
            if (!video) {
                put32(result.payload, sample.size);
            } else if (normalized) {
                put32(result.payload, 0);
            } else {
                // run.first is the track's sample count before this run, so run.first + i indexes
                // the track's whole size list; for example, the third sample of a run starting at
                // 40 takes videoSizes[42].
                const auto index = static_cast<std::uint64_t>(run.first) + i;
                if (!videoSizes || run.first < 0 || index >= videoSizes->size())
                    throw WebMFailure::malformed();
                put32(result.payload, (*videoSizes)[static_cast<std::size_t>(index)]);
            }
        }
        if (w & trunFlags) put32(result.payload, sample.flags);
        if (w & trunComposition) put32(result.payload, sample.composition);
    }
    return result;
}

}  // namespace

Atom MP4Fragments::rewriteMovieFragment(const Fragment& fragment,
                                        const std::vector<std::vector<std::uint32_t>>& sizes,
                                        const DataOffsets* offsets, bool normalized) const {
    // sizes holds one size list per track and only the video track's is used; an out-of-range
    // video index leaves this null, which makes rewriteRun throw for a video run unless
    // normalized.
    const std::vector<std::uint32_t>* videoSizes =
        video >= 0 && static_cast<std::uint64_t>(video) < sizes.size()
            ? &sizes[static_cast<std::size_t>(video)]
            : nullptr;
    Atom moof{"moof", {}};
    moof.payload.reserve(fragment.atom.payload.size() + 1024);
    std::size_t trafIndex = 0;
    // Children are walked in stored order, with trafs matched to fragment.trafs by position and
    // truns to traf.runs likewise, so the parsed lists must follow the moof's own order. Boxes
    // other than traf, tfhd and trun, such as mfhd, tfdt and sdtp, are copied unchanged.
    for (const auto& child : ISOBaseMedia::parseAtoms(fragment.atom.payload)) {
        if (child.type != "traf") {
            append(moof.payload, child);
            continue;
        }
        // A count mismatch in either direction means the parsed fragment does not describe this
        // moof.
        if (trafIndex >= fragment.trafs.size()) throw WebMFailure::malformed();
        const auto& traf = fragment.trafs[trafIndex++];
        const bool isVideo = traf.track == video;
        Atom rebuilt{"traf", {}};
        std::size_t runIndex = 0;
        for (const auto& part : ISOBaseMedia::parseAtoms(child.payload)) {
            if (part.type == "tfhd") {
                append(rebuilt.payload, rewriteHeader(part, isVideo));
            } else if (part.type == "trun") {
                if (runIndex >= traf.runs.size()) throw WebMFailure::malformed();
                append(rebuilt.payload,
                       rewriteRun(traf.runs[runIndex++], isVideo, videoSizes, offsets, normalized));
            } else {
                append(rebuilt.payload, part);
            }
        }
        if (runIndex != traf.runs.size()) throw WebMFailure::malformed();
        append(moof.payload, rebuilt);
    }
    if (trafIndex != fragment.trafs.size()) throw WebMFailure::malformed();
    return moof;
}

// Indexes every run by its input data offset, so enterFragment can find a chunk's fragment with
// one lookup.
MP4FragmentWriter::MP4FragmentWriter(const MP4Fragments& fragments, std::span<const std::uint8_t> data,
                                     MP4Output& output, Atom movie)
    : fragments_(fragments), data_(data), output_(output), movie_(std::move(movie)) {
    for (std::size_t f = 0; f < fragments.fragments.size(); ++f) {
        for (const auto& traf : fragments.fragments[f].trafs) {
            for (const auto& run : traf.runs) runFragments_[run.offset] = static_cast<std::int64_t>(f);
        }
    }
}

void MP4FragmentWriter::record(std::int64_t inputOffset) {
    // boundaries_ maps input positions to output positions; finish hands it to rewriteSegmentIndex
    // to move the sidx and mfra references.
    boundaries_[inputOffset] = output_.offset();
}

void MP4FragmentWriter::copyItems(std::int64_t end) {
    const auto& top = fragments_.top;
    if (end > static_cast<std::int64_t>(top.size())) throw WebMFailure::malformed();
    // Boxes go out in input order, and nextItem_ is the first one not yet written, so a call with
    // end at or below it writes nothing.
    while (nextItem_ < end) {
        const auto& box = top[static_cast<std::size_t>(nextItem_)];
        const std::uint64_t p = output_.offset();
        record(box.range.lowerBound);
        if (box.type == "moov") {
            movieStart_ = p;
            // The moov is written as movie_, which finish later overwrites in place with a final
            // movie of the same length.
            output_.append(movie_.encoded());
        } else if (box.type == "moof" || box.type == "mdat") {
            // Fragments are written only by enterFragment, which moves nextItem_ past them;
            // reaching a moof or mdat here is refused.
            throw WebMFailure::malformed();
        } else {
            output_.append(MP4PacketDocument::bytes(data_, static_cast<std::uint64_t>(box.range.lowerBound),
                                                    static_cast<std::uint64_t>(box.range.count())));
            // Their stored bytes are copied for now; finish rewrites them at p once every boundary
            // is recorded.
            if (box.type == "sidx" || box.type == "mfra") patches_.emplace_back(box, p);
        }
        record(box.range.upperBound);
        ++nextItem_;
    }
}

void MP4FragmentWriter::enterFragment(const MP4PacketDocument::Chunk& chunk, const SampleSizes& sizes) {
    // chunk.offset must be the input data offset of one of the parsed runs.
    const auto found = runFragments_.find(chunk.offset);
    if (found == runFragments_.end()) throw WebMFailure::malformed();
    const std::int64_t f = found->second;
    if (active_ != f) {
        finishFragment(sizes);
        const auto& fragment = fragments_.fragments[static_cast<std::size_t>(f)];
        const std::int64_t m = fragment.item;
        // A fragment met again after later boxes were written would be written twice.
        if (m < nextItem_ || m + 1 >= static_cast<std::int64_t>(fragments_.top.size())) {
            throw WebMFailure::malformed();
        }
        copyItems(m);
        const auto& moof = fragments_.top[static_cast<std::size_t>(m)];
        const auto& mdat = fragments_.top[static_cast<std::size_t>(m + 1)];
        // The moof goes out in its normalized form first, which already has the final length;
        // finishFragment overwrites it with real offsets and sizes.
        moofStart_ = output_.offset();
        record(moof.range.lowerBound);
        output_.append(fragments_.rewriteMovieFragment(fragment, sizes, nullptr, true).encoded());
        record(moof.range.upperBound);
        mdatStart_ = output_.offset();
        record(mdat.range.lowerBound);
        // This is a 16-byte header: size 1 means a 64-bit size follows in bytes 8 to 15. Those
        // bytes are left zero here and filled in by finishFragment, so the mdat may exceed 4 GiB.
        static constexpr std::uint8_t header[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
        output_.append(header);
        active_ = f;
        // The moof and its mdat are both written, so copyItems skips over them.
        nextItem_ = m + 2;
    }
    // Each chunk's position is stored relative to the moof start, the base the rewritten tfhd
    // sets. For example, a 200-byte moof at output 1000 puts the first chunk at 1216, which is
    // stored as 216.
    offsets_[chunk.offset] = output_.offset() - moofStart_;
}

void MP4FragmentWriter::finishFragment(const SampleSizes& sizes) {
    if (!active_) return;
    const std::uint64_t e = output_.offset();
    // The mdat spans from its header to the current end; the size goes into the 64-bit field after
    // the size word and type.
    output_.overwrite(mdatStart_ + 8, bigEndian64(e - mdatStart_));
    const auto& fragment = fragments_.fragments[static_cast<std::size_t>(*active_)];
    const auto moof = fragments_.rewriteMovieFragment(fragment, sizes, &offsets_, false).encoded();
    // The final moof must match the reserved length exactly, or it would run into the mdat header
    // or leave a gap before it.
    if (moof.size() != mdatStart_ - moofStart_) throw WebMFailure::encodingFailed();
    output_.overwrite(moofStart_, moof);
    // The input mdat's end maps to where this mdat now ends, since the re-encoded media need not
    // keep the input length.
    record(fragments_.top[static_cast<std::size_t>(fragment.item + 1)].range.upperBound);
    active_.reset();
}

void MP4FragmentWriter::finish(const SampleSizes& sizes, const Atom& movie) {
    finishFragment(sizes);
    copyItems(static_cast<std::int64_t>(fragments_.top.size()));
    const auto encoded = movie.encoded();
    // The final movie must keep the reserved length, because the boxes after it are already
    // written.
    if (encoded.size() != movie_.encoded().size()) throw WebMFailure::encodingFailed();
    output_.overwrite(movieStart_, encoded);
    for (const auto& [box, p] : patches_) {
        const auto payload =
            MP4PacketDocument::bytes(data_, static_cast<std::uint64_t>(box.payload.lowerBound),
                                     static_cast<std::uint64_t>(box.payload.count()));
        const Atom stored{box.type, {payload.begin(), payload.end()}};
        // The rewrite keeps the payload's length, so only a box stored with the 8-byte header fits;
        // checked first, since a wider header also moves the positions the box counts from.
        if (8 + stored.payload.size() != static_cast<std::uint64_t>(box.range.count())) {
            throw WebMFailure::unsupported("Wide fragment index header");
        }
        const auto rewritten =
            fragments_
                .rewriteSegmentIndex(stored, static_cast<std::uint64_t>(box.range.lowerBound), &boundaries_,
                                     false)
                .encoded();
        if (rewritten.size() != static_cast<std::uint64_t>(box.range.count()))
            throw WebMFailure::encodingFailed();
        output_.overwrite(p, rewritten);
    }
    output_.synchronize();
}

}  // namespace zorvane
