#pragma once

// The MP4 files whose video the native codecs recompress packet by packet: those with VP9 or AV1
// video. The document is an index over a private copy of the file: every track's samples, chunks
// and timing, progressive or fragmented, with everything the writer could not reproduce exactly
// refused as a WebMFailure.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/video-containers/mp4_fragments.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_level.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

class NativeWebMCodec;
class VideoInputSnapshot;

struct MP4PacketDocument {
    using BoxRange = zorvane::BoxRange;

    struct Chunk {
        std::int64_t track = 0;
        std::int64_t first = 0;  // the track's index of its first sample
        std::int64_t count = 0;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;  // of its samples together
        bool operator==(const Chunk&) const = default;
    };

    struct Track {
        std::string type;  // the handler: "vide", "soun", ...
        ISOBaseMedia::Atom entry;
        std::vector<std::uint32_t> sizes;
        std::vector<Chunk> chunks;
        // The sync samples' indices, ascending; none when every sample is one.
        std::optional<std::vector<std::uint64_t>> keys;
        std::uint32_t scale = 1;
        std::uint64_t ticks = 0;

        bool isKey(std::uint64_t sample) const;
        // How many samples after sample the next sync sample comes; 0 when none does.
        std::uint64_t nextKeyAfter(std::uint64_t sample) const;
    };

    struct Transform {
        double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
        bool operator==(const Transform&) const = default;
    };

    static constexpr std::uint64_t maximumSamples = 5'000'000;
    static constexpr std::uint64_t maximumChunks = 5'000'000;
    static constexpr std::uint64_t maximumSampleSize = 67'108'864;

    std::optional<MP4Fragments> fragments;
    std::shared_ptr<const VideoInputSnapshot> snapshot;  // keeps data alive; none for the byte form
    std::span<const std::uint8_t> data;
    ISOBaseMedia::Atom movie;
    std::vector<BoxRange> top;
    std::vector<Track> tracks;
    std::int64_t video = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double duration = 0;  // seconds
    Transform transform;

    // Reads a private copy of the file. Throws WebMFailure, ISOBaseMedia::Failure, Cancelled from
    // the fragment walk and the snapshot's errors.
    static MP4PacketDocument parse(const std::filesystem::path& url,
                                   const platform::TranscodeCancellation* cancellation);
    // The same over bytes the caller keeps alive as long as the document.
    static MP4PacketDocument parse(std::span<const std::uint8_t> data,
                                   std::shared_ptr<const VideoInputSnapshot> snapshot,
                                   const platform::TranscodeCancellation* cancellation);

    // Every top-level box of the file in order; a type outside the accepted nine is refused.
    static std::vector<BoxRange> topLevelBoxes(std::span<const std::uint8_t> data);
    // The bytes of a range of data; a range outside it is WebMFailure::malformed.
    static std::span<const std::uint8_t> bytes(std::span<const std::uint8_t> data, std::uint64_t offset,
                                               std::uint64_t length);
    std::span<const std::uint8_t> bytes(const EBML::Range& range) const;

    // Box types whose meaning hangs on byte positions, which a re-encode moves.
    static const std::set<std::string, std::less<>>& positionalBoxTypes();
    // Refuses positional boxes anywhere along the movie's container paths, meta boxes of another
    // version and nesting deeper than 15 below the movie.
    static void checkMetadataBoxes(std::string_view type, std::span<const std::uint8_t> payload, int depth);
    // The whole av1C payload of an av01 video entry; none for vp09.
    std::optional<std::vector<std::uint8_t>> readAV1Configuration() const;
    // numerator / denominator: the video track's average sample duration in its timescale.
    std::pair<std::int32_t, std::int32_t> timeBase() const;
    std::unique_ptr<NativeWebMCodec> makeCodec(bool encode, CompressionLevel level) const;
    // 2 for AV1, 1 for VP9.
    std::int32_t codecKind() const;
    // Four zero bytes, then the accepted metadata OBUs of the record's configuration OBUs.
    static std::vector<std::uint8_t> provisionalAV1Configuration(std::span<const std::uint8_t> av1C);
    static std::optional<std::uint16_t> colorTransfer(std::span<const std::uint8_t> colr);
    // Closes the handle when there is one; a failure to close is of no interest.
    static void closeOutput(std::FILE* handle);
    static const ISOBaseMedia::Atom* firstColor(const std::vector<ISOBaseMedia::Atom>& children);
    // Appends the whole bytes of the boxes, in order.
    void appendBoxes(const std::vector<BoxRange>& boxes, std::vector<std::uint8_t>& buffer) const;

