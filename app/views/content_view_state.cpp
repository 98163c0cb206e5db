/*
 * Holds the main window's view state between QML and CompressionModel. setModel connects the
 * model's signals to this object's notifications, points the row list at the same model, and
 * re-emits so bindings reread. Drops and picks go to the model's intake for the mode at that
 * moment. revealNextArrival takes a snapshot of a mode's row ids; rowIdsChanged then reveals the
 * first row outside that snapshot, once. Every setter emits only on a real change.
 */
#include "app/views/content_view_state.h"

#include "app/views/mode_picker.h"

namespace brimvaler {

namespace {

// Files dropped or chosen go to the model's intake of the mode they came in.
void addFiles(CompressionModel& model, AppMode mode, const std::vector<std::filesystem::path>& urls) {
    // An empty hand-over adds nothing.
    if (urls.empty()) return;
    if (mode == AppMode::convert) {
        model.addFilesToConvert(urls);
    } else {
        model.addFilesToCompress(urls);
    }
}

}  // namespace

ContentViewState::ContentViewState(QObject* parent) : ContentViewState(ViewClock::standard(), parent) {}

ContentViewState::ContentViewState(std::shared_ptr<ViewClock> clock, QObject* parent)
    : QObject(parent),
      clock_(std::move(clock)),
      presentFilePicker_(&FilePicker::showFilePicker),
      dropDelegate_({[this](bool targeted) { setIsTargeted(targeted); },
                     [this](std::optional<QPointF> location) { setDragLocation(location); },
                     [this](std::vector<std::filesystem::path> urls) { handleDrop(urls); }},
                    this) {
    // The row list uses the same clock as the view.
    rows_.setClock(clock_);
    connect(&rows_, &ResultRowsModel::idsChanged, this, &ContentViewState::rowIdsChanged);
}

void ContentViewState::setModel(CompressionModel* model) {
    if (model == model_) return;
    // Drops the old model's connections so a replaced model no longer drives this view.
    for (const auto& connection : modelConnections_) disconnect(connection);
    modelConnections_.clear();
    model_ = model;
    // The row list follows the same model, a null one included.
    rows_.follow(model);
    if (model) {
        // Each of these model signals maps to modelStateChanged, the single notifier for the
        // model-derived properties.
        for (auto changed :
             {&CompressionModel::modeChanged, &CompressionModel::rowsChanged,
              &CompressionModel::isWorkingInCompressChanged, &CompressionModel::isWorkingInConvertChanged,
              &CompressionModel::isCurrentModeWorkingChanged}) {
            modelConnections_.push_back(connect(model, changed, this, &ContentViewState::modelStateChanged));
        }
        // A mode change also clears the selection and may close the level menu, through
        // modeChanged.
        modelConnections_.push_back(
            connect(model, &CompressionModel::modeChanged, this, &ContentViewState::modeChanged));
    }
    // Emitted even when the model is null, so bindings fall back to the defaults of having no
    // model.
    emit modelChanged();
    emit modelStateChanged();
    // Whether the level menu is shown depends on the model's mode, so it is recomputed for the new
    // model.
    setLevelMenuShown();
}

void ContentViewState::revealNextArrival(AppMode mode) {
    if (!model_) return;
    awaitedArrival_ = mode;
    heldBeforeArrival_.clear();
    // Any row id outside this snapshot counts as part of the arrival.
    for (const QUuid& id : model_->rowIds(mode)) heldBeforeArrival_.insert(id);
}

void ContentViewState::rowIdsChanged() {
    // The list's rows are always those of the model's mode of this moment.
    if (!model_ || awaitedArrival_ != model_->mode()) return;
    const std::vector<ResultRow>& rows = rows_.rows();
    // Example: with {A, B} held and rows A, B, C, row 2 is revealed, and the reset stops any later
    // reveal.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (heldBeforeArrival_.count(rows[i].id)) continue;
        awaitedArrival_.reset();
        heldBeforeArrival_.clear();
        emit revealRow(static_cast<int>(i));
        return;
    }
}

int ContentViewState::modeIndex() const {
    // With no model the index is that of compress.
    return static_cast<int>(model_ ? model_->mode() : AppMode::compress);
}

bool ContentViewState::isConvert() const {
    return model_ && model_->mode() == AppMode::convert;
}

bool ContentViewState::isCompressWorking() const {
    return model_ && model_->isWorkingInCompress();
}

bool ContentViewState::isConvertWorking() const {
    return model_ && model_->isWorkingInConvert();
}

bool ContentViewState::showsResults() const {
    return model_ && (!model_->rows().empty() || model_->isCurrentModeWorking());
}

void ContentViewState::setIsTargeted(bool targeted) {
    if (targeted == isTargeted_) return;
    isTargeted_ = targeted;
    emit viewStateChanged();
}

