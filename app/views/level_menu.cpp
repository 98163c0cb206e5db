/*
 * Backs the level picker and the level menu. LevelViewFollower rewires its connections whenever
 * its view or that view's model changes, and it emits changed on each update so QML re-reads every
 * property. LevelPickerState reads the model's level and the view's open flag. LevelMenuState
 * keeps a highlight of its own over selectableLevels. Rows are indices into selectableLevels; a
 * level missing from that list has no row and is reported as -1. Choosing by row or by Return sets
 * the model's level and then clears the view's open flag.
 */
#include "app/views/level_menu.h"

#include <algorithm>
#include <functional>

#include "app/model/compression_model.h"
#include "app/model/selectable_levels.h"
#include "app/views/content_view_state.h"
#include "app/views/outcome_presentation.h"

namespace brimvaler {

namespace {

using zorvane::CompressionLevel;

// Finds the level's position among the offered levels, or nullopt when it is not offered.
std::optional<int> offeredIndex(CompressionLevel level) {
    const auto found = std::find(selectableLevels.begin(), selectableLevels.end(), level);
    if (found == selectableLevels.end()) return std::nullopt;
    return static_cast<int>(found - selectableLevels.begin());
}

// Out-of-range rows, negative ones included, map to no level.
std::optional<CompressionLevel> offeredAt(int row) {
    if (row < 0 || row >= static_cast<int>(selectableLevels.size())) return std::nullopt;
    return selectableLevels[static_cast<std::size_t>(row)];
}

// Follows the view's flag and its model's level; a new model is followed anew.
std::vector<QMetaObject::Connection> followView(ContentViewState* view, QObject* receiver,
                                                const std::function<void()>& changed,
                                                const std::function<void()>& newModel) {
    // The connections are returned so that follow can drop them before wiring anew.
    std::vector<QMetaObject::Connection> connections;
    if (!view) return connections;
    connections.push_back(QObject::connect(view, &ContentViewState::viewStateChanged, receiver, changed));
    connections.push_back(QObject::connect(view, &ContentViewState::modelChanged, receiver, newModel));
    // The level signal is only wired to the model present right now; a later model arrives through
    // modelChanged, which runs follow again.
    if (CompressionModel* model = view->model()) {
        connections.push_back(QObject::connect(model, &CompressionModel::levelChanged, receiver, changed));
    }
    return connections;
}

}  // namespace

CompressionLevel movedHighlight(std::optional<CompressionLevel> highlighted, CompressionLevel bound,
                                int step) {
    // The highlight is tried first, then the bound level, then index 0; any of the first two
    // counts only if it is offered.
    std::optional<int> base = highlighted ? offeredIndex(*highlighted) : std::nullopt;
    if (!base) base = offeredIndex(bound);
    const int last = static_cast<int>(selectableLevels.size()) - 1;
    // Clamped, not wrapped. For example, from index 0 a step of -1 stays at 0, and from the last
    // index a step of +1 stays there.
    const int index = std::clamp(base.value_or(0) + step, 0, last);
    return selectableLevels[static_cast<std::size_t>(index)];
}

void LevelViewFollower::setView(ContentViewState* view) {
    // Setting the same view again neither rewires nor emits.
    if (view == view_) return;
    view_ = view;
    follow();
}

void LevelViewFollower::follow() {
    // Old connections are dropped first; otherwise every signal would fire changed once per
    // earlier follow.
    for (const auto& connection : connections_) QObject::disconnect(connection);
    connections_ = followView(
        view_, this, [this] { emit changed(); }, [this] { follow(); });
    // Emitted even when nothing signalled, since a new view or model means every property may
    // differ.
    emit changed();
}

QString LevelPickerState::title() const {
    // Empty when there is no view or no model; the same holds for helpText.
    return view() && view()->model() ? OutcomeTexts::title(view()->model()->level()) : QString();
}

QString LevelPickerState::helpText() const {
    return view() && view()->model() ? OutcomeTexts::explanation(view()->model()->level()) : QString();
}

bool LevelPickerState::isOpen() const {
    return view() && view()->isLevelMenuOpen();
}

void LevelPickerState::toggle() {
    if (view()) view()->setIsLevelMenuOpen(!view()->isLevelMenuOpen());
}

int LevelMenuState::rowCount() const {
    return static_cast<int>(selectableLevels.size());
}

CompressionLevel LevelMenuState::boundLevel() const {
    // Without a view or model, optimal stands in as the bound level.
    return view() && view()->model() ? view()->model()->level() : CompressionLevel(CompressionLevel::optimal);
}

int LevelMenuState::highlightedRow() const {
    // A highlight that is not offered, such as an unlisted bound level, has no row.
    return highlighted_ ? offeredIndex(*highlighted_).value_or(-1) : -1;
}

int LevelMenuState::currentRow() const {
    return offeredIndex(boundLevel()).value_or(-1);
}

QString LevelMenuState::title(int row) const {
    const auto level = offeredAt(row);
    return level ? OutcomeTexts::title(*level) : QString();
}

QString LevelMenuState::subtitle(int row) const {
    const auto level = offeredAt(row);
    return level ? OutcomeTexts::subtitle(*level) : QString();
}

void LevelMenuState::setHighlighted(std::optional<CompressionLevel> level) {
    // An unchanged highlight does not emit.
    if (level == highlighted_) return;
    highlighted_ = level;
    emit changed();
}

void LevelMenuState::shown() {
    // The bound level is highlighted even when it is not offered, so Return can still confirm it.
    setHighlighted(boundLevel());
}

void LevelMenuState::moveHighlight(int step) {
    setHighlighted(movedHighlight(highlighted_, boundLevel(), step));
}

void LevelMenuState::close() {
    if (view()) view()->setIsLevelMenuOpen(false);
}

void LevelMenuState::choose(int row) {
    const auto level = offeredAt(row);
    // An invalid row, or a missing view or model, changes nothing and leaves the menu open.
    if (!level || !view() || !view()->model()) return;
    view()->model()->setLevel(*level);
    close();
}

void LevelMenuState::pointerEntered(int row) {
    // Entering a row outside the list leaves the highlight as it was.
    if (const auto level = offeredAt(row)) setHighlighted(level);
}

bool LevelMenuState::handleKey(int key) {
    switch (key) {
        case Qt::Key_Up:
            moveHighlight(-1);
            return true;
        case Qt::Key_Down:
            moveHighlight(+1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The highlight may be a level the menu does not offer (the bound one): it is kept.
            if (highlighted_ && view() && view()->model()) {
                view()->model()->setLevel(*highlighted_);
                close();
            }
            // Return counts as handled even when there was nothing to set.
            return true;
        case Qt::Key_Escape:
            close();
            return true;
        // Unhandled keys return false so the caller can pass them on.
        default:
            return false;
    }
}

}  // namespace brimvaler
