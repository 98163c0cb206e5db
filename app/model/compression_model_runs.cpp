// The window model's queue and runners: the pump starts at most three entries at once, never two
// that share a file; each runner hands its files to the service on a task of its own; reports and
// outcomes come back to the GUI thread and into the rows; the finish clears the runner, reveals
// converted files when asked, and pumps again. The lifetime total follows every rebuild.

#include <QPointer>

#include <algorithm>

#include "app/model/compression_model.h"
#include "app/model/gui_thread.h"
#include "app/model/technical_detail.h"
#include "engine/files/file_collector.h"

namespace brimvaler {

namespace {

using zorvane::CompressionOutcome;
using zorvane::FileCompressionProgress;
using Result = CompressionOutcome::Result;
using Stage = FileCompressionProgress::Stage;

constexpr std::size_t mostRunners = 3;

template <class Key>
bool sharesAFile(const std::set<std::filesystem::path>& files,
                 const std::map<Key, std::set<std::filesystem::path>>& running) {
    for (const auto& [id, busy] : running) {
        for (const auto& file : files) {
            if (busy.count(file)) return true;
        }
    }
    return false;
}

// Whether a report may replace what a row shows: an encoding report never follows validating,
// never lowers the fraction shown, and one below zero never starts a row's progress.
bool accepts(const std::optional<FileCompressionProgress>& shown, const FileCompressionProgress& report) {
    if (report.stage != Stage::encoding) return true;
    if (!shown) return !(report.fraction < 0);
    if (shown->stage == Stage::validating) return false;
    return !(shown->fraction > report.fraction);
}

}  // namespace

// Every row by id, the first of an id winning, as a search would find it.
std::unordered_map<QUuid, CompressionModel::RowPosition, UuidHash> CompressionModel::rowIndex() const {
    std::unordered_map<QUuid, RowPosition, UuidHash> index;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
        const auto& rows = batches_[b].rows;
        for (std::size_t r = 0; r < rows.size(); ++r) index.emplace(rows[r].id, RowPosition{b, r});
    }
    return index;
}

std::optional<CompressionModel::RunRequest> CompressionModel::runRequest(const QUuid& id) const {
    const auto unfinished = [](const BatchRow& row) { return !row.outcome && !row.isAwaitingFormat; };
    RunRequest request;
    request.id = id;
    const auto batch = std::find_if(batches_.begin(), batches_.end(),
                                    [&](const Batch& candidate) { return candidate.id == id; });
    if (batch != batches_.end()) {
        for (const BatchRow& row : batch->rows) {
            if (!unfinished(row)) continue;
            request.rowIDs.push_back(row.id);
            request.urls.push_back(row.url);
        }
        request.mode = batch->mode;
        request.level = batch->level;
        request.exportTarget = batch->exportTarget;
        request.revealOnFinish = batch->revealOnFinish;
        return request;
    }
    const auto job = exportJobs_.find(id);
    if (job == exportJobs_.end()) return std::nullopt;
    const auto index = rowIndex();
    for (const QUuid& rowID : job->second.rowIDs) {
        const auto at = index.find(rowID);
        if (at == index.end()) continue;
        const BatchRow& row = batches_[at->second.batch].rows[at->second.row];
        if (!unfinished(row)) continue;
        request.rowIDs.push_back(row.id);
        request.urls.push_back(row.url);
    }
    request.mode = AppMode::convert;
    request.level = level_;
    request.exportTarget = job->second.format;
    request.revealOnFinish = job->second.revealOnFinish;
    return request;
}

void CompressionModel::pump() {
    if (runners_.size() >= mostRunners) return;
    std::size_t i = 0;
    while (i < queue_.size()) {
        const QUuid id = queue_[i];
        const auto request = runRequest(id);
        if (!request || request->rowIDs.empty()) {
            // Names nothing, or has nothing left to run.
            changeBookkeeping(
                queue_, [&](auto& queue) { queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i)); });
            if (request) changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.erase(id); });
            continue;
        }
        std::set<Path> files;
        for (std::string& key : zorvane::FileCollector::collectionKeys(request->urls))
            files.insert(Path(std::move(key)));
        if (sharesAFile(files, runningFiles_) || sharesAFile(files, draining_)) {
            ++i;
            continue;
        }
        changeBookkeeping(queue_,
                          [&](auto& queue) { queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i)); });
        changeBookkeeping(runningFiles_, [&](auto& running) { running[id] = std::move(files); });
        changeBookkeeping(runnerModes_, [&](auto& modes) { modes[id] = request->mode; });
        TaskRef runner = startRunner(*request);
        changeBookkeeping(runners_, [&](auto& runners) { runners[id] = std::move(runner); });
        refreshWorkFlags();
        if (runners_.size() >= mostRunners) return;
    }
}

