#pragma once

// The native road of WebM files: an indexed, read-only view of a WebM that the native path can
// rewrite without loss (one Segment, one VP8, VP9 or AV1 video track, no lacing, no encryption),
// the recompression of its video packet by packet, and the descriptor with its validation signature
// by which a recompression is proved.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_level.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

class VideoInputSnapshot;

struct WebMDocument {
    struct Track {
        std::uint64_t number = 0;
        std::uint64_t kind = 0;  // 1 video, 2 audio
        std::string codecID;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        bool alpha = false;
        std::uint64_t defaultDuration = 0;  // nanoseconds; 0 when absent
        std::int32_t av1Level = 31;
        std::optional<std::vector<std::uint8_t>> av1Header;  // AV1 video: the configuration OBUs
        std::uint64_t depth = 0;
        std::uint64_t transfer = 0;
        std::uint64_t primaries = 0;
        std::uint64_t matrix = 0;
        std::optional<std::string> language;
        bool enabled = true;
    };

    struct Block {
        EBML::Element element;  // the SimpleBlock or BlockGroup
        EBML::Element body;     // the SimpleBlock itself or the group's Block
        std::optional<std::vector<EBML::Element>> group;
        std::uint64_t number = 0;
        std::int64_t time = 0;  // in timecode units
        EBML::Range header;     // track number, relative time and flags
        EBML::Range packet;
        // The container's word (SimpleBlock flag, or a BlockGroup without ReferenceBlock), unless
        // the video frame's own header says it is no key frame.
        bool key = false;
        std::vector<EBML::Range> alphaPackets;
    };

    struct Cluster {
        std::vector<EBML::Element> children;
        std::uint64_t timecode = 0;
    };

    // A frame interval in seconds.
    struct Fraction {
        std::int32_t numerator = 0;
        std::int32_t denominator = 1;
    };

    std::shared_ptr<const VideoInputSnapshot> snapshot;  // keeps data alive; none for the byte form
    std::span<const std::uint8_t> data;
    EBML::Element header;
    EBML::Element segment;
    std::vector<EBML::Element> top;
    std::vector<Track> tracks;
    Track video;
    std::uint64_t scale = 1'000'000;
    std::optional<double> declaredDuration;  // seconds

    // Reads a private copy of the file. Throws WebMFailure and the snapshot's errors.
    static WebMDocument parse(const std::filesystem::path& url);
    // The same over bytes the caller keeps alive as long as the document.
    static WebMDocument parse(std::span<const std::uint8_t> data,
                              std::shared_ptr<const VideoInputSnapshot> snapshot = nullptr);

    Cluster readCluster(const EBML::Element& cluster) const;
    // None when the element is neither a SimpleBlock nor a BlockGroup.
    std::optional<Block> readBlock(const EBML::Element& element, std::uint64_t clusterTimecode) const;
    Block firstVideoBlock() const;
    // Whether a video packet's own header leaves it a key frame: false only when it says otherwise.
    bool frameHeaderSaysKey(std::span<const std::uint8_t> packet) const;
    Fraction frameInterval() const;

    std::span<const std::uint8_t> bytes(const EBML::Range& range) const {
        return data.subspan(static_cast<std::size_t>(range.lowerBound),
                            static_cast<std::size_t>(range.count()));
    }

    // Re-encodes the video of source into destination at the level and stamps it. Throws
    // WebMFailure (refusals as unsupported with a reason), file errors and Cancelled.
    static CodecOutput recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  FileCompressionProgress::ReporterRef progress);
    static CodecOutput recompressSnapshot(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, CompressionLevel level,
                                          const FileCompressionProgress::ReporterRef& progress,
                                          const platform::TranscodeCancellation& cancellation);
    void write(const std::filesystem::path& destination, CompressionLevel level,
               const platform::TranscodeCancellation& cancellation,
               const FileCompressionProgress::ReporterRef& progress) const;
    // The bytes that stand for a top-level element in the output, or in the signature's form.
    std::vector<std::uint8_t> rewriteTracks(const EBML::Element& element,
                                            const std::optional<std::array<std::uint8_t, 4>>& newHeader,
                                            bool signatureForm) const;

    // The file's whole descriptor, its signature included. Throws as recompress does.
    static VideoDescriptor signature(const std::filesystem::path& url);
    static VideoDescriptor inspectSnapshot(const std::filesystem::path& url,
                                           const platform::TranscodeCancellation& cancellation);
    VideoDescriptor computeSignature(const platform::TranscodeCancellation& cancellation) const;
};

}  // namespace zorvane
