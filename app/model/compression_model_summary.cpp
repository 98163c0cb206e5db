// The window model's summary counts, computed on every read from its batches, and compressing
// finished rows again at a harder level.

#include <algorithm>
#include <cmath>

#include "app/model/compression_model.h"

namespace brimvaler {

namespace {

using Result = zorvane::CompressionOutcome::Result;

}  // namespace

// A row qualifies only if the model's level is above the row's, the row is neither reverted nor
// being reverted, it has no conversion task, and its outcome is compressed, already optimal or
// cancelled. Failed, converted and unfinished rows never qualify.
bool CompressionModel::isRecompressible(const BatchRow& row) const {
    if (!(level_ > row.level) || row.isReverted || reverting_.count(row.id) ||
        conversionTasks_.count(row.id)) {
        return false;
    }
    if (!row.outcome) return false;
    const auto result = row.outcome->result.kind();
    return result == Result::Case::compressed || result == Result::Case::alreadyOptimal ||
           result == Result::Case::cancelled;
}

// Counts only compress batches without an export target, and is always 0 while the window is in
// convert mode.
int CompressionModel::recompressibleCount() const {
    if (mode_ == AppMode::convert) return 0;
    int count = 0;
    for (const Batch& batch : batches_) {
        if (batch.mode != AppMode::compress || batch.exportTarget) continue;
        count +=
            static_cast<int>(std::count_if(batch.rows.begin(), batch.rows.end(),
                                           [this](const BatchRow& row) { return isRecompressible(row); }));
    }
    return count;
}

// Averages over the rows of running or queued batches and of active export jobs' rows that are not
// awaiting a format. A finished row counts 1 and a working row its fraction. Example: 4 rows, one
// finished, one at 0.5, give 1.5 / 4 = 0.375.
std::optional<double> CompressionModel::workProgress() const {
    const auto active = [this](const QUuid& id) {
        return runners_.count(id) > 0 || std::find(queue_.begin(), queue_.end(), id) != queue_.end();
    };
    double done = 0;
    std::size_t rows = 0;
    const auto add = [&](const BatchRow& row) {
        ++rows;
        if (row.outcome) {
            done += 1;
        } else if (row.progress) {
            done += row.progress->fraction;
        }
    };
    for (const Batch& batch : batches_) {
        if (!active(batch.id)) continue;
        for (const BatchRow& row : batch.rows) add(row);
    }
    bool jobs = false;
    for (const auto& [id, job] : exportJobs_) jobs = jobs || active(id);
    // The row index is built only when at least one export job is active.
    if (jobs) {
        const auto index = rowIndex();
        for (const auto& [id, job] : exportJobs_) {
            if (!active(id)) continue;
            for (const QUuid& rowID : job.rowIDs) {
                const auto at = index.find(rowID);
                if (at == index.end()) continue;
                const BatchRow& row = batches_[at->second.batch].rows[at->second.row];
                if (!row.isAwaitingFormat) add(row);
            }
        }
    }
    // NaN fails the comparison too. A report past 1 would draw the ring past full.
    if (!(done > 0)) return std::nullopt;
    // rows is at least 1 here, since done > 0 needs an added row.
    return std::clamp(done / static_cast<double>(rows), 0.0, 1.0);
}

int CompressionModel::compressedFileCount() const {
    int count = 0;
    for (const Batch& batch : batches_) {
        for (const BatchRow& row : batch.rows) {
            if (row.isReverted || !row.outcome) continue;
            const auto result = row.outcome->result.kind();
            // Reverted rows no longer count, whatever their outcome says.
            count += result == Result::Case::compressed || result == Result::Case::converted ? 1 : 0;
        }
    }
    return count;
}

void CompressionModel::recompressHarder() {
    // Does nothing while work is running, so rows are never reset under a running batch.
    if (isWorking_) return;
    bool queued = false;
    for (Batch& batch : batches_) {
        // Only what recompressibleCount counts: convert-mode rows never qualify.
        if (batch.mode != AppMode::compress || batch.exportTarget) continue;
        std::vector<std::size_t> positions;
        for (std::size_t r = 0; r < batch.rows.size(); ++r) {
            if (isRecompressible(batch.rows[r])) positions.push_back(r);
        }
        if (positions.empty()) continue;
        changeBookkeeping(batches_, [&](auto&) {
            batch.level = level_;
            for (std::size_t r : positions) {
                BatchRow& row = batch.rows[r];
                // Keeps the old outcome and level on the row before the outcome is cleared for the
                // new run.
                row.beforeRecompression = EarlierResult{*row.outcome, row.level};
                row.level = level_;
                row.outcome.reset();
                row.progress.reset();
                row.conversionResolved = false;
            }
        });
        const QUuid id = batch.id;
        changeBookkeeping(queue_, [&](auto& queue) { queue.push_back(id); });
        queued = true;
    }
    // Nothing qualified, so the rows are not rebuilt and nothing is pumped.
    if (!queued) return;
    rebuildRows();
    pump();
}

}  // namespace brimvaler
