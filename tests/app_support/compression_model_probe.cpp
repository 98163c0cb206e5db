#include "tests/app_support/compression_model_probe.h"

#include <algorithm>
#include <stdexcept>

namespace brimvaler {

std::vector<QUuid> CompressionModelProbe::addBatch(AppMode mode,
                                                   const std::vector<std::filesystem::path>& files,
                                                   zorvane::CompressionLevel level,
                                                   std::optional<zorvane::ExportFormat> exportTarget) {
    CompressionModel::Batch batch;
    batch.id = QUuid::createUuid();
    batch.mode = mode;
    batch.level = level;
    batch.exportTarget = exportTarget;
    std::vector<QUuid> ids;
    for (const auto& file : files) {
        CompressionModel::BatchRow row;
        row.id = QUuid::createUuid();
        row.url = file;
        row.level = level;
        ids.push_back(row.id);
        batch.rows.push_back(std::move(row));
    }
    model_.changeBookkeeping(model_.batches_, [&](auto& batches) { batches.push_back(std::move(batch)); });
    model_.rebuildRows();
    return ids;
}

void CompressionModelProbe::setOutcome(const QUuid& id, std::optional<zorvane::CompressionOutcome> outcome) {
    model_.changeBookkeeping(model_.batches_, [&](auto&) { row(id).outcome = std::move(outcome); });
    model_.rebuildRows();
}

void CompressionModelProbe::setProgress(const QUuid& id,
                                        std::optional<zorvane::FileCompressionProgress> progress) {
    model_.changeBookkeeping(model_.batches_, [&](auto&) { row(id).progress = progress; });
    model_.rebuildRows();
}

void CompressionModelProbe::setAwaitingFormat(const QUuid& id, std::vector<zorvane::ExportFormat> formats) {
    model_.changeBookkeeping(model_.batches_, [&](auto&) {
        row(id).isAwaitingFormat = true;
        row(id).availableFormats = std::move(formats);
    });
    model_.rebuildRows();
}

void CompressionModelProbe::setReverted(const QUuid& id) {
    model_.changeBookkeeping(model_.batches_, [&](auto&) { row(id).isReverted = true; });
    model_.rebuildRows();
}

void CompressionModelProbe::addScan(AppMode mode) {
    model_.changeBookkeeping(model_.scans_, [&](auto& scans) {
        scans.emplace(QUuid::createUuid(), CompressionModel::ScanEntry{mode, nullptr});
    });
    model_.refreshScanFlags();
}

void CompressionModelProbe::addRunner(AppMode mode) {
    const QUuid id = QUuid::createUuid();
    model_.changeBookkeeping(model_.runners_, [&](auto& runners) { runners.emplace(id, nullptr); });
    model_.changeBookkeeping(model_.runnerModes_, [&](auto& modes) { modes.emplace(id, mode); });
    model_.changeBookkeeping(model_.runningFiles_,
                             [&](auto& files) { files.emplace(id, std::set<std::filesystem::path>{}); });
    model_.refreshWorkFlags();
}

void CompressionModelProbe::addConversionTask(std::optional<QUuid> row) {
    model_.changeBookkeeping(model_.conversionTasks_,
                             [&](auto& tasks) { tasks.emplace(row.value_or(QUuid::createUuid()), nullptr); });
    model_.refreshWorkFlags();
}

void CompressionModelProbe::endConversionTasks() {
    model_.changeBookkeeping(model_.conversionTasks_, [](auto& tasks) { tasks.clear(); });
    model_.refreshWorkFlags();
}

void CompressionModelProbe::addReverting(const QUuid& id) {
    model_.changeBookkeeping(model_.reverting_, [&](auto& reverting) { reverting.insert(id); });
}

zorvane::CompressionLevel CompressionModelProbe::batchLevelOf(const QUuid& id) const {
    for (const auto& batch : model_.batches_) {
        for (const auto& row : batch.rows) {
            if (row.id == id) return batch.level;
        }
    }
    throw std::out_of_range("no such row");
}

void CompressionModelProbe::rebuildRows() {
    model_.rebuildRows();
}

void CompressionModelProbe::removeRow(const QUuid& id) {
    for (auto& batch : model_.batches_) {
        const auto found = std::find_if(batch.rows.begin(), batch.rows.end(),
                                        [&](const CompressionModel::BatchRow& row) { return row.id == id; });
        if (found == batch.rows.end()) continue;
        model_.changeBookkeeping(model_.batches_, [&](auto&) { batch.rows.erase(found); });
        model_.rebuildRows();
        return;
    }
    throw std::out_of_range("no such row");
}

CompressionModel::BatchRow& CompressionModelProbe::row(const QUuid& id) {
    for (auto& batch : model_.batches_) {
        for (auto& row : batch.rows) {
            if (row.id == id) return row;
        }
    }
    throw std::out_of_range("no such row");
}

}  // namespace brimvaler
