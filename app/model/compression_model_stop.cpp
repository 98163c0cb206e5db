// The window model's ways of taking work and rows away again: stopping a mode, stopping one row,
// clearing the current mode's list and removing chosen rows.

#include <algorithm>

#include "app/model/compression_model.h"

namespace brimvaler {

namespace {

// Only a row with no outcome that is not awaiting a target format counts as pending or running.
// Only such rows are marked stopped, and stopRow leaves every other row alone.
bool isUnfinished(const std::optional<zorvane::CompressionOutcome>& outcome, bool isAwaitingFormat) {
    return !outcome && !isAwaitingFormat;
}

}  // namespace

// A queue or runner id names either a batch, which carries its own mode, or an export job, which
// is always convert. For any other id the result is empty, and an empty result never equals a
// mode.
std::optional<AppMode> CompressionModel::entryMode(const QUuid& id) const {
    const auto batch = std::find_if(batches_.begin(), batches_.end(),
                                    [&](const Batch& candidate) { return candidate.id == id; });
    if (batch != batches_.end()) return batch->mode;
    if (exportJobs_.count(id)) return AppMode::convert;
    return std::nullopt;
}

void CompressionModel::stop(AppMode mode) {
    // Scans of the mode: a collection that comes back later finds its entry gone.
    std::vector<QUuid> stoppedScans;
    // Ids are gathered first and erased afterwards, because erasing from scans_ inside this loop
    // would invalidate the loop's iterator.
    for (const auto& [id, scan] : scans_) {
        if (scan.mode != mode) continue;
        if (scan.task) scan.task->cancel();
        stoppedScans.push_back(id);
    }
    for (const QUuid& id : stoppedScans) changeBookkeeping(scans_, [&](auto& scans) { scans.erase(id); });
    refreshScanFlags();

    // A drop still waiting on a choice in this mode is dropped, together with its pending targets.
    if (pendingDrop_ && pendingDrop_->mode == mode) {
        setPendingDrop(std::nullopt);
        setPendingTargets({});
    }

    // Queued and running ids are both collected before anything is erased, so the mode test still
    // finds every entry.
    std::vector<QUuid> queued;
    for (const QUuid& id : queue_) {
        if (entryMode(id) == mode) queued.push_back(id);
    }
    std::vector<QUuid> running;
    for (const auto& [id, runnerMode] : runnerModes_) {
        if (runnerMode == mode) running.push_back(id);
    }

    std::vector<QUuid> noted = queued;
    noted.insert(noted.end(), running.begin(), running.end());
    std::vector<QUuid> droppedJobs;
    // Stopping a row never moves one, so one index serves the whole walk.
    const auto index = rowIndex();
    // Rows of an export job are reached through the row index by id. A row that is no longer shown
    // is skipped.
    const auto markUnfinished = [&](const QUuid& rowID) {
        const auto at = index.find(rowID);
        if (at == index.end()) return;
        const BatchRow& row = batches_[at->second.batch].rows[at->second.row];
        if (isUnfinished(row.outcome, row.isAwaitingFormat)) markRowStopped(at->second);
    };
    // A batch has all its unfinished rows marked. An export job has its rows marked, and if no
    // runner holds it, it is erased at once and noted for removal from the queue.
    for (const QUuid& id : noted) {
        const auto batch = std::find_if(batches_.begin(), batches_.end(),
                                        [&](const Batch& candidate) { return candidate.id == id; });
        if (batch != batches_.end()) {
            const std::size_t b = static_cast<std::size_t>(batch - batches_.begin());
            for (std::size_t r = 0; r < batches_[b].rows.size(); ++r) {
                const BatchRow& row = batches_[b].rows[r];
                if (isUnfinished(row.outcome, row.isAwaitingFormat)) markRowStopped(RowPosition{b, r});
            }
            continue;
        }
        const auto job = exportJobs_.find(id);
        if (job == exportJobs_.end()) continue;
        for (const QUuid& rowID : job->second.rowIDs) markUnfinished(rowID);
        if (!runners_.count(id)) {
            droppedJobs.push_back(id);
            changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.erase(id); });
        }
    }

    // Dropped jobs are matched by id because, once erased from exportJobs_, entryMode no longer
    // finds their mode.
    changeBookkeeping(queue_, [&](auto& queue) {
        std::erase_if(queue, [&](const QUuid& id) {
            return entryMode(id) == mode ||
                   std::find(droppedJobs.begin(), droppedJobs.end(), id) != droppedJobs.end();
        });
    });

    // Only stopping compress cancels conversion tasks, and each such row that still has a place
    // gets a cancelled outcome.
    if (mode == AppMode::compress) {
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

    // A running entry's runner is cancelled and every map entry for it goes. Its files move into
    // draining_ under the runner pointer.
    for (const QUuid& id : running) {
        const auto runner = runners_.find(id);
        if (runner != runners_.end() && runner->second) {
            runner->second->cancel();
            // Until its service call returns, its files stay out of the service's hands.
            const auto files = runningFiles_.find(id);
            if (files != runningFiles_.end()) {
                changeBookkeeping(draining_,
                                  [&](auto& draining) { draining[runner->second] = files->second; });
            }
        }
        changeBookkeeping(runners_, [&](auto& runners) { runners.erase(id); });
        changeBookkeeping(runnerModes_, [&](auto& modes) { modes.erase(id); });
        changeBookkeeping(runningFiles_, [&](auto& files) { files.erase(id); });
        changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.erase(id); });
    }

    // pump runs after the queue and runners have been cut down, so it can start whatever is still
    // queued for other modes in the places now free.
    rebuildRows();
    refreshWorkFlags();
    pump();
}

