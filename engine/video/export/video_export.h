#pragma once

// Converting a QuickTime movie, an M4V file or an animated GIF into an MP4 copy beside the original:
// the routing by content, the remux that copies what MP4 carries and re-encodes the rest, the GIF
// writer, the proofs of each output and the commit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/media_time.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/media/asset.h"
#include "engine/media/reader.h"
#include "engine/media/writer.h"
#include "engine/vocabulary/compression_outcome.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

struct VideoExport {
    VideoExport() = delete;

    // Writes the MP4 copy of url and returns the file's outcome: converted, a failure with an
    // export failure reason, or cancelled. Never throws.
    static CompressionOutcome convertToMP4(const std::filesystem::path& url);

    // Whether the file's EBML DocType is exactly "webm" or "matroska". Throws the file's open and
    // read errors.
    static bool readDocumentType(const std::filesystem::path& url);
    // The candidate's size in bytes; ExportFailure cannotConvert when it is unreadable or 0.
    static std::int64_t exportedSize(const std::filesystem::path& candidate);

    // "com.quendalworks.brimvaler.video-export": every remux and GIF job of the process runs there,
    // one at a time.
    static platform::SerialQueue& queue();
    // Runs body on the queue while the calling task waits; a stop of the task sets cancellation's
    // flag, which the body reads. Rethrows what body throws; Cancelled when the task stops before
    // the body starts.
    template <class F>
    static void performBlockingWork(const std::shared_ptr<platform::TranscodeCancellation>& cancellation,
                                    F&& body) {
        const platform::TranscodeCancellation::TaskBinding binding(cancellation);
        queue().run([&] {
            cancellation->throwIfStopped();
            body();
        });
    }

    // Ends the writing of a copy: a stop wins over a writer that completed, and a writer that did
    // not complete is ExportFailure cannotConvert.
    static void finishCopy(media::Writer& writer, const platform::TranscodeCancellation& cancellation);

    using Pair = std::pair<media::TrackOutput*, std::shared_ptr<media::WriterInput>>;

    // The blocking sample copy of a remux: one sample per ready pair and sweep, so the tracks
    // interleave, until every output is drained.
    struct RemuxWork {
        media::Reader* reader = nullptr;
        media::Writer* writer = nullptr;
        std::vector<Pair> pairs;
        MediaTime duration;
        std::shared_ptr<platform::TranscodeCancellation> cancellation;
        FileCompressionProgress::ReporterRef report;

        // Throws Cancelled or ExportFailure cannotConvert; reading and writing are cancelled on
        // every failure inside the loop.
        void run() const;
    };

    // Writes source (a movie the media layer reads) to destination as MP4: tracks MP4 carries are
    // copied, other video is re-encoded as H.264 and other audio as AAC; metadata, languages,
    // flags, groups and associations carried over. Throws an ExportFailure, the media layer's
    // errors and Cancelled.
    static void remux(const std::filesystem::path& source, const std::filesystem::path& destination);
    // Whether the track may be copied into MP4 as stored.
    static bool canPassThrough(const media::Track& track, const media::FormatDescription& description);
    // The H.264 bit rate of a re-encoded video track: 0.12 bit per pixel and frame, at least 500,000.
    static std::int64_t remuxVideoBitRate(std::int64_t width, std::int64_t height, double frameRate);

    // Proves that output is an MP4 remux of source: container, track kinds in order, duration
    // within 0.1 s, first video track geometry, a decodable first frame. Throws ExportFailure
    // cannotConvert for a mismatch, the media layer's and the file's errors otherwise.
    static void verifyRemux(const std::filesystem::path& source, const std::filesystem::path& output);
    // Whether a remux's duration agrees with its source's: both finite, the output's above 0, at
    // most 0.1 s apart.
    static bool remuxDurationsAgree(double source, double output);

    // GIF timing: ticks of 1/600 s; a delay of 0 counts as 10 centiseconds.
    // The largest picture side the H.264 encoder takes.
    static constexpr std::int64_t largestEncodedSide = 16384;

    static constexpr std::int32_t gifTimeScale = 600;
    static std::int64_t gifFrameTicks(int delayCentiseconds);
    struct GIFRates {
        double frameRate = 0;
        std::int64_t bitRate = 0;
    };
    // The expected frame rate (1 to 60) and the H.264 bit rate (0.14 bit per pixel and frame, at
    // least 300,000) of frames with these delays on a width × height canvas.
    static GIFRates gifRates(int width, int height, const std::vector<int>& delays);

    // The blocking frame loop of the GIF writer.
    struct GIFMP4Work {
        media::Writer* writer = nullptr;
        std::shared_ptr<media::WriterInput> input;
        GIFRaster raster;
        std::shared_ptr<platform::TranscodeCancellation> cancellation;
        FileCompressionProgress::ReporterRef report;

        // Throws Cancelled or ExportFailure cannotConvert; writing is cancelled on every failure.
        void run();
    };

    // Writes the raster as an MP4 with one H.264 track, each frame shown for its delay. The raster
    // is taken, not copied. Throws ExportFailure cannotConvert or unsupportedVariant, Cancelled.
    static void writeGIFToMP4(GIFRaster raster, const std::filesystem::path& destination);
    // Proves that output is an MP4 of the size with a positive duration and a decodable first
    // frame. Throws ExportFailure cannotConvert for a mismatch, the media layer's and the file's
    // errors otherwise.
    static void checkGIFOutput(const std::filesystem::path& output, int width, int height);

    // One GIF frame row (RGBA) as BGRA with opaque alpha: colours scaled by their alpha, rounded
    // down, so transparent pixels turn black.
    static void gifRowToBGRA(const std::uint8_t* rgba, std::uint8_t* bgra, int width);
};

}  // namespace zorvane