CompressionModel::TaskRef CompressionModel::startRunner(const RunRequest& request) {
    auto rows = std::make_shared<RunnerRows>();
    rows->ids = request.rowIDs;
    rows->idSet.insert(request.rowIDs.begin(), request.rowIDs.end());
    std::shared_ptr<const RunnerRows> shared = std::move(rows);

    auto runner = std::make_shared<platform::Task>();
    std::weak_ptr<platform::Task> identity = runner;
    const QPointer<CompressionModel> model(this);

    // The handlers copy what they are given and move it to the GUI thread; they never call back
    // into the service, and a model that is gone drops the report.
    CompressionServicing::ProgressCallback onProgress =
        [model, shared, id = request.id, identity](const Path& url, const FileCompressionProgress& progress) {
            postToGuiThread([model, shared, id, identity, url, progress] {
                if (model) model->applyProgress(progress, url, id, identity, *shared);
            });
        };
    CompressionServicing::OutcomeCallback onOutcome = [model, shared, id = request.id,
                                                       identity](const CompressionOutcome& outcome) {
        postToGuiThread([model, shared, id, identity, outcome] {
            if (model) model->deliverOutcome(outcome, id, identity, *shared);
        });
    };

    *runner = platform::Task::unstructured([service = service_, request, onProgress = std::move(onProgress),
                                            onOutcome = std::move(onOutcome), model, shared, identity] {
        std::vector<CompressionOutcome> outcomes;
        try {
            if (request.exportTarget) {
                outcomes = service->convert(request.urls, *request.exportTarget, onProgress, onOutcome);
            } else {
                outcomes = service->compressWithProgress(request.urls, request.level,
                                                         zorvane::CompressionEffort::maximum, true,
                                                         onProgress, onOutcome);
            }
        } catch (...) {
            // The service never fails; should it anyway, every file counts as not finished.
            outcomes.clear();
            for (const Path& url : request.urls)
                outcomes.push_back(CompressionOutcome::cancelledOutcome(url));
        }
        // Posted, so the finish always runs after the pump has stored this runner.
        postToGuiThread([model, id = request.id, identity, shared, outcomes = std::move(outcomes),
                         reveal = request.revealOnFinish] {
            if (model) model->finishBatch(id, identity, *shared, outcomes, reveal);
        });
    });
    return runner;
}

bool CompressionModel::isCurrentRun(const QUuid& id, const std::weak_ptr<platform::Task>& runner) const {
    const TaskRef self = runner.lock();
    const auto stored = runners_.find(id);
    return self && stored != runners_.end() && stored->second == self;
}

std::unordered_set<QUuid, UuidHash> CompressionModel::heldRows() const {
    std::unordered_set<QUuid, UuidHash> held;
    const auto holds = [&](const QUuid& id) {
        return runners_.count(id) > 0 || std::find(queue_.begin(), queue_.end(), id) != queue_.end();
    };
    for (const Batch& batch : batches_) {
        if (!holds(batch.id)) continue;
        for (const BatchRow& row : batch.rows) held.insert(row.id);
    }
    for (const auto& [id, job] : exportJobs_) {
        if (holds(id)) held.insert(job.rowIDs.begin(), job.rowIDs.end());
    }
    return held;
}