// Stops a single unfinished row. Its conversion task is cancelled, and the service is asked to
// stop the file only when the row's batch, or an export job holding the row, has a runner.
void CompressionModel::stopRow(const QUuid& rowId) {
    const auto index = rowIndex();
    const auto found = index.find(rowId);
    if (found == index.end()) return;
    const RowPosition at = found->second;
    const Batch& batch = batches_[at.batch];
    const BatchRow& row = batch.rows[at.row];
    if (!isUnfinished(row.outcome, row.isAwaitingFormat)) return;

    const auto conversion = conversionTasks_.find(rowId);
    if (conversion != conversionTasks_.end() && conversion->second) conversion->second->cancel();

    bool running = runners_.count(batch.id) > 0;
    // The loop breaks as soon as a runner is found; until then it checks each export job for both
    // a runner and this row.
    for (const auto& [id, job] : exportJobs_) {
        if (running) break;
        running =
            runners_.count(id) && std::find(job.rowIDs.begin(), job.rowIDs.end(), rowId) != job.rowIDs.end();
    }
    // Synchronous: the service ends that one file and goes on with the rest of its batch.
    if (running) service_->stop(row.url);

    markRowStopped(at);
    rebuildRows();
}

// Stopping comes first, so runners are cancelled and rows marked before every batch of the mode is
// erased and the cleared signal goes out.
void CompressionModel::clear() {
    const AppMode mode = mode_;
    stop(mode);
    changeBookkeeping(batches_, [&](auto& batches) {
        std::erase_if(batches, [&](const Batch& batch) { return batch.mode == mode; });
    });
    setFoundNothing(mode, false);
    rebuildRows();
    forgetRemovedCounts();
    emit cleared();
}

// Only finished rows, those with an outcome or awaiting a format, are removed; ids of unfinished
// rows stay. A batch left empty is erased only if no runner holds it and it has no queue place.
void CompressionModel::removeRows(const std::set<QUuid>& ids) {
    if (ids.empty()) return;
    changeBookkeeping(batches_, [&](auto& batches) {
        for (Batch& batch : batches) {
            std::erase_if(batch.rows, [&](const BatchRow& row) {
                return ids.count(row.id) && (row.outcome || row.isAwaitingFormat);
            });
        }
        std::erase_if(batches, [&](const Batch& batch) {
            return batch.rows.empty() && !runners_.count(batch.id) &&
                   std::find(queue_.begin(), queue_.end(), batch.id) == queue_.end();
        });
    });
    rebuildRows();
    forgetRemovedCounts();
}

}  // namespace brimvaler
