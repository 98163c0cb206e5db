/*
 * Builds the model's starting level from the saved word, fills in production neighbours, and wires
 * each derived value's signal to the signals of the fields it reads. Changing the mode refreshes
 * the scan flags and rebuilds the shown rows from the batches of that mode. A change to one row
 * rebuilds only that row's shown entry while the shown list still matches the batch layout. The
 * work and scan flags are recomputed from the runner, conversion-task and scan maps, and each
 * assignment notifies only when the value really changes.
 */
#include "app/model/compression_model.h"

#include <algorithm>

#include "app/model/application_id.h"
#include "app/model/selectable_levels.h"
#include "engine/images/image_conversion_preparation.h"
#include "platform/log/system_log.h"
#include "platform/runtime/task_context.h"

namespace brimvaler {

zorvane::CompressionLevel levelFromSavedWord(const std::optional<QString>& word) {
    // Nothing saved yet opens at optimal.
    if (!word) return zorvane::CompressionLevel::optimal;
    const auto level = zorvane::CompressionLevel::fromStoredValue(word->toStdString());
    // A word that fromStoredValue does not recognise also falls back to optimal rather than
    // failing.
    if (!level) return zorvane::CompressionLevel::optimal;
    // A stored light (or lossless) opens at optimal: the window offers only optimal and hard.
    if (std::find(selectableLevels.begin(), selectableLevels.end(), *level) == selectableLevels.end()) {
        return zorvane::CompressionLevel::optimal;
    }
    return *level;
}

namespace {

// A named function, so that its address can fill revertOriginal.
void revertWithTrash(const zorvane::RevertTicket& ticket) {
    zorvane::revert(ticket);
}

// Every neighbour the caller left empty becomes the production one.
CompressionModel::Neighbours withProductionDefaults(CompressionModel::Neighbours neighbours) {
    if (!neighbours.scanForConversion) neighbours.scanForConversion = &CompressionModel::scanForConversion;
    if (!neighbours.volumeInfo) neighbours.volumeInfo = std::make_shared<SystemVolumeInfo>();
    if (!neighbours.compressionLogger) {
        // The lambda shares ownership of the log, so the log lives as long as neighbours_ keeps
        // the logger.
        auto log = std::make_shared<platform::log::SystemLog>(applicationId, "compression");
        neighbours.compressionLogger = [log](std::string_view message) {
            log->write(platform::log::Level::error, message);
        };
    }
    if (!neighbours.commitConversion) {
        neighbours.commitConversion = [](zorvane::ImageConversion& conversion) {
            return zorvane::commitImageConversion(conversion);
        };
    }
    if (!neighbours.revertOriginal) neighbours.revertOriginal = &revertWithTrash;
    return neighbours;
}

}  // namespace

// level_ reads the settings parameter before settings_ moves it away. This works because members
// initialise in declaration order, and level_ is declared before settings_.
CompressionModel::CompressionModel(std::shared_ptr<CompressionServicing> service, Collect collect,
                                   RevealInFinder revealInFinder, std::shared_ptr<Settings> settings,
                                   Neighbours neighbours, QObject* parent)
    : QObject(parent),
      level_(levelFromSavedWord(settings->compressionLevel())),
      service_(std::move(service)),
      collect_(std::move(collect)),
      revealInFinder_(std::move(revealInFinder)),
      settings_(std::move(settings)),
      neighbours_(withProductionDefaults(std::move(neighbours))) {
    // Derived values follow the fields they read.
    for (auto changed : {&CompressionModel::modeChanged, &CompressionModel::isWorkingInCompressChanged,
                         &CompressionModel::isWorkingInConvertChanged}) {
        // Any of these changes re-sends the derived signal, even when the derived value itself
        // stays the same.
        connect(this, changed, this, &CompressionModel::isCurrentModeWorkingChanged);
    }
    for (auto changed : {&CompressionModel::isWorkingChanged, &CompressionModel::isWorkingInCompressChanged,
                         &CompressionModel::isWorkingInConvertChanged}) {
        connect(this, changed, this, &CompressionModel::isWorkingOnlyInConvertChanged);
    }
    for (auto changed : {&CompressionModel::modeChanged, &CompressionModel::foundNothingByModeChanged}) {
        connect(this, changed, this, &CompressionModel::foundNothingInCurrentModeChanged);
    }
    for (auto changed : {&CompressionModel::modeChanged, &CompressionModel::levelChanged,
                         &CompressionModel::bookkeepingChanged}) {
        // The recompressible count depends on the mode, the level and the bookkeeping, so any of
        // them re-notifies it.
        connect(this, changed, this, &CompressionModel::recompressibleCountChanged);
    }
    connect(this, &CompressionModel::bookkeepingChanged, this, &CompressionModel::workProgressChanged);
    connect(this, &CompressionModel::bookkeepingChanged, this, &CompressionModel::compressedFileCountChanged);
}

// Releasing the model cancels nothing: a runner keeps what it needs until it ends.
CompressionModel::~CompressionModel() = default;

void CompressionModel::setMode(AppMode mode) {
    // The same mode refreshes nothing and sends no signal.
    if (mode == mode_) return;
    mode_ = mode;
    // Scan flags come first because isScanning filters scans_ by mode_.
    refreshScanFlags();
    rebuildRows();
    emit modeChanged();
}

void CompressionModel::setLevel(zorvane::CompressionLevel level) {
    assign(level_, level, &CompressionModel::levelChanged);
    saveLevel();
}

void CompressionModel::saveLevel() {
    settings_->setCompressionLevel(
        QString::fromUtf8(level_.rawValue().data(), static_cast<qsizetype>(level_.rawValue().size())));
}

bool CompressionModel::isCurrentModeWorking() const {
    return mode_ == AppMode::convert ? isWorkingInConvert_ : isWorkingInCompress_;
}

bool CompressionModel::isWorkingOnlyInConvert() const {
    return isWorking_ && !isWorkingInCompress_ && isWorkingInConvert_;
}

bool CompressionModel::foundNothingInCurrentMode() const {
    const auto entry = foundNothingByMode_.find(mode_);
    return entry != foundNothingByMode_.end() && entry->second;
}

// Every batch is walked in order, so a hidden mode's ids also come out in list order.
std::vector<QUuid> CompressionModel::rowIds(AppMode mode) const {
    std::vector<QUuid> ids;
    for (const Batch& batch : batches_) {
        if (batch.mode != mode) continue;
        for (const BatchRow& row : batch.rows) ids.push_back(row.id);
    }
    return ids;
}

void CompressionModel::rebuildRows() {
    std::vector<ResultRow> rows;
    std::size_t count = 0;
    // Counting first lets reserve size the vector exactly. For example, batches of 3 compress rows
    // and 2 convert rows reserve 3 in compress mode.
    for (const Batch& batch : batches_) count += batch.mode == mode_ ? batch.rows.size() : 0;
    rows.reserve(count);
    for (const Batch& batch : batches_) {
        if (batch.mode != mode_) continue;
        for (const BatchRow& row : batch.rows) rows.push_back(makeResultRow(row, batch));
    }
    // setRows compares with rows_, so an identical rebuild sends no rowsChanged. The lifetime
    // total is then recounted over all rows.
    setRows(std::move(rows));
    updateLifetimeTotal();
}

void CompressionModel::rebuildRow(RowPosition at) {
    const Batch& batch = batches_[at.batch];
    const BatchRow& row = batch.rows[at.row];
    if (batch.mode == mode_) {
        // The shown index is the row's place in its batch plus the rows of every earlier batch of
        // the shown mode. For example, row 1 of batch 2, after a 4-row batch of this mode and one
        // batch of the other mode, shows at 5.
        std::size_t index = at.row;
        for (std::size_t b = 0; b < at.batch; ++b) {
            if (batches_[b].mode == mode_) index += batches_[b].rows.size();
        }
        // The shown rows no longer follow the batches: all of them again.
        if (index >= rows_.size() || rows_[index].id != row.id) {
            rebuildRows();
            return;
        }
        ResultRow shown = makeResultRow(row, batch);
        // Only a real difference replaces the row and emits, so repeated identical reports stay
        // silent.
        if (!(shown == rows_[index])) {
            rows_[index] = std::move(shown);
            emit rowsChanged();
        }
    }
    // This runs for rows of either mode, so a hidden mode's rows still update the lifetime total.
    updateLifetimeTotal(row);
}

ResultRow CompressionModel::makeResultRow(const BatchRow& row, const Batch& batch) {
    ResultRow result;
    result.id = row.id;
    // A converted outcome shows its destination file in place of the dropped one.
    const bool converted =
        row.outcome && row.outcome->result.kind() == zorvane::CompressionOutcome::Result::Case::converted;
    result.url = converted ? row.outcome->result.destination() : row.url;
    result.requestedLevel = row.level;
    result.outcome = row.outcome;
    // Progress shows only while the row has no outcome and awaits no target.
    if (!row.outcome && !row.isAwaitingFormat) result.progress = row.progress;
    result.isReverted = row.isReverted;
    // The row's look follows its batch's mode, not the mode currently shown.
    result.isConverting = batch.mode == AppMode::convert;
    result.availableFormats = row.availableFormats;
    result.isAwaitingFormat = row.isAwaitingFormat;
    return result;
}

void CompressionModel::refreshScanFlags() {
    // isScanningAny counts every scan, while isScanning counts only scans of the shown mode.
    assign(isScanningAny_, !scans_.empty(), &CompressionModel::isScanningAnyChanged);
    const bool scanningHere = std::any_of(scans_.begin(), scans_.end(),
                                          [this](const auto& entry) { return entry.second.mode == mode_; });
    assign(isScanning_, scanningHere, &CompressionModel::isScanningChanged);
}

void CompressionModel::refreshWorkFlags() {
    const auto runs = [this](AppMode mode) {
        return std::any_of(runnerModes_.begin(), runnerModes_.end(),
                           [mode](const auto& entry) { return entry.second == mode; });
    };
    // Conversion tasks count as compress-mode work, whichever mode is shown.
    const bool compress = runs(AppMode::compress) || !conversionTasks_.empty();
    const bool convert = runs(AppMode::convert);
    assign(isWorkingInCompress_, compress, &CompressionModel::isWorkingInCompressChanged);
    assign(isWorkingInConvert_, convert, &CompressionModel::isWorkingInConvertChanged);
    // isWorking is assigned last, so its signal fires after both per-mode flags already hold their
    // new values.
    assign(isWorking_, compress || convert, &CompressionModel::isWorkingChanged);
}

}  // namespace brimvaler
