// The window model's answers to a row's conversion suggestion, and the revert of replaced files.
// Both run their file work on detached tasks and bring the results back to the GUI thread; neither
// passes through the queue, and a row is never converted and reverted at once.

#include <QPointer>

#include <exception>
#include <filesystem>
#include <system_error>

#include "app/model/compression_model.h"
#include "app/model/gui_thread.h"
#include "platform/runtime/task_context.h"

namespace brimvaler {

namespace {

using zorvane::CompressionError;
using zorvane::CompressionOutcome;
using zorvane::ImageConversion;
using zorvane::RevertError;
using Result = CompressionOutcome::Result;

// Handles a row's conversion suggestion, keeping the original, and reverting files to their
// originals for the window model. convertSuggested clears the row, records a task in
// conversionTasks_, and runs the commit on a detached task; the merged outcome is posted back to
// the GUI thread to finishConversion. revert gathers tickets into one RevertJob and marks those
// rows in reverting_. revertNext then restores one ticket at a time on a detached task, and
// finishRevert records each result and calls revertNext again until the job is done. Each path
// checks conversionTasks_ and reverting_ so that a row is never converted and reverted at once,
// and each change to shared state goes through changeBookkeeping.
QString fileName(const std::filesystem::path& url) {
    return QString::fromStdString(url.filename().string());
}

// What a commit that broke its promise never to throw ends as: the image untouched.
CompressionOutcome thrownCommit(const ImageConversion& conversion, std::exception_ptr thrown) {
    // Rethrows the stored exception to sort it by type: a cancellation keeps the source as
    // cancelled, a CompressionError is kept as it was, and anything else becomes a codec failure
    // for the source and target. Cancelled is caught first so that it is never reported as a
    // failure.
    try {
        std::rethrow_exception(thrown);
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(conversion.source);
    } catch (const CompressionError& error) {
        return CompressionOutcome::failedOutcome(conversion.source, error);
    } catch (const std::exception& error) {
        return CompressionOutcome::failedOutcome(
            conversion.source,
            CompressionError::codecFailed(
                conversion.source, conversion.target,
                std::string("Couldn't convert this image, so the original was kept. ") + error.what()));
    } catch (...) {
        return CompressionOutcome::failedOutcome(
            conversion.source,
            CompressionError::codecFailed(conversion.source, conversion.target,
                                          "Couldn't convert this image, so the original was kept."));
    }
}

}  // namespace

// Scans batch by batch and row by row and returns the first position holding the id, or nullopt
// when the id is missing. The indices are only valid until batches_ changes.
std::optional<CompressionModel::RowPosition> CompressionModel::findRow(const QUuid& id) const {
    for (std::size_t b = 0; b < batches_.size(); ++b) {
        const auto& rows = batches_[b].rows;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].id == id) return RowPosition{b, r};
        }
    }
    return std::nullopt;
}

void CompressionModel::convertSuggested(const QUuid& rowId) {
    // Does nothing when the row is already converting, cannot be found, is reverted or reverting,
    // or has no outcome carrying a suggestion.
    if (conversionTasks_.count(rowId)) return;
    const auto at = findRow(rowId);
    if (!at) return;
    BatchRow& row = rowAt(*at);
    if (row.isReverted || reverting_.count(rowId)) return;
    if (!row.outcome || !row.outcome->conversion) return;

    // Takes copies before the outcome is reset below, because the task merges against the earlier
    // outcome.
    CompressionOutcome earlier = *row.outcome;
    std::shared_ptr<ImageConversion> conversion = earlier.conversion;
    // Neither outcome nor progress: the row shows as working until the commit ends.
    changeBookkeeping(batches_, [&](auto&) { row.conversionResolved = true; });
    changeBookkeeping(batches_, [&](auto&) { row.outcome.reset(); });
    changeBookkeeping(batches_, [&](auto&) { row.progress.reset(); });
    rebuildRows();
    refreshWorkFlags();

    // The task is created before its work is assigned, so the lambda can capture a weak reference
    // to its own task and finishConversion can tell this run apart from any later one.
    auto task = std::make_shared<platform::Task>();
    std::weak_ptr<platform::Task> identity = task;
    *task =
        platform::Task::detached([commit = neighbours_.commitConversion, conversion = std::move(conversion),
                                  earlier = std::move(earlier), model = QPointer(this), rowId, identity] {
            CompressionOutcome committed;
            try {
                // The commit runs on the detached task, off the GUI thread; thrownCommit turns any
                // throw into an outcome, so a merged result is always posted.
                committed = commit(*conversion);
            } catch (...) {
                committed = thrownCommit(*conversion, std::current_exception());
            }
            CompressionOutcome merged = mergeConvertedOutcome(committed, earlier, *conversion);
            // The QPointer makes the posted call do nothing if the model has been destroyed in the
            // meantime.
            postToGuiThread([model, rowId, identity, merged = std::move(merged)]() mutable {
                if (model) model->finishConversion(rowId, identity, std::move(merged));
            });
        });
    // The entry stops a second convertSuggested and any revert of this row until finishConversion
    // removes it.
    changeBookkeeping(conversionTasks_, [&](auto& tasks) { tasks[rowId] = std::move(task); });
    refreshWorkFlags();
}

