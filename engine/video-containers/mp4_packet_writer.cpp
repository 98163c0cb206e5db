// The one pass over an MP4 with VP9 or AV1 video: every video packet decoded (and re-encoded into
// the output), every other sample copied, the movie rebuilt, and the input's descriptor with its
// signature; and the two native MP4 entry points that run it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "engine/files/file_version.h"
#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_box_fields.h"
#include "engine/video-containers/mp4_fragment_writer.h"
#include "engine/video-containers/mp4_output.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/native_webm_codec.h"
#include "engine/video-containers/webm_work.h"
#include "platform/crypto/digest.h"

namespace zorvane {

namespace {

using namespace mp4_box;

using ISOBaseMedia::Atom;
using Bytes = std::vector<std::uint8_t>;

// Upper bound in bytes on the rebuilt movie box; write throws a resource-limit failure rather than
// reserve a free box larger than this.
constexpr std::uint64_t largestMovie = 33'554'432;

// True only for transfer values 16 and 18; write applies it to the transfer taken from the colour
// box, the vpcC record or the codec's colour info.
bool isHDRTransfer(std::int64_t transfer) {
    return transfer == 16 || transfer == 18;
}

// One chunk paired with its index in its track's chunk list, so that after all chunks are sorted
// by file offset write can still store the chunk's new offset in the right slot of chunkOffsets.
struct ChunkPlace {
    const MP4PacketDocument::Chunk* chunk;
    std::size_t position;  // in its track's chunks
};

// Adapts an owned NativeWebMCodec to the PacketCodec interface by forwarding each call; write
// builds one only when the caller passes no codec.
class NativeCodec final : public MP4PacketDocument::PacketCodec {
public:
    explicit NativeCodec(std::unique_ptr<NativeWebMCodec> codec) : codec_(std::move(codec)) {}
    std::vector<std::uint8_t> transcode(std::span<const std::uint8_t> packet, bool keyFrame,
                                        std::uint64_t nextKeyFrame) override {
        return codec_->transcode(packet, keyFrame, nextKeyFrame);
    }
    std::array<std::uint8_t, 4> av1ConfigurationHeader() override { return codec_->av1ConfigurationHeader(); }
    std::array<std::int32_t, 6> colorInfo() const override { return codec_->colorInfo(); }

private:
    std::unique_ptr<NativeWebMCodec> codec_;
};

// Throttled progress for the encoding stage: one report of 0 on construction, then at most one
// report per 250 ms as video packets finish.
class Progress {
public:
    Progress(const FileCompressionProgress::ReporterRef& reporter, std::uint64_t total)
        : reporter_(reporter), total_(total), last_(std::chrono::steady_clock::now()) {
        send(0);
    }

    // Counts a finished packet and reports done/total capped at 0.99, leaving 1.0 to a later
    // stage; a total of zero is treated as one to avoid dividing by zero. Example: 30 of 120
    // packets gives 0.25, while 120 of 120 still reports 0.99.
    void packetDone() {
        ++done_;
        const auto now = std::chrono::steady_clock::now();
        // last_ moves only when a report is sent, so packets finishing within 250 ms of the
        // previous report are counted but not reported.
        if (now - last_ < std::chrono::milliseconds(250)) return;
        send(std::min(static_cast<double>(done_) / static_cast<double>(std::max<std::uint64_t>(total_, 1)),
                      0.99));
        last_ = now;
    }

private:
    // Skips reporting when the reporter reference is empty or holds no callable.
    void send(double fraction) const {
        if (reporter_ && *reporter_)
            (*reporter_)(FileCompressionProgress{FileCompressionProgress::Stage::encoding, fraction});
    }