    static std::vector<BoxRange> movieRanges(const std::vector<BoxRange>& ranges);
    static std::vector<BoxRange> fileTypeRanges(const std::vector<BoxRange>& ranges);
    static std::vector<Track> soundTracks(const std::vector<Track>& tracks);
    static std::vector<Track> otherMediaTracks(const std::vector<Track>& tracks);

    // True only for an MP4 (never a QuickTime movie or M4V) in whose movie some track has a vp09 or
    // av01 sample entry, whatever the track's kind. Throws the detection error, ISOBaseMedia::Failure
    // and WebMFailure::malformed for a movie that does not read: a broken file is not "no".
    static bool hasVP9OrAV1Video(const std::filesystem::path& url);

    using SampleSizes = std::vector<std::vector<std::uint32_t>>;
    using ChunkOffsets = std::vector<std::vector<std::uint64_t>>;

    // What rewriteMovie puts in place of the tables that depend on the output.
    struct MovieRewriting {
        bool keepSampleTables = false;  // every stco, co64 and stsz as stored
        const ChunkOffsets& chunkOffsets;
        bool normalized = false;  // the comparison form: no offsets, no video sizes, av1C cleared
        const SampleSizes& sampleSizes;
        std::optional<std::span<const std::uint8_t>> av1Configuration;
    };

    // box rebuilt for the output, or in comparison form. depth is 0 and trackIndex -1 for the movie.
    // Throws WebMFailure (malformed, resourceLimit, "Positional MP4 extension", the AV1 metadata
    // refusals) and ISOBaseMedia::Failure.
    ISOBaseMedia::Atom rewriteMovie(const ISOBaseMedia::Atom& box, int depth, std::int64_t& trackIndex,
                                    const MovieRewriting& rewriting) const;

    // The writer's codec. The document's own native codec unless the caller gives another: the
    // benchmarks give a copying one to measure what the container work costs alone.
    class PacketCodec {
    public:
        virtual ~PacketCodec() = default;
        // The re-encoded packet when encoding, empty otherwise; for a key frame, nextKeyFrame is how
        // many packets later the next one comes (0: none does).
        virtual std::vector<std::uint8_t> transcode(std::span<const std::uint8_t> packet, bool keyFrame,
                                                    std::uint64_t nextKeyFrame) = 0;
        virtual std::array<std::uint8_t, 4> av1ConfigurationHeader() = 0;
        virtual std::array<std::int32_t, 6> colorInfo() const = 0;
    };

    struct Written {
        VideoDescriptor descriptor;
        std::optional<std::vector<std::uint8_t>> av1Configuration;  // as written into the output
    };

    // The one pass over the media: with a destination every video packet is re-encoded into it and
    // everything else copied; without one the packets are only decoded. Either way the result carries
    // the input's descriptor and signature. Throws WebMFailure, ISOBaseMedia::Failure, the output's
    // std::system_error and Cancelled.
    Written write(const std::optional<std::filesystem::path>& destination, CompressionLevel level,
                  const platform::TranscodeCancellation& cancellation,
                  const FileCompressionProgress::ReporterRef& progress, PacketCodec* codec = nullptr) const;

    // Re-encodes the VP9 or AV1 video of source into destination at the level and stamps it. Throws
    // WebMFailure (refusals as unsupported with a reason), file errors and Cancelled.
    static CodecOutput recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  FileCompressionProgress::ReporterRef progress);
    // The file's whole descriptor, its signature included. Throws as recompress does.
    static VideoDescriptor signature(const std::filesystem::path& url);

    // The bodies the two entry points run on the native work queue.
    static VideoDescriptor inspectSnapshot(const platform::TranscodeCancellation& cancellation,
                                           const std::filesystem::path& url);
    static CodecOutput recompressSnapshot(const platform::TranscodeCancellation& cancellation,
                                          const std::filesystem::path& source,
                                          const std::filesystem::path& destination, CompressionLevel level,
                                          const FileCompressionProgress::ReporterRef& progress);
};

}  // namespace zorvane