void CompressionModel::finishConversion(const QUuid& rowId, const std::weak_ptr<platform::Task>& task,
                                        CompressionOutcome merged) {
    // A row removed meanwhile gets nothing; whatever a stop wrote to it is overwritten.
    if (const auto at = findRow(rowId)) {
        BatchRow& row = rowAt(*at);
        // The url is replaced because a conversion can move the row to a new file, for example
        // from a.png to a.jpg.
        changeBookkeeping(batches_, [&](auto&) { row.url = merged.url; });
        changeBookkeeping(batches_, [&](auto&) { row.outcome = std::move(merged); });
    }
    const auto entry = conversionTasks_.find(rowId);
    // Erases the entry only when it still holds this same task, so an outdated finish cannot drop
    // a newer conversion's entry.
    if (entry != conversionTasks_.end() && entry->second == task.lock()) {
        changeBookkeeping(conversionTasks_, [&](auto& tasks) { tasks.erase(rowId); });
    }
    rebuildRows();
    refreshWorkFlags();
}

// Combines the commit's outcome with the row's earlier one, so the row shows a single result for
// both steps.
CompressionOutcome CompressionModel::mergeConvertedOutcome(const CompressionOutcome& committed,
                                                           const CompressionOutcome& earlier,
                                                           const ImageConversion& conversion) {
    switch (committed.result.kind()) {
        case Result::Case::compressed: {
            CompressionOutcome merged;
            merged.url = committed.url;
            // The saving counts from the very first size.
            const std::int64_t originalBytes = earlier.result.kind() == Result::Case::compressed
                                                   ? earlier.result.originalBytes()
                                                   : conversion.originalBytes;
            merged.result = Result::compressed(originalBytes, committed.result.newBytes());
            merged.pixelsUntouched = false;
            if (committed.revert) {
                // The revert is chained onto the earlier one, so that undoing can reach the first
                // original and not the intermediate file.
                merged.revert =
                    earlier.revert ? committed.revert->chained(*earlier.revert) : *committed.revert;
            }
            return merged;
        }
        case Result::Case::cancelled: {
            // Nothing moved: the row shows what it showed, without the suggestion it answered.
            CompressionOutcome kept = earlier;
            kept.conversion = nullptr;
            return kept;
        }
        case Result::Case::failed: {
            // The image stayed where it was, so the earlier compression can still be undone.
            CompressionOutcome failed = committed;
            failed.conversion = nullptr;
            if (!failed.revert) failed.revert = earlier.revert;
            return failed;
        }
        default:
            // Any other result is shown as the commit returned it.
            return committed;
    }
}

// Drops the suggestion and marks the row as resolved and kept. No task is started, so the work
// flags are left as they are.
void CompressionModel::keepOriginal(const QUuid& rowId) {
    const auto at = findRow(rowId);
    if (!at) return;
    BatchRow& row = rowAt(*at);
    if (!row.outcome) return;
    changeBookkeeping(batches_, [&](auto&) { row.conversionResolved = true; });
    changeBookkeeping(batches_, [&](auto&) { row.keptOriginal = true; });
    changeBookkeeping(batches_, [&](auto&) { row.outcome->conversion = nullptr; });
    rebuildRows();
}

void CompressionModel::revert(const std::set<QUuid>& ids) {
    auto job = std::make_shared<RevertJob>();
    for (const Batch& batch : batches_) {
        for (const BatchRow& row : batch.rows) {
            // Skips ids that were not asked for, rows already reverted or still reverting, rows
            // with a conversion running, and rows whose outcome has no revert.
            if (!ids.count(row.id) || row.isReverted || reverting_.count(row.id) ||
                conversionTasks_.count(row.id)) {
                continue;
            }
            if (!row.outcome || !row.outcome->revert) continue;
            job->tickets.emplace_back(row.id, *row.outcome->revert);
        }
    }
    // If no row qualifies, the call ends here without touching reverting_.
    if (job->tickets.empty()) return;
    // Every row in the job is marked as reverting before the first ticket starts, so that repeated
    // calls and conversions skip them.
    changeBookkeeping(reverting_, [&](auto& reverting) {
        for (const auto& entry : job->tickets) reverting.insert(entry.first);
    });
    revertNext(std::move(job));
}