    // Held by reference, so the reporter must outlive this object; in write it is the caller's
    // parameter.
    const FileCompressionProgress::ReporterRef& reporter_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

// Reads every sample in input byte order, transcoding video samples and copying the rest, and
// writes the output file when a destination is given; then hashes the input's metadata,
// passthrough samples and AV1 metadata into a signature and builds the descriptor. With no
// destination nothing is written and only the descriptor is of use.
MP4PacketDocument::Written MP4PacketDocument::write(const std::optional<std::filesystem::path>& destination,
                                                    CompressionLevel level,
                                                    const platform::TranscodeCancellation& cancellation,
                                                    const FileCompressionProgress::ReporterRef& progress,
                                                    PacketCodec* givenCodec) const {
    // The native codec exists only when the caller supplies none; codec points at whichever one is
    // used.
    std::optional<NativeCodec> nativeCodec;
    if (!givenCodec) nativeCodec.emplace(makeCodec(destination.has_value(), level));
    PacketCodec* const codec = givenCodec ? givenCodec : &*nativeCodec;
    // sizes starts as the input sample sizes and each video entry is overwritten with its
    // transcoded size; chunkOffsets starts zeroed and is filled with each chunk's new offset.
    SampleSizes sizes;
    ChunkOffsets chunkOffsets;
    for (const auto& track : tracks) {
        sizes.push_back(track.sizes);
        chunkOffsets.emplace_back(track.chunks.size(), 0);
    }
    const auto& videoTrack = tracks.at(static_cast<std::size_t>(video));
    const bool av1 = videoTrack.entry.type == "av01";

    std::optional<MP4Output> output;
    std::uint64_t moviePosition = 0;
    std::uint64_t mdatPosition = 0;
    std::uint64_t reserved = 0;
    // For a non-fragmented output the file-type boxes are copied first, and the movie box is later
    // written at moviePosition, straight after them.
    if (destination) {
        output.emplace(*destination);
        if (!fragments) {
            for (const auto& box : fileTypeRanges(top)) output->append(bytes(box.range));
            moviePosition = output->offset();
        }
    }
    // The provisional configuration record goes into the placeholder movie box before anything is
    // encoded; the final record replaces it once the first AV1 packet has been written.
    const auto record = readAV1Configuration();
    const std::optional<Bytes> provisional =
        record ? std::optional<Bytes>(provisionalAV1Configuration(*record)) : std::nullopt;
    const auto provisionalSpan =
        provisional ? std::optional<std::span<const std::uint8_t>>(*provisional) : std::nullopt;

    std::optional<MP4FragmentWriter> fragmentWriter;
    // The movie box is encoded once with placeholder offsets and sizes only to learn its length,
    // and a free box of exactly that length holds its place; the final movie must encode to the
    // same length or write fails at the end.
    if (output && !fragments) {
        std::int64_t counter = -1;
        const auto movieBox =
            rewriteMovie(movie, 0, counter, {false, chunkOffsets, false, sizes, provisionalSpan}).encoded();
        reserved = movieBox.size();
        if (reserved > largestMovie) throw WebMFailure::resourceLimit();
        Bytes free(static_cast<std::size_t>(reserved), 0);
        // Free box header: a 32-bit size that includes the header, then the type; the remaining
        // bytes stay zero.
        const auto length = encodeBigEndianUInt32(static_cast<std::uint32_t>(reserved));
        std::copy(length.begin(), length.end(), free.begin());
        std::copy_n("free", 4, free.begin() + 4);
        output->append(free);
        mdatPosition = output->offset();
        // An mdat header whose 32-bit size is 1, so a 64-bit size follows in the next eight bytes;
        // those stay zero until the end, when the real size is patched in.
        static constexpr std::uint8_t header[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
        output->append(header);
    } else if (output) {
        std::int64_t counter = -1;
        auto movieBox =
            rewriteMovie(fragments->movie, 0, counter, {true, chunkOffsets, false, sizes, provisionalSpan});
        fragmentWriter.emplace(*fragments, data, *output, std::move(movieBox));
    }

    // passthrough hashes each non-video sample together with its track index and length, so sample
    // boundaries affect the digest; hdr hashes each AV1 sample's index and validated metadata.
    platform::crypto::Sha256 passthrough, hdr;
    Progress report(progress, videoTrack.sizes.size());

    // Chunks of all tracks are processed in input byte order; stable_sort keeps track order for
    // chunks at equal offsets.
    std::vector<ChunkPlace> order;
    for (const auto& track : tracks) {
        for (std::size_t i = 0; i < track.chunks.size(); ++i) order.push_back({&track.chunks[i], i});
    }
    std::ranges::stable_sort(order, {}, [](const ChunkPlace& place) { return place.chunk->offset; });

    std::optional<Bytes> finalConfiguration;
    for (const auto& [chunk, position] : order) {
        cancellation.throwIfStopped();
        if (fragmentWriter) fragmentWriter->enterFragment(*chunk, sizes);
        const auto trackIndex = static_cast<std::size_t>(chunk->track);
        // Without output the input offset is recorded, so chunkOffsets describes the input layout
        // when nothing is written.
        chunkOffsets.at(trackIndex).at(position) = output ? output->offset() : chunk->offset;
        const auto& track = tracks.at(trackIndex);
        // p walks through the chunk's samples, which are stored back to back from the chunk
        // offset.
        std::uint64_t p = chunk->offset;
        for (std::int64_t s = chunk->first; s < chunk->first + chunk->count; ++s) {
            cancellation.throwIfStopped();
            const auto sample = static_cast<std::size_t>(s);
            const auto packet = bytes(data, p, track.sizes.at(sample));
            p += packet.size();
            // Non-video samples are hashed and copied unchanged.
            if (chunk->track != video) {
                passthrough.update(bigEndian64(trackIndex));
                passthrough.update(bigEndian64(packet.size()));
                passthrough.update(packet);
                if (output) output->append(packet);
                continue;
            }
            const auto index = static_cast<std::uint64_t>(s);
            const bool key = track.isKey(index);
            // nextKeyAfter is consulted only for key frames; other frames pass 0.
            const auto out = codec->transcode(packet, key, key ? track.nextKeyAfter(index) : 0);
            if (av1) {
                hdr.update(bigEndian64(static_cast<std::uint64_t>(s)));
                hdr.update(AV1Metadata::validate(packet, false));
            }
            if (output) {
                // A sample of no bytes, or more than its table holds, cannot be stored.
                if (out.empty() || out.size() > 0xFFFFFFFF) throw WebMFailure::encodingFailed();
                output->append(out);
                // The check above keeps this narrowing lossless; the new size replaces the input
                // size in the tables written at the end.
                sizes[trackIndex][sample] = static_cast<std::uint32_t>(out.size());
                // Built once, after the first video sample is written while codecKind() is 2: the
                // codec's four-byte header followed by metadata validated from the input record
                // past its first four bytes.
                if (!finalConfiguration && codecKind() == 2) {
                    const auto header = codec->av1ConfigurationHeader();
                    const auto configuration = readAV1Configuration();
                    if (!configuration) throw WebMFailure::malformed();
                    Bytes built(header.begin(), header.end());
                    const auto metadata = AV1Metadata::validate(std::span(*configuration).subspan(4), true);
                    built.insert(built.end(), metadata.begin(), metadata.end());
                    finalConfiguration = std::move(built);
                }
            }
            report.packetDone();
        }
    }

    const auto finalSpan =
        finalConfiguration ? std::optional<std::span<const std::uint8_t>>(*finalConfiguration) : std::nullopt;
    // Fragmented output: the movie box is rebuilt with final offsets, sizes and configuration and
    // handed to the fragment writer to finish.
    if (fragmentWriter) {
        std::int64_t counter = -1;
        const auto movieBox =
            rewriteMovie(fragments->movie, 0, counter, {true, chunkOffsets, false, sizes, finalSpan});
        fragmentWriter->finish(sizes, movieBox);
    } else if (output) {
        // Patches mdat's 64-bit size, measured from the start of its header to the end of the
        // file, into the eight bytes after the size-1 header. Example: header at 1000 and file
        // ending at 5016 gives 4016.
        const std::uint64_t end = output->offset();
        output->overwrite(mdatPosition + 8, bigEndian64(end - mdatPosition));
        std::int64_t counter = -1;
        const auto movieBox =
            rewriteMovie(movie, 0, counter, {false, chunkOffsets, false, sizes, finalSpan}).encoded();
        // The rebuilt movie overwrites the reserved free box in place, so it must have exactly the
        // reserved length.
        if (movieBox.size() != reserved) throw WebMFailure::encodingFailed();
        output->overwrite(moviePosition, movieBox);
        output->synchronize();
    }

    // The signature: everything a correct recompression keeps, in comparison form.
    SampleSizes readSizes;
    // The signature uses the input sample sizes, not the transcoded ones, so it describes the
    // source.
    for (const auto& track : tracks) readSizes.push_back(track.sizes);
    platform::crypto::Sha256 metadata;
    for (const auto& box : fileTypeRanges(top)) metadata.update(bytes(box.range));
    // Each rewriteMovie call starts its counter at -1, so counter is reset before every call.
    std::int64_t counter = -1;
    metadata.update(
        rewriteMovie(movie, 0, counter, {false, chunkOffsets, true, readSizes, std::nullopt}).encoded());
    if (fragments) {
        counter = -1;
        metadata.update(
            rewriteMovie(fragments->movie, 0, counter, {true, chunkOffsets, true, readSizes, std::nullopt})
                .encoded());
        for (const auto& fragment : fragments->fragments) {
            cancellation.throwIfStopped();
            metadata.update(fragments->rewriteMovieFragment(fragment, readSizes, nullptr, true).encoded());
        }
        // Only top-level sidx, mfra and styp boxes are added to the metadata hash.
        for (const auto& box : top) {
            if (box.type != "sidx" && box.type != "mfra" && box.type != "styp") continue;
            const auto payload = bytes(box.payload);
            const Atom stored{box.type, {payload.begin(), payload.end()}};
            // Only boxes whose header is exactly eight bytes are accepted, because the index is
            // re-encoded from the type and payload alone; a larger header fails as unsupported.
            if (8 + stored.payload.size() != static_cast<std::uint64_t>(box.range.count())) {
                throw WebMFailure::unsupported("Wide fragment index header");
            }
            metadata.update(fragments
                                ->rewriteSegmentIndex(
                                    stored, static_cast<std::uint64_t>(box.range.lowerBound), nullptr, true)
                                .encoded());
        }
    }
    // colorInfo is read after every video packet has passed through the codec.
    const auto color = codec->colorInfo();
    MP4PacketSignature signature{sha256HexString(metadata.finish()), sha256HexString(passthrough.finish()),
                                 std::vector<std::int32_t>(color.begin(), color.end()),
                                 sha256HexString(hdr.finish())};

    // The sample entry's child boxes begin after the visual sample entry's fixed fields.
    const auto children =
        ISOBaseMedia::parseAtoms(std::span(videoTrack.entry.payload).subspan(visualSampleEntryFields));
    std::optional<std::int64_t> transfer;
    // Transfer comes first from the colour box, then from vpcC when codecKind() is 1, otherwise
    // from the codec's colour info.
    if (const auto* colr = firstColor(children)) transfer = colorTransfer(colr->payload);
    if (codecKind() == 1) {
        const auto& vpcC = ISOBaseMedia::findAtom(children, "vpcC").payload;
        // The vpcC record must be at least 12 bytes, start with 1, and agree with color[0] in the
        // high nibble of byte 6 and in byte 4; otherwise the input is rejected.
        const bool valid = vpcC.size() >= 12 && vpcC[0] == 1 && (vpcC[6] >> 4) == color[0] &&
                           vpcC[4] == (color[0] < 9 ? 0 : 2);
        if (!valid) throw WebMFailure::unsupported("VP9 configuration");
        if (!transfer) transfer = vpcC[8];
    } else if (!transfer) {
        transfer = color[2];
    }

    VideoDescriptor descriptor;
    // Duration in seconds is rounded to whole nanoseconds. Example: 2.5 becomes 2500000000 over
    // 1000000000.
    descriptor.duration = MediaTime(static_cast<std::int64_t>(std::llround(duration * 1e9)), 1'000'000'000);
    descriptor.naturalSize = {static_cast<double>(width), static_cast<double>(height)};
    descriptor.transform = {transform.a, transform.b, transform.c, transform.d, transform.tx, transform.ty};
    descriptor.videoTracks = 1;
    descriptor.audioTracks = static_cast<std::int64_t>(soundTracks(tracks).size());
    descriptor.otherTracks = static_cast<std::int64_t>(otherMediaTracks(tracks).size());
    // Frame rate is the sample count times videoTrack.scale divided by videoTrack.ticks; for
    // example 300 samples, scale 30000 and 300300 ticks give about 29.97.
    descriptor.frameRate =
        static_cast<float>(static_cast<double>(videoTrack.sizes.size()) *
                           static_cast<double>(videoTrack.scale) / static_cast<double>(videoTrack.ticks));
    descriptor.isHighDynamicRange = isHDRTransfer(*transfer);
    descriptor.codec = fourCharCode(codecKind() == 2 ? "av01" : "vp09");
    descriptor.nativeMP4 = std::move(signature);
    return {std::move(descriptor), std::move(finalConfiguration)};
}

// Inspection only: the file is parsed and written with no destination, so just the descriptor and
// its signature come back.
VideoDescriptor MP4PacketDocument::signature(const std::filesystem::path& url) {
    return performWebMInspection(
        [&](platform::TranscodeCancellation& cancellation) { return inspectSnapshot(cancellation, url); });
}

VideoDescriptor MP4PacketDocument::inspectSnapshot(const platform::TranscodeCancellation& cancellation,
                                                   const std::filesystem::path& url) {
    return parse(url, &cancellation)
        .write(std::nullopt, CompressionLevel::light, cancellation, nullptr)
        .descriptor;
}

// performWebMWork supplies the cancellation; recompressSnapshot does the work.
CodecOutput MP4PacketDocument::recompress(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, CompressionLevel level,
                                          FileCompressionProgress::ReporterRef progress) {
    return performWebMWork([&](platform::TranscodeCancellation& cancellation) {
        return recompressSnapshot(cancellation, source, destination, level, progress);
    });
}

CodecOutput MP4PacketDocument::recompressSnapshot(const platform::TranscodeCancellation& cancellation,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& destination,
                                                  CompressionLevel level,
                                                  const FileCompressionProgress::ReporterRef& progress) {
    (void)parse(source, &cancellation).write(destination, level, cancellation, progress);
    // Cancellation is checked between writing, marking and reporting, so a stop takes effect
    // before the next step.
    cancellation.throwIfStopped();
    // The generation marker is written onto the destination only after the file is complete.
    GenerationMarker{GenerationMarker::Kind::video, level}.write(destination);
    cancellation.throwIfStopped();
    // The validating stage is reported as finished; the returned output carries no data.
    if (progress && *progress)
        (*progress)(FileCompressionProgress{FileCompressionProgress::Stage::validating, 1.0});
    return CodecOutput::wrote(std::nullopt, false);
}

}  // namespace zorvane
