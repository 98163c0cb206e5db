#include "app/views/bottom_bar.h"

#include <algorithm>

#include "app/model/compression_model.h"
#include "app/updates/update_delegate.h"
#include "app/updates/updater.h"
#include "app/views/appearance.h"
#include "app/views/content_view_state.h"
#include "app/views/outcome_presentation.h"
#include "app/views/palette.h"

namespace brimvaler {

QString BottomBarTexts::clearItemsTitle(qsizetype count) {
    if (count < 2) return tr("Clear");
    return tr("Clear %1 Items").arg(count);
}

QString BottomBarTexts::stop() {
    return tr("Stop");
}

QString BottomBarTexts::clear() {
    return tr("Clear");
}

QString BottomBarTexts::readingFolder() {
    return tr("Reading folder\u2026");
}

QString BottomBarTexts::foundNothing(AppMode mode) {
    if (mode == AppMode::convert) return tr("No convertible images, videos or audio in there.");
    return tr("No supported images, documents, videos or audio in there.");
}

namespace {

std::ptrdiff_t failedCount(std::span<const ResultRow> rows) {
    return std::count_if(rows.begin(), rows.end(), [](const ResultRow& row) {
        return row.outcome && row.outcome->result.kind() == zorvane::CompressionOutcome::Result::Case::failed;
    });
}

}  // namespace

std::optional<QString> BottomBarTexts::shortFailureSummary(std::span<const ResultRow> rows) {
    const auto failed = failedCount(rows);
    if (failed == 0) return std::nullopt;
    if (failed == 1) return tr("1 file failed");
    return tr("%1 files failed").arg(failed);
}

std::optional<QString> BottomBarTexts::failureSummary(std::span<const ResultRow> rows) {
    const auto failed = failedCount(rows);
    if (failed == 0) return std::nullopt;
    if (failed == 1) return tr("1 file failed, original unchanged");
    return tr("%1 files failed, originals unchanged").arg(failed);
}

QString BottomBarTexts::recompressTitle(zorvane::CompressionLevel level) {
    return tr("Recompress at %1").arg(OutcomeTexts::title(level));
}

QString BottomBarTexts::recompressHelp(int count) {
    if (count == 1) return tr("Compress 1 file again, harder. The original is already in the Trash.");
    return tr("Compress %1 files again, harder. The originals are already in the Trash.").arg(count);
}

StatusArea presentStatusArea(const StatusAreaInputs& in) {
    StatusArea area;
    if (in.selectionCount > 0 && !in.isCurrentModeWorking && !in.isScanning) {
        area.kind = StatusArea::Case::selection;
        area.clearSelectionTitle = BottomBarTexts::clearItemsTitle(static_cast<qsizetype>(in.selectionCount));
    } else if (in.isScanning && !in.isCurrentModeWorking) {
        area.kind = StatusArea::Case::readingFolder;
        area.statusText = BottomBarTexts::readingFolder();
    } else if (in.isCurrentModeWorking) {
        area.kind = StatusArea::Case::working;
    } else if (!in.rows.empty()) {
        area.kind = StatusArea::Case::results;
        area.failureSummary = BottomBarTexts::failureSummary(in.rows);
        area.shortFailureSummary = BottomBarTexts::shortFailureSummary(in.rows);
        if (in.mode == AppMode::compress && in.recompressibleCount >= 1) {
            area.recompressTitle = BottomBarTexts::recompressTitle(in.level);
            area.recompressHelp = BottomBarTexts::recompressHelp(in.recompressibleCount);
        }
    } else if (in.foundNothingInCurrentMode) {
        area.kind = StatusArea::Case::nothingFound;
        area.statusText = BottomBarTexts::foundNothing(in.mode);
    } else {
        area.kind = StatusArea::Case::idle;
        area.showsUpdateChip = in.isUpdateDownloading || in.isUpdateReady;
    }
    return area;
}

BottomBarState::BottomBarState(QObject* parent) : QObject(parent), delegate_(&Updater::shared().delegate()) {
    connect(&Appearance::shared(), &Appearance::colorSchemeChanged, this, &BottomBarState::changed);
    follow();
}

void BottomBarState::setView(ContentViewState* view) {
    if (view == view_) return;
    view_ = view;
    follow();
    emit viewChanged();
}

void BottomBarState::setUpdateDelegate(UpdateDelegate* delegate) {
    if (delegate == delegate_) return;
    delegate_ = delegate;
    follow();
    emit viewChanged();
}

void BottomBarState::follow() {
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    const auto watch = [this](auto* sender, auto signal) {
        connections_.push_back(connect(sender, signal, this, &BottomBarState::refresh));
    };
    if (view_) {
        watch(view_.data(), &ContentViewState::viewStateChanged);
        connections_.push_back(
            connect(view_.data(), &ContentViewState::modelChanged, this, &BottomBarState::follow));
        if (CompressionModel* model = view_->model()) {
            for (auto signal :
                 {&CompressionModel::modeChanged, &CompressionModel::rowsChanged,
                  &CompressionModel::isScanningChanged, &CompressionModel::isCurrentModeWorkingChanged,
                  &CompressionModel::foundNothingInCurrentModeChanged,
                  &CompressionModel::recompressibleCountChanged, &CompressionModel::levelChanged}) {
                watch(model, signal);
            }
        }
    }
    if (delegate_) {
        watch(delegate_.data(), &UpdateDelegate::isDownloadingChanged);
        watch(delegate_.data(), &UpdateDelegate::isReadyToInstallChanged);
    }
    refresh();
}

void BottomBarState::refresh() {
    CompressionModel* model = view_ ? view_->model() : nullptr;
    StatusAreaInputs inputs;
    if (model) {
        inputs.mode = model->mode();
        inputs.selectionCount = view_->selection().size();
        inputs.isScanning = model->isScanning();
        inputs.isCurrentModeWorking = model->isCurrentModeWorking();
        inputs.rows = model->rows();
        inputs.foundNothingInCurrentMode = model->foundNothingInCurrentMode();
        inputs.recompressibleCount = model->recompressibleCount();
        inputs.level = model->level();
    }
    inputs.isUpdateDownloading = isUpdateDownloading();
    inputs.isUpdateReady = isUpdateReady();
    StatusArea area = presentStatusArea(inputs);
    const bool picker = inputs.mode == AppMode::compress;
    if (area == area_ && picker == showsLevelPicker_) return;
    area_ = std::move(area);
    showsLevelPicker_ = picker;
    emit changed();
}

bool BottomBarState::isUpdateDownloading() const {
    return delegate_ && delegate_->isDownloading();
}

bool BottomBarState::isUpdateReady() const {
    return delegate_ && delegate_->isReadyToInstall();
}

QColor BottomBarState::failureColor() const {
    return Appearance::shared().isDark() ? QColor(255, 105, 97) : QColor(215, 40, 30);
}

QColor BottomBarState::foundNothingColor() const {
    return Appearance::shared().isDark() ? QColor(255, 179, 64) : QColor(201, 110, 0);
}

QColor BottomBarState::secondaryColor() const {
    return withOpacity(inkColor(Appearance::shared().colorScheme()), 0.55);
}

void BottomBarState::stop() {
    if (CompressionModel* model = view_ ? view_->model() : nullptr) model->stop(model->mode());
}

void BottomBarState::clear() {
    if (CompressionModel* model = view_ ? view_->model() : nullptr) model->clear();
}

void BottomBarState::recompress() {
    if (CompressionModel* model = view_ ? view_->model() : nullptr) model->recompressHarder();
}

void BottomBarState::clearSelection() {
    CompressionModel* model = view_ ? view_->model() : nullptr;
    if (!model) return;
    model->removeRows(view_->selection());
    view_->setSelection({});
}

}  // namespace brimvaler