void CompressionModel::applyProgress(const FileCompressionProgress& progress, const Path& url,
                                     const QUuid& id, const std::weak_ptr<platform::Task>& runner,
                                     const RunnerRows& rows) {
    // A stopped run's reports are not shown: its rows are stopped, or belong to newer work.
    if (!isCurrentRun(id, runner)) return;
    std::vector<RowPosition> stored;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
        auto& batchRows = batches_[b].rows;
        for (std::size_t r = 0; r < batchRows.size(); ++r) {
            BatchRow& row = batchRows[r];
            if (row.outcome || row.isAwaitingFormat || row.url.native() != url.native() ||
                !rows.idSet.count(row.id))
                continue;
            if (!accepts(row.progress, progress)) continue;
            row.progress = progress;
            stored.push_back({b, r});
        }
    }
    if (stored.empty()) return;
    emit bookkeepingChanged();
    for (const RowPosition at : stored) rebuildRow(at);
}

void CompressionModel::deliverOutcome(const CompressionOutcome& outcome, const QUuid& id,
                                      const std::weak_ptr<platform::Task>& runner, const RunnerRows& rows) {
    // A stopped run may still tell a real outcome, but never a cancellation, and never to a row
    // that newer work holds.
    const bool stale = !isCurrentRun(id, runner);
    if (stale && outcome.result.kind() == Result::Case::cancelled) return;
    const auto held = stale ? heldRows() : std::unordered_set<QUuid, UuidHash>{};
    // The rows this outcome may be for: its file, unfinished, of this runner; the first of the
    // runner's order takes it.
    std::unordered_map<QUuid, RowPosition, UuidHash> candidates;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
        const auto& batchRows = batches_[b].rows;
        for (std::size_t r = 0; r < batchRows.size(); ++r) {
            const BatchRow& row = batchRows[r];
            if (row.outcome || row.isAwaitingFormat || row.url.native() != outcome.url.native() ||
                !rows.idSet.count(row.id) || held.count(row.id)) {
                continue;
            }
            candidates.emplace(row.id, RowPosition{b, r});
        }
    }
    if (candidates.empty()) return;
    for (const QUuid& rowID : rows.ids) {
        const auto found = candidates.find(rowID);
        if (found == candidates.end()) continue;
        const RowPosition at = found->second;
        const BatchRow& row = batches_[at.batch].rows[at.row];
        if (outcome.result.kind() == Result::Case::cancelled && batches_[at.batch].mode == AppMode::convert &&
            !row.availableFormats.empty()) {
            markRowStopped(at);
        } else {
            applyOutcome(outcome, at);
        }
        rebuildRow(at);
        return;
    }
}

void CompressionModel::logFailure(const CompressionOutcome& outcome) const {
    const auto& error = outcome.result.error();
    if (!error) return;
    // The file's name stays private: the system log keeps every argument readable.
    std::string line = "<private>: " + std::string(error->caseName());
    if (const auto detail = technicalDetail(*error)) line += " " + *detail;
    neighbours_.compressionLogger(line);
}

void CompressionModel::applyOutcome(const CompressionOutcome& outcome, RowPosition at) {
    Batch& batch = batches_[at.batch];
    BatchRow& row = batch.rows[at.row];
    if (!row.outcome && outcome.result.kind() == Result::Case::failed) logFailure(outcome);

    CompressionOutcome result = outcome;
    if (row.keptOriginal && result.conversion) result.conversion = nullptr;

    zorvane::CompressionLevel level = batch.level;
    if (row.beforeRecompression) {
        const CompressionOutcome& earlier = row.beforeRecompression->outcome;
        const auto now = result.result.kind();
        const auto before = earlier.result.kind();
        if (now == Result::Case::compressed && before == Result::Case::compressed) {
            // One saving over both passes; reverting puts back the very first original.
            CompressionOutcome merged = result;
            merged.result = Result::compressed(earlier.result.originalBytes(), result.result.newBytes());
            if (result.revert && earlier.revert) merged.revert = result.revert->chained(*earlier.revert);
            result = std::move(merged);
        } else if (now == Result::Case::alreadyOptimal && before == Result::Case::compressed) {
            result = earlier;
        } else if (now == Result::Case::cancelled) {
            result = earlier;
            level = row.beforeRecompression->level;
        }
    }
    changeBookkeeping(batches_, [&](auto&) {
        row.outcome = std::move(result);
        row.level = level;
    });
}

