// The window model's stop of a whole mode, and the two summaries the menu-bar item reads: the share
// of running work done and the count of files that ended smaller or converted.

#include <algorithm>
#include <cmath>

#include "app/model/compression_model.h"

namespace brimvaler {

namespace {

using Result = zorvane::CompressionOutcome::Result;

}  // namespace

void CompressionModel::stop(AppMode mode) {
    // Scans of the mode are forgotten; their results find no entry when they arrive.
    std::vector<QUuid> stoppedScans;
    for (const auto& [id, scan] : scans_) {
        if (scan.mode != mode) continue;
        if (scan.task) scan.task->cancel();
        stoppedScans.push_back(id);
    }
    changeBookkeeping(scans_, [&](auto& scans) {
        for (const QUuid& id : stoppedScans) scans.erase(id);
    });
    refreshScanFlags();

    if (pendingDrop_ && pendingDrop_->mode == mode) {
        setPendingDrop(std::nullopt);
        setPendingTargets({});
    }

    const auto modeOf = [this](const QUuid& id) -> std::optional<AppMode> {
        for (const Batch& batch : batches_) {
            if (batch.id == id) return batch.mode;
        }
        if (exportJobs_.count(id)) return AppMode::convert;
        return std::nullopt;
    };
    std::vector<QUuid> queued;
    for (const QUuid& id : queue_) {
        if (modeOf(id) == mode) queued.push_back(id);
    }
    std::vector<QUuid> running;
    for (const auto& [id, runnerMode] : runnerModes_) {
        if (runnerMode == mode) running.push_back(id);
    }

    const auto unfinished = [](const BatchRow& row) { return !row.outcome && !row.isAwaitingFormat; };
    std::set<QUuid> removedJobs;
    std::vector<QUuid> noted = queued;
    noted.insert(noted.end(), running.begin(), running.end());
    for (const QUuid& id : noted) {
        const auto batch = std::find_if(batches_.begin(), batches_.end(),
                                        [&](const Batch& candidate) { return candidate.id == id; });
        if (batch != batches_.end()) {
            const auto b = static_cast<std::size_t>(batch - batches_.begin());
            for (std::size_t r = 0; r < batches_[b].rows.size(); ++r) {
                if (unfinished(batches_[b].rows[r])) markRowStopped({b, r});
            }
            continue;
        }
        const auto job = exportJobs_.find(id);
        if (job == exportJobs_.end()) continue;
        const auto index = rowIndex();
        for (const QUuid& rowID : job->second.rowIDs) {
            const auto at = index.find(rowID);
            if (at == index.end()) continue;
            if (unfinished(batches_[at->second.batch].rows[at->second.row])) markRowStopped(at->second);
        }
        if (!runners_.count(id)) {
            removedJobs.insert(id);
            changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.erase(id); });
        }
    }

    changeBookkeeping(queue_, [&](auto& queue) {
        std::erase_if(queue, [&](const QUuid& id) { return removedJobs.count(id) || modeOf(id) == mode; });
    });

    // Suggested conversions count as compress work; their tasks remove their own entries when they
    // end.
    if (mode == AppMode::compress) {
        const auto index = rowIndex();
        for (const auto& [rowID, task] : conversionTasks_) {
            if (task) task->cancel();
            const auto at = index.find(rowID);
            if (at == index.end()) continue;
            BatchRow& row = batches_[at->second.batch].rows[at->second.row];
            changeBookkeeping(batches_, [&](auto&) {
                row.outcome = zorvane::CompressionOutcome::cancelledOutcome(row.url);
            });
        }
    }

    for (const QUuid& id : running) {
        const auto runner = runners_.find(id);
        if (runner != runners_.end() && runner->second) runner->second->cancel();
        changeBookkeeping(runners_, [&](auto& runners) { runners.erase(id); });
        changeBookkeeping(runnerModes_, [&](auto& modes) { modes.erase(id); });
        changeBookkeeping(runningFiles_, [&](auto& files) { files.erase(id); });
        changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.erase(id); });
    }

    rebuildRows();
    refreshWorkFlags();
    pump();
}

std::optional<double> CompressionModel::workProgress() const {
    const auto active = [this](const QUuid& id) {
        return runners_.count(id) > 0 || std::find(queue_.begin(), queue_.end(), id) != queue_.end();
    };
    double done = 0;
    std::size_t rows = 0;
    const auto count = [&](const BatchRow& row) {
        ++rows;
        if (row.outcome) {
            done += 1;
        } else if (row.progress) {
            done += row.progress->fraction;
        }
    };
    for (const Batch& batch : batches_) {
        if (!active(batch.id)) continue;
        for (const BatchRow& row : batch.rows) count(row);
    }
    const auto index = rowIndex();
    for (const auto& [id, job] : exportJobs_) {
        if (!active(id)) continue;
        for (const QUuid& rowID : job.rowIDs) {
            const auto at = index.find(rowID);
            if (at == index.end()) continue;
            const BatchRow& row = batches_[at->second.batch].rows[at->second.row];
            if (!row.isAwaitingFormat) count(row);
        }
    }
    if (!(done > 0) || rows == 0) return std::nullopt;
    const double share = done / static_cast<double>(rows);
    if (std::isnan(share)) return std::nullopt;
    return share;
}

int CompressionModel::compressedFileCount() const {
    int count = 0;
    for (const Batch& batch : batches_) {
        for (const BatchRow& row : batch.rows) {
            if (row.isReverted || !row.outcome) continue;
            const auto kind = row.outcome->result.kind();
            if (kind == Result::Case::compressed || kind == Result::Case::converted) ++count;
        }
    }
    return count;
}

}  // namespace brimvaler
