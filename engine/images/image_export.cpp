/*
 * Makes a copy of an image in another format. exportImageCopy checks that the item is a plain file
 * of a kind that can go to the target, then runs the route chosen by routeImageExport under a
 * memory permit. Every failure, cancel included, comes back as an outcome.
 */
#include "engine/images/image_export.h"

#include "engine/images/animated_webp_conversion.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/export_source_kind.h"
#include "engine/images/image_io_conversion.h"
#include "engine/images/png/gif_to_apng.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;

}  // namespace

// No kind exports to its own format. A GIF goes only to WebP or APNG, and APNG takes only a GIF;
// for example, gif to jpeg is false and png to webp is true. An unlisted target is false.
bool canExport(ImageSourceKind kind, ExportFormat target) {
    switch (target.value) {
        case ExportFormat::jpeg:
            return kind != ImageSourceKind::jpeg && kind != ImageSourceKind::gif;
        case ExportFormat::png:
            return kind != ImageSourceKind::png && kind != ImageSourceKind::gif;
        case ExportFormat::heic:
            return kind != ImageSourceKind::heic && kind != ImageSourceKind::gif;
        case ExportFormat::webp:
            return kind != ImageSourceKind::webp;
        case ExportFormat::apng:
            return kind == ImageSourceKind::gif;
        default:
            return false;
    }
}

CompressionOutcome routeImageExport(ExportFormat target, const Path& url, ImageSourceKind kind) {
    // A PNG goes to the animated route only when isAnimatedPNGFile says so; a still PNG falls
    // through to convertWithImageIO.
    if (target == ExportFormat::webp && kind == ImageSourceKind::png && isAnimatedPNGFile(url)) {
        return exportAnimatedWebPFromAPNG(url);
    }
    if (target == ExportFormat::webp && kind == ImageSourceKind::gif) return exportAnimatedWebPFromGIF(url);
    if (target == ExportFormat::apng) return convertGIFToAPNG(url);
    return convertWithImageIO(url, kind, target);
}

CompressionOutcome exportImageCopy(const Path& url, ExportFormat target) {
    auto failed = [&](Failure reason) {
        return CompressionOutcome::failedOutcome(url, CompressionError::exportFailed(url, target, reason));
    };
    // Checked before any file is touched, so a cancelled task reads nothing.
    if (platform::isCancelled()) return CompressionOutcome::cancelledOutcome(url);
    try {
        // Only the file itself: never a folder, and never what a link points to.
        const auto status = platform::fs::statNoFollow(url);
        if (!status.isRegular()) return failed(Failure::unsupportedFormat);
        const auto kind = exportSourceKind(url);
        if (!kind || !canExport(*kind, target)) return failed(Failure::unsupportedFormat);
        return ImageMemoryBudget::withPermit(url, target,
                                             [&] { return routeImageExport(target, url, *kind); });
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(url);
    } catch (const Failure& reason) {
        return failed(reason);
    } catch (const ImageMemoryBudget::Failure&) {
        return failed(Failure::tooLarge);
    } catch (const platform::MissingHelper& missing) {
        return CompressionOutcome::failedOutcome(
            url, CompressionError::installationIncomplete(url, missing.path().string()));
    } catch (...) {
        return failed(Failure::unreadable);
    }
}

}  // namespace zorvane
