// Per-file admission: the work task of one file from its first instruction to its settled run.

#include <exception>
#include <memory>
#include <utility>

#include "engine/documents/office_work_gate.h"
#include "engine/documents/pdf_work_gate.h"
#include "engine/files/file_version.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_detail.h"
#include "engine/service/serial_gate.h"
#include "platform/fs/environment.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

constexpr const char* memoryReason =
    "This image needs more memory than can safely be used. The original was kept";

void report(FileCompressionProgress::Stage stage) {
    if (const auto reporter = FileCompressionProgress::currentReporter())
        (*reporter)(FileCompressionProgress{stage, 0});
}

}  // namespace

void CompressionService::processFile(const FileJob& job) {
    FileCompressionProgress::ReporterRef reporter;
    if (job.onProgress) {
        reporter = std::make_shared<const FileCompressionProgress::Reporter>(
            [onProgress = job.onProgress, url = job.url](const FileCompressionProgress& progress) {
                onProgress(url, progress);
            });
    }
    CompressionOutcome outcome = FileRun::current().withValue(job.run, [&] {
        return FileCompressionProgress::reporter().withValue(reporter, [&] { return admitFile(job); });
    });
    // A stop may have settled the run already; then this outcome is dropped.
    job.run->settleUnlessSettled(std::move(outcome));
}

CompressionOutcome CompressionService::admitFile(const FileJob& job) noexcept {
    const Path& url = job.url;
    try {
        // An original that could not go where the user can take it back is never worked on. What
        // keeps the file itself from being replaced (a read-only folder, another user's file, a
        // drive without safe renames) is the truer reason: the replacer names it, and no Trash is
        // looked for on its behalf.
        const FileReplacer& replacer = job.collaborators->replacer;
        if (!job.target && replacer.commits() && job.trashes && !detectReplaceBlocker(url) &&
            !job.trashes->hasTrash(url, *replacer.disposer())) {
            return CompressionOutcome::failedOutcome(
                url, CompressionError::cannotReplace(url, CompressionError::ReplaceBlocker::noTrash));
        }

        auto& environment = platform::fs::environment();
        if (environment.isCloudPlaceholder(url)) {
            report(FileCompressionProgress::Stage::downloading);
            // Reading one byte makes the system fetch the content; it cannot be interrupted.
            try {
                environment.downloadPlaceholder(url);
            } catch (...) {
                return CompressionOutcome::failedOutcome(url, CompressionError::cloudDownloadFailed(url));
            }
            if (platform::isCancelled()) return CompressionOutcome::cancelledOutcome(url);
            report(FileCompressionProgress::Stage::encoding);
        }

        // Gate first, work permit second, in every lane; a placeholder keeps the lane of its name.
        EncodingWorkBudget& budget = *job.collaborators->workBudget;
        const EncodingWorkBudget::Turn turn{job.batch, job.index};
        const auto dispatchUnderPermit = [&] {
            return budget.withPermit(turn, [&] { return dispatchFile(job); });
        };
        switch (job.lane.value) {
            case WorkLane::parallel:
                return dispatchUnderPermit();
            case WorkLane::pdf:
                return PDFWorkGate::withPermit([&] { return dispatchFileWithWorkPermit(job); });
            case WorkLane::office:
                return OfficeWorkGate::withPermit([&] { return dispatchFileWithWorkPermit(job); });
            case WorkLane::video:
                platform::checkCancellation();
                return SerialGate::video().withPermit(dispatchUnderPermit);
            case WorkLane::webm:
                platform::checkCancellation();
                return SerialGate::webm().withPermit(dispatchUnderPermit);
            case WorkLane::audio:
                platform::checkCancellation();
                return SerialGate::audio().withPermit(dispatchUnderPermit);
        }
        return dispatchUnderPermit();
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(url);
    } catch (const ImageMemoryBudget::Failure& failure) {
        const std::string reason =
            failure == ImageMemoryBudget::Failure::imageTooLarge ? memoryReason : failure.what();
        return CompressionOutcome::failedOutcome(url, CompressionError::unreadable(url, reason));
    } catch (const std::exception& error) {
        return CompressionOutcome::failedOutcome(url, CompressionError::unreadable(url, error.what()));
    } catch (...) {
        return CompressionOutcome::failedOutcome(
            url, CompressionError::unreadable(url, "An unknown error occurred"));
    }
}

CompressionOutcome CompressionService::dispatchFileWithWorkPermit(const FileJob& job) {
    const EncodingWorkBudget::Turn turn{job.batch, job.index};
    return job.collaborators->workBudget->withPermit(turn, [&] { return dispatchFile(job); });
}

}  // namespace zorvane
