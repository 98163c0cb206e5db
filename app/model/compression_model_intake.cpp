// The window model's intake: files handed to it are collected in the background, then queued,
// listed to await a target, or held back until the user answers; and the file manager's export
// entry, which queues its files as they are.

#include <QPointer>

#include <set>
#include <string>
#include <unordered_set>

#include "app/model/compression_model.h"
#include "app/model/gui_thread.h"
#include "engine/files/file_collector.h"
#include "platform/runtime/task_context.h"

namespace brimvaler {

namespace {

// A held-back drop is asked about when its folders hold more placeholders, placeholder bytes or
// files than these.
constexpr std::size_t mostPlaceholdersUnasked = 20;
constexpr std::int64_t mostPlaceholderBytesUnasked = 1'000'000'000;
constexpr std::size_t mostFolderFilesUnasked = 200;

// The extension as written, without its dot; none when the name has none.
std::optional<std::string> writtenExtension(const std::filesystem::path& url) {
    const std::string extension = url.filename().extension().string();
    if (extension.size() < 2) return std::nullopt;
    return extension.substr(1);
}

}  // namespace

void CompressionModel::addFilesToCompress(const std::vector<Path>& urls) {
    startIntake(urls, AppMode::compress);
}

void CompressionModel::addFilesToConvert(const std::vector<Path>& urls) {
    startIntake(urls, AppMode::convert);
}

CompressionModel::ConversionScan CompressionModel::scanForConversion(const std::vector<Path>& urls) {
    ConversionScan scan;
    scan.contents = zorvane::FileCollector::collect(urls, zorvane::FileCollector::Mode::convert);
    for (const Path& file : scan.contents.files) {
        if (platform::isCancelled()) break;
        scan.targets[file] = zorvane::ExportFormat::choices(file);
    }
    return scan;
}

void CompressionModel::setFoundNothing(AppMode mode, bool foundNothing) {
    foundNothingByMode_[mode] = foundNothing;
    emit foundNothingByModeChanged();
}

void CompressionModel::startIntake(const std::vector<Path>& urls, AppMode mode) {
    setFoundNothing(mode, false);
    const QUuid scanID = QUuid::createUuid();

    // The collection gets what it needs by value and touches no field of the model; its result
    // comes back to the GUI thread, where a model that is gone drops it.
    std::function<ConversionScan()> collection;
    if (mode == AppMode::compress) {
        collection = [collect = collect_, urls] {
            return ConversionScan{collect ? collect(urls) : zorvane::DropContents{}, {}};
        };
    } else {
        collection = [scan = neighbours_.scanForConversion, urls] { return scan(urls); };
    }
    auto task = std::make_shared<platform::Task>(
        platform::Task::unstructured([collection = std::move(collection), model = QPointer(this), scanID] {
            ConversionScan scan;
            try {
                scan = collection();
            } catch (...) {
                // A collection never fails; one that did anyway ends its intake with nothing found.
                scan = {};
            }
            postToGuiThread([model, scanID, scan = std::move(scan)]() mutable {
                if (model) model->finishScan(scanID, std::move(scan));
            });
        }));
    changeBookkeeping(scans_, [&](auto& scans) { scans.emplace(scanID, ScanEntry{mode, std::move(task)}); });
    refreshScanFlags();
}

void CompressionModel::finishScan(const QUuid& scanID, ConversionScan scan) {
    const auto entry = scans_.find(scanID);
    // No entry: the intake was stopped.
    if (entry == scans_.end()) return;
    const ScanEntry scanned = entry->second;
    changeBookkeeping(scans_, [&](auto& scans) { scans.erase(scanID); });
    refreshScanFlags();
    if (scanned.task && scanned.task->isCancelled()) return;
    admitDrop(scan.contents, scanned.mode, std::move(scan.targets));
}

void CompressionModel::admitDrop(const zorvane::DropContents& contents, AppMode mode,
                                 ConversionTargets targets) {
    const bool expandedFolder = contents.expandedFolders > 0;
    if (contents.files.empty()) {
        setFoundNothing(mode, expandedFolder);
        return;
    }

    if (!contents.cloudFiles.empty()) {
        const std::size_t placeholders = contents.cloudFiles.size();
        const bool manyInFolders = expandedFolder && (placeholders > mostPlaceholdersUnasked ||
                                                      contents.cloudBytes > mostPlaceholderBytesUnasked);
        const Path& first = contents.cloudFiles.front();
        const std::optional<std::int64_t> capacity =
            neighbours_.volumeInfo->availableCapacityForImportantUsage(first.parent_path());
        const bool shortOfSpace = capacity && *capacity < contents.cloudBytes;
        if (shortOfSpace || manyInFolders) {
            PendingDrop drop;
            drop.id = QUuid::createUuid();
            drop.mode = mode;
            drop.files = contents.files;
            drop.cloudFiles = contents.cloudFiles;
            drop.cloudBytes = contents.cloudBytes;
            drop.inICloud = neighbours_.volumeInfo->isUbiquitousItem(first).value_or(false);
            if (shortOfSpace) drop.freeBytes = capacity;
            holdBack(std::move(drop), std::move(targets));
            return;
        }
    }

    if (expandedFolder && contents.files.size() > mostFolderFilesUnasked) {
        PendingDrop drop;
        drop.id = QUuid::createUuid();
        drop.mode = mode;
        drop.files = contents.files;
        drop.inICloud = true;
        holdBack(std::move(drop), std::move(targets));
        return;
    }

    if (mode == AppMode::compress) {
        enqueue(contents.files, std::nullopt, false);
    } else {
        addAwaitingRows(contents.files, targets);
    }
}

void CompressionModel::holdBack(PendingDrop drop, ConversionTargets targets) {
    setPendingTargets(std::move(targets));
    setPendingDrop(std::move(drop));
}

void CompressionModel::acceptPendingDrop() {
    answerPendingDrop(false);
}

void CompressionModel::skipCloudFiles() {
    answerPendingDrop(true);
}

void CompressionModel::dismissPendingDrop() {
    setPendingDrop(std::nullopt);
    setPendingTargets({});
}

void CompressionModel::answerPendingDrop(bool skipPlaceholders) {
    if (!pendingDrop_) return;
    // Taken before they are cleared; the answer adds them without asking or scanning again.
    const PendingDrop drop = *pendingDrop_;
    const ConversionTargets targets = pendingTargets_;
    dismissPendingDrop();
    std::vector<Path> files;
    const std::set<Path> placeholders(drop.cloudFiles.begin(), drop.cloudFiles.end());
    for (const Path& file : drop.files) {
        if (!skipPlaceholders || !placeholders.count(file)) files.push_back(file);
    }
    if (drop.mode == AppMode::convert) {
        addAwaitingRows(files, targets);
    } else {
        enqueue(files, std::nullopt, false);
    }
}

CompressionModel::Batch CompressionModel::newBatch(const std::vector<Path>& urls, AppMode mode) const {
    Batch batch;
    batch.id = QUuid::createUuid();
    batch.mode = mode;
    batch.level = level_;
    batch.rows.reserve(urls.size());
    for (const Path& url : urls) {
        BatchRow row;
        row.id = QUuid::createUuid();
        row.url = url;
        row.level = level_;
        batch.rows.push_back(std::move(row));
    }
    return batch;
}

void CompressionModel::enqueue(const std::vector<Path>& urls, std::optional<zorvane::ExportFormat> target,
                               bool revealOnFinish) {
    if (urls.empty()) return;
    Batch batch = newBatch(urls, target ? AppMode::convert : AppMode::compress);
    batch.exportTarget = target;
    batch.revealOnFinish = revealOnFinish;
    const QUuid id = batch.id;
    changeBookkeeping(batches_, [&](auto& batches) { batches.push_back(std::move(batch)); });
    changeBookkeeping(queue_, [&](auto& queue) { queue.push_back(id); });
    rebuildRows();
    pump();
}

void CompressionModel::addAwaitingRows(const std::vector<Path>& urls, const ConversionTargets& targets) {
    if (urls.empty()) return;
    Batch batch = newBatch(urls, AppMode::convert);
    for (BatchRow& row : batch.rows) {
        const auto offered = targets.find(row.url);
        if (offered != targets.end() && !offered->second.empty()) {
            row.availableFormats = offered->second;
            row.isAwaitingFormat = true;
        } else {
            row.outcome = zorvane::CompressionOutcome::withResult(
                row.url, zorvane::CompressionOutcome::Result::unsupported(writtenExtension(row.url)));
        }
    }
    changeBookkeeping(batches_, [&](auto& batches) { batches.push_back(std::move(batch)); });
    rebuildRows();
}

void CompressionModel::pickFormat(const QUuid& rowId, const std::set<QUuid>& selection,
                                  zorvane::ExportFormat format) {
    const bool wholeSelection = selection.count(rowId) > 0 && selection.size() > 1;
    const auto wanted = [&](const QUuid& id) {
        return wholeSelection ? selection.count(id) > 0 : id == rowId;
    };

    std::vector<QUuid> picked;
    for (const Batch& batch : batches_) {
        if (batch.mode != AppMode::convert) continue;
        for (const BatchRow& row : batch.rows) {
            if (!row.isAwaitingFormat || !wanted(row.id)) continue;
            const auto& offered = row.availableFormats;
            if (std::find(offered.begin(), offered.end(), format) == offered.end()) continue;
            picked.push_back(row.id);
        }
    }
    if (picked.empty()) return;

    const std::set<QUuid> pickedSet(picked.begin(), picked.end());
    changeBookkeeping(batches_, [&](auto& batches) {
        for (Batch& batch : batches) {
            if (batch.mode != AppMode::convert) continue;
            for (BatchRow& row : batch.rows) {
                if (!row.isAwaitingFormat || !pickedSet.count(row.id)) continue;
                row.isAwaitingFormat = false;
                row.outcome.reset();
                row.progress.reset();
            }
        }
    });
    ExportJob job{QUuid::createUuid(), std::move(picked), format, false};
    const QUuid id = job.id;
    changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.emplace(id, std::move(job)); });
    changeBookkeeping(queue_, [&](auto& queue) { queue.push_back(id); });
    rebuildRows();
    pump();
}

void CompressionModel::exportFiles(const std::vector<Path>& urls, zorvane::ExportFormat format) {
    setMode(AppMode::convert);
    setFoundNothing(AppMode::convert, false);

    // A repeat is the same location once "." and ".." are resolved, or the same file once links
    // are resolved too; the URL kept is the first, as given.
    std::set<Path> seenLocations;
    std::unordered_set<std::string> seenFiles;
    std::vector<Path> kept;
    for (const Path& url : urls) {
        if (!url.is_absolute()) continue;
        const Path location = url.lexically_normal();
        if (seenLocations.count(location)) continue;
        seenLocations.insert(location);
        if (!seenFiles.insert(zorvane::FileCollector::collectionKey(url)).second) continue;
        kept.push_back(url);
    }
    enqueue(kept, format, true);
}

}  // namespace brimvaler
