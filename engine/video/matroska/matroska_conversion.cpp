#include <cmath>
#include <optional>
#include <system_error>

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"
#include "engine/media/asset.h"
#include "engine/video/matroska/matroska_export.h"
#include "engine/video/video_disk_space.h"
#include "engine/vocabulary/media_format.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Failure = CompressionError::ExportFailure;

std::int64_t writtenSize(const std::filesystem::path& output) {
    std::error_code error;
    const auto size = std::filesystem::file_size(output, error);
    if (error || size == 0 || size > static_cast<std::uintmax_t>(INT64_MAX))
        throw Failure(Failure::cannotConvert);
    return static_cast<std::int64_t>(size);
}

}  // namespace

platform::SerialQueue& MatroskaExport::queue() {
    // Never destroyed: a job may still be queued while the process exits.
    static auto* made = new platform::SerialQueue("com.quendalworks.brimvaler.matroska-export");
    return *made;
}

CompressionOutcome MatroskaExport::failureOutcome(ExportFailure reason, const std::filesystem::path& url) {
    return CompressionOutcome::failedOutcome(url,
                                             CompressionError::exportFailed(url, ExportFormat::mp4, reason));
}

MatroskaExport::ExpectedOutput MatroskaExport::convert(const std::filesystem::path& source,
                                                       const std::filesystem::path& output) {
    const auto reporter = FileCompressionProgress::currentReporter();
    auto cancellation = std::make_shared<platform::TranscodeCancellation>();
    const platform::TranscodeCancellation::TaskBinding binding(cancellation);
    return queue().run([&] {
        cancellation->throwIfStopped();
        return transcode(source, output, *cancellation, reporter);
    });
}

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
    if (static_cast<std::int64_t>(asset.tracks("soun").size()) != expected.audioTrackCount)
        throw Failure(Failure::cannotConvert);
    const double seconds = asset.duration().seconds();
    if (!std::isfinite(seconds) || !(seconds > 0)) throw Failure(Failure::cannotConvert);
    (void)media::decodeFirstFrame(asset, platform::media::PixelFormat::yuv420Planar8);
}

CompressionOutcome MatroskaExport::exportToMP4(const std::filesystem::path& source) {
    return exportToMP4(source, *VideoDiskSpace::shared());
}

CompressionOutcome MatroskaExport::exportToMP4(const std::filesystem::path& source, VideoDiskSpace& book) {
    try {
        platform::checkCancellation();
        const auto version = FileVersion::capture(source);
        std::optional<ScratchDirectory> scratch;
        try {
            scratch.emplace(source, ScratchDirectory::Use::compression);
        } catch (const platform::Cancelled&) {
            throw;
        } catch (const std::exception&) {
            throw Failure(Failure::cannotSave);
        }
        const auto output = scratch->url() / "export.mp4";
        // The input's private snapshot stands beside the output until the copy is written.
        const auto bytes = book.withReservation(source, output, 1, [&] {
            const auto expected = convert(source, output);
            if (const auto reporter = FileCompressionProgress::currentReporter(); reporter && *reporter) {
                (*reporter)(FileCompressionProgress{FileCompressionProgress::Stage::validating, 1.0});
            }
            verifyOutput(output, expected);
            return writtenSize(output);
        });
        const auto placed = commitConvertedCopy(*scratch, output, source, version, "mp4");
        return CompressionOutcome::withResult(source, CompressionOutcome::Result::converted(placed, bytes));
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(source);
    } catch (const Failure& reason) {
        return failureOutcome(reason, source);
    } catch (const CompressionError& error) {
        return failureOutcome(error.kind() == CompressionError::Case::insufficientDiskSpace
                                  ? Failure::insufficientDiskSpace
                                  : Failure::unreadable,
                              source);
    } catch (...) {
        return failureOutcome(Failure::unreadable, source);
    }
}

}  // namespace zorvane
