/*
 * Converts one file to an MP4 copy by what its bytes say, not by its extension. convertToMP4
 * checks cancellation and the path, then route accepts only a regular file. A GIF is decoded under
 * the image memory budget and re-encoded. WebM or Matroska goes to the Matroska exporter.
 * QuickTime or M4V is remuxed. The GIF and remux paths write a scratch candidate under a
 * disk-space reservation, report the validating stage and then prove the candidate, so a throw at
 * any of these steps leaves that path with no finished copy.
 */
#include "engine/video/export/video_export.h"

#include <optional>

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_version.h"
#include "engine/formats/images/gif_error.h"
#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video/video_format.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/video/matroska/matroska_export.h"
#include "engine/video/video_disk_space.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/image_format.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;

// Builds the failure outcome through the Matroska exporter's builder and returns it rather than
// throwing, so route can end early with a plain return.
CompressionOutcome failureOutcome(Failure reason, const Path& url) {
    return MatroskaExport::failureOutcome(reason, url);
}

bool startsAsGIF(const Path& url) {
    try {
        // Only a 16-byte prefix is read. Cancellation is rethrown so that a stopped task never
        // falls through to the other format checks.
        const auto bytes = platform::fs::readPrefix(url, 16);
        return ImageFormat::detect(bytes) == ImageFormat::gif;
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        // An unreadable file is no GIF; the next reads report why it is unreadable.
        return false;
    }
}

// Maps decoder errors onto export failures: an unsupported GIF case becomes unsupportedVariant,
// and any other GIF error or unknown exception becomes unreadable. Cancellation, memory-budget
// failures and bad_alloc pass through unchanged, and convertToMP4 later turns the budget failure
// into unsupportedVariant.
GIFRaster decodeGIF(const Path& url) {
    try {
        return GIFRaster::decode(url);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const GIFError& error) {
        throw Failure(error.kind() == GIFError::Case::unsupported ? Failure::unsupportedVariant
                                                                  : Failure::unreadable);
    } catch (const ImageMemoryBudget::Failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw Failure(Failure::unreadable);
    }
}

// The reservation around the writing and its proof, inside the conversion's scratch folder.
template <class Write>
CompressionOutcome convertThroughScratch(const Path& source, const FileVersion& version, Write&& write) {
    // The lambda's return value is the candidate's size, read only after write returns. A write
    // that throws never reaches the size read.
    return writeConvertedCopy(source, version, "export.mp4", "mp4", [&](const Path& candidate) {
        return VideoDiskSpace::shared()->withReservation(source, candidate, 0, [&] {
            write(candidate);
            return convertedCopySize(candidate);
        });
    });
}

void reportValidating() {
    FileCompressionProgress::reportToCurrent(FileCompressionProgress::Stage::validating, 1.0);
}

CompressionOutcome convertGIF(const Path& url) {
    // Checked before the version is captured and the GIF is decoded, so a stopped task does no
    // decoding work.
    platform::checkCancellation();
    const auto version = FileVersion::capture(url);
    // The decoded frames count against the image memory budget like any other image work.
    return ImageMemoryBudget::withPermit(url, ExportFormat::mp4, [&] {
        auto raster = decodeGIF(url);
        // The canvas size is copied out here because the raster is moved into the writer below,
        // and checkGIFOutput still needs the size afterwards.
        const int width = raster.width, height = raster.height;
        return convertThroughScratch(url, version, [&](const Path& candidate) {
            VideoExport::writeGIFToMP4(std::move(raster), candidate);
            // The validating stage is reported only after writing returned, just before the output
            // is proven.
            reportValidating();
            VideoExport::checkGIFOutput(candidate, width, height);
        });
    });
}

CompressionOutcome remuxToMP4(const Path& url) {
    const auto version = FileVersion::capture(url);
    return convertThroughScratch(url, version, [&](const Path& candidate) {
        VideoExport::remux(url, candidate);
        reportValidating();
        VideoExport::verifyRemux(url, candidate);
    });
}

CompressionOutcome route(const Path& url) {
    // Only the file itself: never a folder, a device, or what a link points to.
    if (!platform::fs::statNoFollow(url).isRegular()) return failureOutcome(Failure::unsupportedFormat, url);
    // Order matters: the GIF signature comes first, then the EBML DocType for WebM or Matroska,
    // and only then the container sniff. Any kind other than mov or m4v, including an MP4 source,
    // is unsupportedFormat.
    if (startsAsGIF(url)) return convertGIF(url);
    if (VideoExport::readDocumentType(url)) return MatroskaExport::exportToMP4(url);
    const auto kind = VideoFormat::detect(platform::fs::readPrefix(url, 1024));
    if (kind != VideoFormat::mov && kind != VideoFormat::m4v)
        return failureOutcome(Failure::unsupportedFormat, url);
    return remuxToMP4(url);
}

}  // namespace

CompressionOutcome VideoExport::convertToMP4(const Path& url) {
    // An already-cancelled task gets the cancelled outcome without the file being touched. An
    // empty or relative path is rejected before any read.
    if (platform::isCancelled()) return CompressionOutcome::cancelledOutcome(url);
    if (url.empty() || !url.is_absolute()) return failureOutcome(Failure::unsupportedFormat, url);
    return exportOutcome(url, ExportFormat::mp4, [&] {
        try {
            return route(url);
        } catch (const ImageMemoryBudget::Failure&) {
            // A GIF that could never fit in memory, as the decoder refuses one over its ceiling.
            throw Failure(Failure::unsupportedVariant);
        }
    });
}

bool VideoExport::readDocumentType(const Path& url) {
    // Only the first 1024 bytes are searched for the DocType, and the match is exact, so any other
    // DocType string returns false.
    const auto type = EBML::documentType(platform::fs::readPrefix(url, 1024));
    return type == "webm" || type == "matroska";
}

std::int64_t VideoExport::exportedSize(const Path& candidate) {
    return convertedCopySize(candidate);
}

void VideoExport::finishCopy(media::Writer& writer, const platform::TranscodeCancellation& cancellation) {
    // finishWriting runs before the stop check, so a stop that arrives while finishing still
    // reports Cancelled even when the writer completed.
    const bool finished = writer.finishWriting();
    cancellation.throwIfStopped();
    if (!finished || writer.status() != media::Writer::Status::completed) throw Failure(Failure::cannotConvert);
}

platform::SerialQueue& VideoExport::queue() {
    // Created on first use and never deleted, so every caller in the process shares one serial
    // queue that is not destroyed during static teardown.
    static auto* made = new platform::SerialQueue("com.quendalworks.brimvaler.video-export");
    return *made;
}

}  // namespace zorvane