void CompressionModel::markRowStopped(RowPosition at) {
    const Batch& batch = batches_[at.batch];
    BatchRow& row = batches_[at.batch].rows[at.row];
    if (batch.mode == AppMode::convert && !row.availableFormats.empty()) {
        // Back to awaiting a target, to be picked again.
        changeBookkeeping(batches_, [&](auto&) {
            row.isAwaitingFormat = true;
            row.outcome.reset();
            row.progress.reset();
        });
        return;
    }
    applyOutcome(CompressionOutcome::cancelledOutcome(row.url), at);
}

void CompressionModel::finishBatch(const QUuid& id, const std::weak_ptr<platform::Task>& runner,
                                   const RunnerRows& rows, const std::vector<CompressionOutcome>& outcomes,
                                   bool revealOnFinish) {
    // A stopped run lost its entry when it was stopped, and the entry may run again by now (a
    // recompression reuses the id): its finish removes no key and gives only real outcomes, and
    // only to rows that no newer work holds.
    const bool stale = !isCurrentRun(id, runner);
    const auto held = stale ? heldRows() : std::unordered_set<QUuid, UuidHash>{};

    std::vector<Path> reveal;
    const std::size_t count = std::min(rows.ids.size(), outcomes.size());
    const auto index = rowIndex();
    for (std::size_t i = 0; i < count; ++i) {
        const CompressionOutcome& outcome = outcomes[i];
        if (revealOnFinish && outcome.result.kind() == Result::Case::converted) {
            reveal.push_back(outcome.result.destination());
        }
        const bool cancelled = outcome.result.kind() == Result::Case::cancelled;
        if (stale && (cancelled || held.count(rows.ids[i]))) continue;
        const auto found = index.find(rows.ids[i]);
        if (found == index.end()) continue;
        const RowPosition at = found->second;
        BatchRow& row = batches_[at.batch].rows[at.row];
        if (row.conversionResolved) continue;
        if (cancelled && batches_[at.batch].mode == AppMode::convert && !row.availableFormats.empty()) {
            markRowStopped(at);
            continue;
        }
        changeBookkeeping(batches_, [&](auto&) { row.isAwaitingFormat = false; });
        applyOutcome(outcome, at);
    }
    rebuildRows();
    if (stale) {
        // Its files may go to the service again.
        if (const TaskRef self = runner.lock()) {
            changeBookkeeping(draining_, [&](auto& draining) { draining.erase(self); });
        }
    } else {
        changeBookkeeping(runners_, [&](auto& runners) { runners.erase(id); });
        changeBookkeeping(runnerModes_, [&](auto& modes) { modes.erase(id); });
        changeBookkeeping(runningFiles_, [&](auto& running) { running.erase(id); });
        changeBookkeeping(exportJobs_, [&](auto& jobs) { jobs.erase(id); });
        refreshWorkFlags();
    }
    if (!reveal.empty() && revealInFinder_) revealInFinder_(reveal);
    pump();
}

void CompressionModel::updateLifetimeTotal() {
    std::int64_t change = 0;
    bool counted = false;
    for (const Batch& batch : batches_) {
        for (const BatchRow& row : batch.rows) {
            counted = counted || row.outcome;
            change += recount(row);
        }
    }
    addToLifetimeTotal(counted, change);
}

void CompressionModel::updateLifetimeTotal(const BatchRow& row) {
    addToLifetimeTotal(row.outcome.has_value(), recount(row));
}

std::int64_t CompressionModel::recount(const BatchRow& row) {
    if (!row.outcome) return 0;
    const std::int64_t saved = row.isReverted ? 0 : row.outcome->savedBytes();
    return saved - std::exchange(counted_[row.id], saved);
}

void CompressionModel::addToLifetimeTotal(bool counted, std::int64_t change) {
    // Each pass over the rows is one change of the record, told once.
    if (counted) emit bookkeepingChanged();
    if (change == 0) return;
    settings_->setLifetimeSavedBytes(std::max<std::int64_t>(0, settings_->lifetimeSavedBytes() + change));
}

void CompressionModel::forgetRemovedCounts() {
    const auto index = rowIndex();
    std::erase_if(counted_, [&](const auto& entry) { return !index.count(entry.first); });
}

}  // namespace brimvaler
