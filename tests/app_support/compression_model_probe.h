#pragma once

// Reaches into the window model's private bookkeeping the way its operations do, for tests of what
// the model shows before those operations exist to drive it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "app/model/compression_model.h"

namespace brimvaler {

class CompressionModelProbe {
public:
    explicit CompressionModelProbe(CompressionModel& model) : model_(model) {}

    // A new batch of the mode with one row per file; rebuilds the rows. Returns the rows' ids.
    std::vector<QUuid> addBatch(AppMode mode, const std::vector<std::filesystem::path>& files,
                                zorvane::CompressionLevel level = zorvane::CompressionLevel::optimal,
                                std::optional<zorvane::ExportFormat> exportTarget = std::nullopt);
    void setOutcome(const QUuid& row, std::optional<zorvane::CompressionOutcome> outcome);
    void setProgress(const QUuid& row, std::optional<zorvane::FileCompressionProgress> progress);
    void setAwaitingFormat(const QUuid& row, std::vector<zorvane::ExportFormat> formats);
    void setReverted(const QUuid& row);
    // A scan of the mode under way.
    void addScan(AppMode mode);
    // A runner of the mode, or a suggested conversion; refreshes the work flags.
    void addRunner(AppMode mode);
    // A suggested conversion being committed, for the row or for no row.
    void addConversionTask(std::optional<QUuid> row = std::nullopt);
    // Every such commit ends.
    void endConversionTasks();
    void addReverting(const QUuid& row);
    void setPendingDrop(std::optional<CompressionModel::PendingDrop> drop) {
        model_.setPendingDrop(std::move(drop));
    }
    void setRevertFailure(std::optional<QString> text) { model_.setRevertFailure(std::move(text)); }
    // Runs the rebuild as every operation does after its change.
    void rebuildRows();
    // The row taken out of its batch, as removing it from the list does.
    void removeRow(const QUuid& row);

    // The bookkeeping as it stands.
    std::vector<QUuid> queue() const { return model_.queue_; }
    std::size_t runnerCount() const { return model_.runners_.size(); }
    std::size_t runningFileSets() const { return model_.runningFiles_.size(); }
    std::size_t exportJobCount() const { return model_.exportJobs_.size(); }
    std::size_t batchCount() const { return model_.batches_.size(); }
    std::size_t drainingCount() const { return model_.draining_.size(); }
    // The tasks of the scans under way.
    std::vector<CompressionModel::TaskRef> scanTasks() const {
        std::vector<CompressionModel::TaskRef> tasks;
        for (const auto& [id, scan] : model_.scans_) tasks.push_back(scan.task);
        return tasks;
    }
    // The level of the batch that holds the row.
    zorvane::CompressionLevel batchLevelOf(const QUuid& row) const;
    std::size_t conversionTaskCount() const { return model_.conversionTasks_.size(); }
    std::set<QUuid> reverting() const { return model_.reverting_; }
    CompressionModel::ConversionTargets pendingTargets() const { return model_.pendingTargets_; }

private:
    CompressionModel::BatchRow& row(const QUuid& id);

    CompressionModel& model_;
};

}  // namespace brimvaler
