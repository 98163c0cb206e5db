/*
 * Runs the MP4 export of a Matroska or WebM file. exportToMP4 reserves disk space for the copy.
 * convert runs transcode on the shared queue, tied to a cancellation flag. verifyOutput then
 * reopens the written file and checks it against the ExpectedOutput that transcode promised. The
 * outcome is finally rebuilt to name the subtitle tracks the copy leaves out.
 */
#include <cmath>

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_version.h"
#include "engine/media/asset.h"
#include "engine/video/matroska/matroska_export.h"
#include "engine/video/video_disk_space.h"
#include "engine/vocabulary/media_format.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

using Failure = CompressionError::ExportFailure;

// Every convert call runs its transcode on this one queue.
platform::SerialQueue& MatroskaExport::queue() {
    // Never destroyed: a job may still be queued while the process exits.
    static auto* made = new platform::SerialQueue("com.quendalworks.brimvaler.matroska-export");
    return *made;
}

// Failures are reported as an MP4 export, the only format this export writes.
CompressionOutcome MatroskaExport::failureOutcome(ExportFailure reason, const std::filesystem::path& url) {
    return exportFailedOutcome(url, ExportFormat::mp4, reason);
}

MatroskaExport::ExpectedOutput MatroskaExport::convert(const std::filesystem::path& source,
                                                       const std::filesystem::path& output) {
    // The reporter and the cancellation binding are taken on the calling task, before the job
    // moves to the queue; the binding stays in place until run returns.
    const auto reporter = FileCompressionProgress::currentReporter();
    auto cancellation = std::make_shared<platform::TranscodeCancellation>();
    const platform::TranscodeCancellation::TaskBinding binding(cancellation);
    return queue().run([&] {
        // Checked first, so a job stopped while waiting on the queue does no work.
        cancellation->throwIfStopped();
        return transcode(source, output, *cancellation, reporter);
    });
}

// Checks run in order: the detected format, a video track whose rounded natural size matches
// (1919.6 rounds to 1920), the audio and subtitle track counts, a finite positive duration, and a
// first frame that decodes.
void MatroskaExport::verifyOutput(const std::filesystem::path& output, const ExpectedOutput& expected) {
    const auto format = MediaFormat::detect(output);
    if (!format || format->videoFormat() != VideoFormat::mp4) throw Failure(Failure::cannotConvert);
    const auto asset = media::Asset::open(output);
    const auto videos = asset.tracks("vide");
    if (videos.empty()) throw Failure(Failure::cannotConvert);
    const auto size = videos.front()->naturalSize;
    if (std::round(size.width) != static_cast<double>(expected.width) ||
        std::round(size.height) != static_cast<double>(expected.height)) {
        throw Failure(Failure::cannotConvert);
    }
    if (static_cast<std::int64_t>(asset.tracks("soun").size()) != expected.audioTrackCount ||
        static_cast<std::int64_t>(asset.tracks("sbtl").size()) != expected.subtitleTrackCount)
        throw Failure(Failure::cannotConvert);
    const double seconds = asset.duration().seconds();
    if (!std::isfinite(seconds) || !(seconds > 0)) throw Failure(Failure::cannotConvert);
    (void)media::decodeFirstFrame(asset, platform::media::PixelFormat::yuv420Planar8);
}

CompressionOutcome MatroskaExport::exportToMP4(const std::filesystem::path& source) {
    return exportToMP4(source, *VideoDiskSpace::shared());
}

CompressionOutcome MatroskaExport::exportToMP4(const std::filesystem::path& source, VideoDiskSpace& book) {
    return exportOutcome(source, ExportFormat::mp4, [&] {
        platform::checkCancellation();
        const auto version = FileVersion::capture(source);
        std::vector<SubtitleTrackLeftOut> leftOut;
        auto outcome = writeConvertedCopy(
            source, version, "export.mp4", "mp4", [&](const std::filesystem::path& output) {
                // The input's private snapshot stands beside the output until the copy is written.
                return book.withReservation(source, output, 1, [&] {
                    const auto expected = convert(source, output);
                    FileCompressionProgress::reportToCurrent(FileCompressionProgress::Stage::validating, 1.0);
                    verifyOutput(output, expected);
                    // Copied out of the reservation lambda so the outcome can be rebuilt after
                    // writeConvertedCopy returns.
                    leftOut = expected.subtitlesLeftOut;
                    return convertedCopySize(output);
                });
            });
        // The row names the subtitle tracks the copy does not carry.
        outcome.result = CompressionOutcome::Result::converted(
            outcome.result.destination(), outcome.result.bytes(), false, std::move(leftOut));
        return outcome;
    });
}

}  // namespace zorvane