void ContentViewState::setDragLocation(std::optional<QPointF> location) {
    // Both set and cleared locations count as changes.
    if (location == dragLocation_) return;
    dragLocation_ = location;
    emit viewStateChanged();
}

void ContentViewState::setIsLevelMenuOpen(bool open) {
    if (open == isLevelMenuOpen_) return;
    isLevelMenuOpen_ = open;
    emit viewStateChanged();
    // Opening or closing the menu can change whether it is shown.
    setLevelMenuShown();
}

void ContentViewState::setLevelMenuShown() {
    // isLevelMenuShown_ keeps the last value that was announced, so levelMenuShownChanged fires
    // only when the value flips.
    if (isLevelMenuShown() == isLevelMenuShown_) return;
    isLevelMenuShown_ = isLevelMenuShown();
    emit levelMenuShownChanged();
}

void ContentViewState::setSelection(std::set<QUuid> selection) {
    if (selection == selection_) return;
    selection_ = std::move(selection);
    emit selectionChanged();
    emit viewStateChanged();
}

void ContentViewState::selectMode(int index) {
    const auto mode = appModeAt(index);
    // An index with no mode, or a missing model, changes nothing.
    if (model_ && mode) model_->setMode(*mode);
}

void ContentViewState::pointerMoved(QPointF point) {
    // The pointer position updates without a signal; only entering emits.
    motion_.motion.pointer = point;
    if (!isHovered_) {
        isHovered_ = true;
        emit viewStateChanged();
    }
}

void ContentViewState::pointerLeft() {
    motion_.motion.pointer.reset();
    if (isHovered_) {
        isHovered_ = false;
        emit viewStateChanged();
    }
}

void ContentViewState::choose() {
    // The backdrop answers the press with a pulse.
    motion_.motion.pressDate = clock_->now();
    // The backdrop pulse is recorded even when no panel can open.
    if (!model_ || !presentFilePicker_) return;
    const AppMode mode = model_->mode();
    // Both captures are QPointers, so the view or the model going away before the panel answers is
    // tolerated. The captured mode keeps a later mode switch from redirecting the picked files.
    presentFilePicker_(mode == AppMode::convert, [self = QPointer(this), model = model_,
                                                  mode](const std::vector<std::filesystem::path>& urls) {
        // Files the user adds here are seen where they are added.
        if (self) self->awaitedArrival_.reset();
        if (model) addFiles(*model, mode, urls);
    });
}

bool ContentViewState::dragEntered(const QList<QUrl>& urls, QPointF location) {
    // Drops that fail validation are refused before the delegate hears of them.
    if (!FileDropDelegate::validateDrop(urls)) return false;
    dropDelegate_.dropEntered(location);
    return true;
}

void ContentViewState::dragMoved(QPointF location) {
    dropDelegate_.dropUpdated(location);
}

void ContentViewState::dragExited() {
    dropDelegate_.dropExited();
}

bool ContentViewState::dropped(const QList<QUrl>& urls) {
    return dropDelegate_.performDrop(urls);
}

void ContentViewState::handleDrop(const std::vector<std::filesystem::path>& urls) {
    // A drop in the window is seen where it lands: a hand-over still awaited moves the list no more.
    awaitedArrival_.reset();
    // Files go to the model's intake for the mode it shows at the moment of the drop.
    if (model_) addFiles(*model_, model_->mode(), urls);
}

void ContentViewState::modeChanged() {
    setSelection({});
    // The level menu is only shown in compress mode, so it closes on the switch to convert.
    if (model_ && model_->mode() == AppMode::convert) setIsLevelMenuOpen(false);
    setLevelMenuShown();
}

void ContentViewState::removeRows(const std::set<QUuid>& ids) {
    if (model_) model_->removeRows(ids);
}

void ContentViewState::stopRow(const QUuid& id) {
    if (model_) model_->stopRow(id);
}

void ContentViewState::convertSuggested(const QUuid& id) {
    if (model_) model_->convertSuggested(id);
}

void ContentViewState::keepOriginal(const QUuid& id) {
    if (model_) model_->keepOriginal(id);
}

void ContentViewState::revert(const std::set<QUuid>& ids) {
    if (model_) model_->revert(ids);
}

void ContentViewState::pickFormat(const QUuid& id, zorvane::ExportFormat format) {
    // The format is applied together with the current selection.
    if (model_) model_->pickFormat(id, selection_, format);
}

void ContentViewState::revealFiles(const std::vector<std::filesystem::path>& urls) {
    // The reveal action is called only when the model has one and there are paths to show.
    if (model_ && model_->revealInFinder() && !urls.empty()) model_->revealInFinder()(urls);
}

}  // namespace brimvaler