// One ticket at a time: the next starts only once the last has ended.
void CompressionModel::revertNext(std::shared_ptr<RevertJob> job) {
    // Once every ticket has ended, the rows are rebuilt, a single message is set for all the
    // failures, and the job's rows leave reverting_.
    if (job->next == job->tickets.size()) {
        rebuildRows();
        if (!job->errors.empty()) setRevertFailure(revertFailureMessage(job->errors));
        changeBookkeeping(reverting_, [&](auto& reverting) {
            for (const auto& entry : job->tickets) reverting.erase(entry.first);
        });
        return;
    }
    // The lambda captures the ticket by value, and it holds the job, so the job stays alive until
    // the result comes back.
    const zorvane::RevertTicket& ticket = job->tickets[job->next].second;
    platform::Task::detached(
        [revertOriginal = neighbours_.revertOriginal, ticket, model = QPointer(this), job] {
            std::optional<RevertError> error;
            // Any throw becomes a RevertError: an unknown exception turns into a failure for the
            // original's url.
            try {
                revertOriginal(ticket);
            } catch (const RevertError& failure) {
                error = failure;
            } catch (const std::exception& failure) {
                error = RevertError::failed(ticket.originalURL, failure.what());
            } catch (...) {
                error = RevertError::failed(ticket.originalURL, "unknown error");
            }
            std::optional<RevertFailure> failure;
            if (error) {
                // A file that no longer matches its stamp because nothing is at its place any more
                // was moved or deleted, not changed.
                std::error_code missing;
                // symlink_status does not follow links, and the error_code overload reports an
                // error without throwing; a path with nothing at it reads as not_found.
                const bool gone = error->kind() == RevertError::Case::fileChanged &&
                                  std::filesystem::symlink_status(ticket.currentURL, missing).type() ==
                                      std::filesystem::file_type::not_found;
                failure.emplace(std::move(*error), gone ? std::optional(ticket.currentURL) : std::nullopt);
            }
            // The result goes back to the GUI thread; the QPointer drops it if the model is gone,
            // and the rest of the chain is then never started.
            postToGuiThread([model, job, failure = std::move(failure)] {
                if (model) model->finishRevert(job, failure);
            });
        });
}

void CompressionModel::finishRevert(std::shared_ptr<RevertJob> job, std::optional<RevertFailure> failure) {
    // job->next still points at the ticket that just ended, because the index only moves forward
    // below.
    const auto& [rowId, ticket] = job->tickets[job->next];
    if (failure) {
        job->errors.push_back(std::move(*failure));
    } else if (const auto at = findRow(rowId)) {
        // The original may come back under another name than the file the row showed.
        BatchRow& row = rowAt(*at);
        changeBookkeeping(batches_, [&](auto&) { row.isReverted = true; });
        changeBookkeeping(batches_, [&](auto&) { row.url = ticket.originalURL; });
    }
    // Moves to the next ticket and keeps the chain going, which also finishes the job when this
    // was the last ticket.
    ++job->next;
    revertNext(std::move(job));
}

QString CompressionModel::revertFailureMessage(const std::vector<RevertFailure>& failures) {
    // Two or more failures share one counted message; revertNext only calls this when the list is
    // not empty.
    if (failures.size() != 1) {
        return tr("%n originals couldn't be restored. Their files were left as they are.", nullptr,
                  static_cast<int>(failures.size()));
    }
    const RevertError& error = failures.front().error;
    // A file that was moved or deleted is reported by its old name before any other kind of error.
    if (const auto& goneFrom = failures.front().goneFrom) {
        return tr("%1 is no longer where it was compressed, so nothing was changed. The original is still "
                  "in the Trash.")
            .arg(fileName(*goneFrom));
    }
    const QString name = fileName(error.url());
    switch (error.kind()) {
        case RevertError::Case::originalMissing:
            return tr("The original of %1 is no longer in the Trash, so the compressed file was kept.")
                .arg(name);
        case RevertError::Case::fileChanged:
            return tr("%1 was changed after it was compressed, so it was left as it is. The original is "
                      "still in "
                      "the Trash.")
                .arg(name);
        case RevertError::Case::pathTaken:
            return tr("Another file is now called %1, so the original stayed in the Trash.").arg(name);
        case RevertError::Case::failed:
            return tr("The original of %1 couldn't be restored. Both files are safe: the compressed one is "
                      "where "
                      "it was, the original is in the Trash.")
                .arg(name);
        case RevertError::Case::bothInTrash:
            return tr("%1 couldn't be restored. Both the original and the compressed file are in the Trash, "
                      "so "
                      "you can put either one back from there.")
                .arg(name);
    }
    // Returned only if error.kind() is none of the cases listed above.
    return {};
}

}  // namespace brimvaler
