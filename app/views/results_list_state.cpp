/*
 * Runs the results list's interaction rules on top of a ContentViewState: it reads that state's
 * rows and selection, writes the selection back, and sends every row action through callbacks_,
 * which setContent points at the content. Mouse presses and keys go through clickRow and
 * moveSelection, which keep an anchor for Shift ranges and a cursor for the keys. The preview is a
 * path that togglePreview opens, requestStep moves and setPreviewed changes. followPreview and
 * followSelection keep the preview and the selection in step, and a change in row ids prunes the
 * selection of rows that went.
 */
#include "app/views/results_list_state.h"

#include <QMimeDatabase>

#include <algorithm>
#include <system_error>

#include "app/views/bottom_bar.h"
#include "app/views/byte_count_format.h"
#include "app/views/content_view_state.h"

namespace brimvaler {

namespace {

using Path = std::filesystem::path;

bool isFinished(const ResultRow& row) {
    return !row.isWorking();
}

// The error_code overload keeps a missing or unreadable path from throwing; an empty path counts
// as absent.
bool existsOnDisk(const Path& url) {
    std::error_code error;
    return !url.empty() && std::filesystem::exists(url, error);
}

QUuid idFromText(const QString& text) {
    return QUuid::fromString(text);
}

QString symbolOf(ResultsListState::MenuItem::Kind kind) {
    switch (kind) {
        case ResultsListState::MenuItem::Kind::revert:
            return QStringLiteral("arrow.uturn.backward");
        case ResultsListState::MenuItem::Kind::clear:
            return QStringLiteral("xmark");
        case ResultsListState::MenuItem::Kind::divider:
            break;
    }
    return {};
}

}  // namespace

QString clearTitle(long long count) {
    return BottomBarTexts::clearItemsTitle(static_cast<qsizetype>(count));
}

QString revertTitle(long long count) {
    // Counts of 0 and 1 both give the singular title; a count of 3 gives Revert 3 Files to
    // Original.
    if (count < 2) return QCoreApplication::translate("ResultsList", "Revert to Original");
    return QCoreApplication::translate("ResultsList", "Revert %1 Files to Original").arg(count);
}

// File checks use the real file system until setFileExists replaces them.
ResultsListState::ResultsListState(QObject* parent) : QObject(parent), fileExists_(&existsOnDisk) {}

ContentViewState* ResultsListState::content() const {
    return content_;
}

// Setting the same content again does nothing, so connections are never doubled. The old
// connections are cut first; after that, selection changes and id changes in the new content's
// rows reach this object, and the callbacks bind to the new content.
void ResultsListState::setContent(ContentViewState* content) {
    if (content == content_) return;
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    content_ = content;
    if (content) {
        connections_.push_back(connect(content, &ContentViewState::selectionChanged, this,
                                       &ResultsListState::selectionDidChange));
        connections_.push_back(
            connect(content->rows(), &ResultRowsModel::idsChanged, this, &ResultsListState::pruneSelection));
        callbacks_ = {
            [content](const Ids& ids) { content->removeRows(ids); },
            [content](const QUuid& id) { content->stopRow(id); },
            [content](const QUuid& id) { content->convertSuggested(id); },
            [content](const QUuid& id) { content->keepOriginal(id); },
            [content](const Ids& ids) { content->revert(ids); },
            [content](const QUuid& id, zorvane::ExportFormat format) { content->pickFormat(id, format); },
            [content](const std::vector<Path>& urls) { content->revealFiles(urls); },
        };
    }
    emit contentChanged();
    // selectionDidChange runs last, so QML and the preview see the new content's selection.
    selectionDidChange();
}

// applyPending makes a merge that is still waiting for the frame's end visible now, so indexes
// found here match the latest model rows.
const std::vector<ResultRow>& ResultsListState::rows() const {
    static const std::vector<ResultRow> none;
    if (!content_) return none;
    content_->rows()->applyPending();
    return content_->rows()->rows();
}

const ResultsListState::Ids& ResultsListState::selection() const {
    static const Ids none;
    return content_ ? content_->selection() : none;
}

void ResultsListState::setSelection(Ids selection) {
    if (content_) content_->setSelection(std::move(selection));
}

void ResultsListState::selectionDidChange() {
    emit selectionChanged();
    followSelection();
}

std::optional<std::size_t> ResultsListState::indexOf(const QUuid& id) const {
    const auto& all = rows();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].id == id) return i;
    }
    return std::nullopt;
}

// A row outside the selection, or a selection of one, converts just that row, so the answer is 1.
// Otherwise every selected row that awaits a format and offers this one counts: with three
// selected and two of them offering it, the answer is 2.
int ResultsListState::selectedCount(zorvane::ExportFormat format, const QUuid& rowId) const {
    const Ids& selected = selection();
    if (!selected.count(rowId) || selected.size() < 2) return 1;
    return static_cast<int>(std::count_if(rows().begin(), rows().end(), [&](const ResultRow& row) {
        return selected.count(row.id) && row.isAwaitingFormat &&
               std::find(row.availableFormats.begin(), row.availableFormats.end(), format) !=
                   row.availableFormats.end();
    }));
}

// Only finished rows are removed. Their ids are then taken out of the selection, while selected
// working rows stay selected.
void ResultsListState::removeSelected() {
    Ids finished;
    for (const ResultRow& row : rows()) {
        if (isSelected(row.id) && isFinished(row)) finished.insert(row.id);
    }
    if (finished.empty()) return;
    if (callbacks_.onRemove) callbacks_.onRemove(finished);
    Ids kept = selection();
    for (const QUuid& id : finished) kept.erase(id);
    setSelection(std::move(kept));
}

// The pointers point into rows(), so they hold only while that list is unchanged.
std::vector<const ResultRow*> ResultsListState::previewableRows() const {
    std::vector<const ResultRow*> found;
    for (const ResultRow& row : rows()) {
        if (isFinished(row) && fileExists_(row.url)) found.push_back(&row);
    }
    return found;
}

std::vector<Path> ResultsListState::previewItems() const {
    const auto previewable = previewableRows();
    std::vector<Path> selected;
    for (const ResultRow* row : previewable) {
        if (isSelected(row->id)) selected.push_back(row->url);
    }
    // With at most one selected previewable row, the preview steps through all previewable rows;
    // with two or more, only through the selected ones.
    if (selected.size() >= 2) return selected;
    std::vector<Path> all;
    all.reserve(previewable.size());
    for (const ResultRow* row : previewable) all.push_back(row->url);
    return all;
}

void ResultsListState::togglePreview() {
    if (previewed_) {
        setPreviewed(std::nullopt);
        return;
    }
    // Opens on the first selected previewable row in list order; with none, the preview stays
    // closed.
    for (const ResultRow* row : previewableRows()) {
        if (isSelected(row->id)) {
            setPreviewed(row->url);
            return;
        }
    }
}

void ResultsListState::setPreviewed(std::optional<Path> url) {
    // This equality check ends the loop in which followPreview sets the selection and
    // followSelection sets the preview back to the same path.
    if (url == previewed_) return;
    previewed_ = std::move(url);
    emit previewChanged();
    if (previewed_) followPreview();
}

void ResultsListState::followPreview() {
    // A selection of several rows is kept so the preview can step within it; otherwise the
    // previewed row becomes the only selected row.
    if (selection().size() >= 2) return;
    for (const ResultRow& row : rows()) {
        if (row.url == *previewed_) {
            setSelection({row.id});
            return;
        }
    }
}

void ResultsListState::followSelection() {
    // Acts only while previewing with exactly one row selected, and only if that row is
    // previewable.
    if (!previewed_ || selection().size() != 1) return;
    for (const ResultRow* row : previewableRows()) {
        if (isSelected(row->id)) {
            setPreviewed(row->url);
            return;
        }
    }
}

void ResultsListState::requestStep(int offset) {
    // A fresh id makes two presses of the same key distinct PreviewStep values.
    previewStep_ = PreviewStep{offset, QUuid::createUuid()};
    stepPreview();
}

void ResultsListState::stepPreview() {
    if (!previewed_ || !previewStep_) return;
    const auto items = previewItems();
    const auto at = std::find(items.begin(), items.end(), *previewed_);
    // A previewed file that is no longer among the items stops the step.
    if (at == items.end()) return;
    // Worked: with five items, the preview on the last one and offset 1, the index is 5, clamped
    // to 4, so setPreviewed sees the same path and nothing changes.
    const auto index = static_cast<long long>(at - items.begin()) + previewStep_->offset;
    const auto clamped = std::clamp<long long>(index, 0, static_cast<long long>(items.size()) - 1);
    setPreviewed(items[static_cast<std::size_t>(clamped)]);
}

std::vector<ResultsListState::MenuItem> ResultsListState::menuItems(const Ids& ids) const {
    Ids revertable;
    Ids removable;
    for (const ResultRow& row : rows()) {
        if (!ids.count(row.id)) continue;
        // A row can be reverted when it has not been reverted already and its outcome carries a
        // revert; any finished row can be cleared.
        if (!row.isReverted && row.outcome && row.outcome->revert) revertable.insert(row.id);
        if (isFinished(row)) removable.insert(row.id);
    }
    std::vector<MenuItem> items;
    if (!revertable.empty()) {
        items.push_back({MenuItem::Kind::revert, revertTitle(static_cast<long long>(revertable.size())),
                         symbolOf(MenuItem::Kind::revert), false, revertable});
        // A default MenuItem is a divider, and it follows the revert entry whenever there is one.
        items.push_back({});
    }
    if (!removable.empty()) {
        items.push_back({MenuItem::Kind::clear, clearTitle(static_cast<long long>(removable.size())),
                         symbolOf(MenuItem::Kind::clear), true, removable});
    }
    return items;
}

void ResultsListState::revealRows(const Ids& ids) const {
    std::vector<Path> urls;
    for (const ResultRow& row : rows()) {
        if (ids.count(row.id) && fileExists_(row.url)) urls.push_back(row.url);
    }
    // Every existing file goes to the file manager in one call; with no existing files, no call is
    // made.
    if (!urls.empty() && callbacks_.reveal) callbacks_.reveal(urls);
}

void ResultsListState::pruneSelection() {
    const Ids& selected = selection();
    Ids kept;
    for (const ResultRow& row : rows()) {
        if (selected.count(row.id)) kept.insert(row.id);
    }
    // kept is a subset of the selection, so a size difference means some selected row left the
    // list.
    if (kept.size() != selected.size()) setSelection(std::move(kept));
}

void ResultsListState::clickRow(const QUuid& id, Qt::KeyboardModifiers modifiers) {
    if (!indexOf(id)) return;
    // Shift spans from the anchor only while the anchor row is still listed; otherwise the press
    // falls through to a plain or Ctrl press.
    if (modifiers & Qt::ShiftModifier && anchor_ && indexOf(*anchor_)) {
        const std::size_t from = *indexOf(*anchor_);
        const std::size_t to = *indexOf(id);
        Ids range;
        // The range is inclusive and in list order whichever way it runs: with the anchor at 4, a
        // press on 1 selects rows 1 to 4. The anchor itself stays put.
        for (std::size_t i = std::min(from, to); i <= std::max(from, to); ++i) range.insert(rows()[i].id);
        cursor_ = id;
        setSelection(std::move(range));
        return;
    }
    anchor_ = id;
    cursor_ = id;
    if (modifiers & Qt::ControlModifier) {
        Ids toggled = selection();
        // erase returns 0 for an id that was not selected, and that is the case that inserts it.
        if (!toggled.erase(id)) toggled.insert(id);
        setSelection(std::move(toggled));
        return;
    }
    setSelection({id});
}

void ResultsListState::moveSelection(long long offset, bool extend) {
    const auto& all = rows();
    if (all.empty()) return;
    // From the row last moved to, else from the selection's edge in the direction of travel.
    long long from = -1;
    if (cursor_ && isSelected(*cursor_)) {
        if (const auto at = indexOf(*cursor_)) from = static_cast<long long>(*at);
    }
    if (from < 0) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!isSelected(all[i].id)) continue;
            from = static_cast<long long>(i);
            if (offset < 0) break;
        }
    }
    const long long last = static_cast<long long>(all.size()) - 1;
    // With nothing selected in a list of 10, Down gives row 0, Up gives max(9 - 1 + 1, 0) = 9, and
    // Home (offset -10) gives max(9 - 10 + 1, 0) = 0.
    const long long next = from < 0
                               ? (offset > 0 ? std::min(offset - 1, last) : std::max(last + offset + 1, 0LL))
                               : std::clamp(from + offset, 0LL, last);
    const QUuid id = all[static_cast<std::size_t>(next)].id;
    // The move extends the selection only when the anchor is still listed; the chosen row also
    // becomes the cursor through clickRow.
    clickRow(id, extend && anchor_ && indexOf(*anchor_) ? Qt::ShiftModifier : Qt::NoModifier);
}

void ResultsListState::selectAll() {
    Ids all;
    for (const ResultRow& row : rows()) all.insert(row.id);
    if (all.empty()) return;
    // The anchor and cursor fall back to the first row when they are unset or gone, so later Shift
    // moves have a place to start.
    if (!anchor_ || !indexOf(*anchor_)) anchor_ = rows().front().id;
    if (!cursor_ || !indexOf(*cursor_)) cursor_ = rows().front().id;
    setSelection(std::move(all));
}

int ResultsListState::rowIndex(const QString& id) const {
    const auto at = indexOf(idFromText(id));
    return at ? static_cast<int>(*at) : -1;
}

QString ResultsListState::rowId(int index) const {
    const std::vector<ResultRow>& shown = rows();
    if (index < 0 || static_cast<std::size_t>(index) >= shown.size()) return {};
    return shown[static_cast<std::size_t>(index)].id.toString(QUuid::WithoutBraces);
}

QString ResultsListState::menuRowForKey(int key, int modifiers) const {
    const Qt::KeyboardModifiers pressed = Qt::KeyboardModifiers(modifiers) & ~Qt::KeypadModifier;
    const bool opensMenu = (key == Qt::Key_Menu && pressed == Qt::NoModifier) ||
                           (key == Qt::Key_F10 && pressed == Qt::ShiftModifier);
    if (!opensMenu) return {};
    // The row the keys last reached when it is selected, else the first selected row.
    if (cursor_ && isSelected(*cursor_) && indexOf(*cursor_)) return cursor_->toString(QUuid::WithoutBraces);
    for (const ResultRow& row : rows()) {
        if (isSelected(row.id)) return row.id.toString(QUuid::WithoutBraces);
    }
    return {};
}

bool ResultsListState::handleListKey(int key, Qt::KeyboardModifiers modifiers) {
    const Qt::KeyboardModifiers pressed = modifiers & ~Qt::KeypadModifier;
    switch (key) {
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            // Delete and Backspace with any modifier are left unhandled.
            if (pressed != Qt::NoModifier) return false;
            removeSelected();
            return true;
        case Qt::Key_Space:
            togglePreview();
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End: {
            // Only no modifier, or Shift alone, moves the selection; Shift extends it.
            if ((pressed & ~Qt::ShiftModifier) != Qt::NoModifier) return false;
            const long long rowCount = static_cast<long long>(rows().size());
            // A page is at least one row, even when pageRows_ is 0 or negative.
            const long long page = std::max(pageRows_, 1);
            // Home and End move by the row count, which the clamp in moveSelection turns into the
            // first or last row.
            const long long offset = key == Qt::Key_Up         ? -1
                                     : key == Qt::Key_Down     ? 1
                                     : key == Qt::Key_PageUp   ? -page
                                     : key == Qt::Key_PageDown ? page
                                     : key == Qt::Key_Home     ? -rowCount
                                                               : rowCount;
            moveSelection(offset, pressed & Qt::ShiftModifier);
            return true;
        }
        case Qt::Key_A:
            if (pressed != Qt::ControlModifier) return false;
            selectAll();
            return true;
        default:
            return false;
    }
}

bool ResultsListState::handlePreviewKey(int key, Qt::KeyboardModifiers modifiers) {
    // Arrow keys carry the keypad flag; any other modifier lets the key through.
    const bool plain = (modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
    switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (!plain) return false;
            requestStep(key == Qt::Key_Up ? -1 : 1);
            return true;
        case Qt::Key_Space:
        case Qt::Key_Escape:
            if (!plain) return false;
            setPreviewed(std::nullopt);
            return true;
        default:
            return false;
    }
}

QString ResultsListState::previewedPath() const {
    return previewed_ ? QString::fromStdString(previewed_->string()) : QString();
}

QString ResultsListState::previewName() const {
    return previewed_ ? QString::fromStdString(previewed_->filename().string()) : QString();
}

QString ResultsListState::previewKind() const {
    if (!previewed_) return {};
    // MatchExtension judges by the file name alone, without reading the file; an unknown extension
    // gives the default type and the title Document.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(previewed_->string()),
                                                           QMimeDatabase::MatchExtension);
    return type.isDefault() ? tr("Document") : type.comment();
}

QString ResultsListState::previewSize() const {
    if (!previewed_) return {};
    std::error_code error;
    const auto size = std::filesystem::file_size(*previewed_, error);
    // A file that can no longer be sized shows no size instead of throwing.
    if (error) return {};
    return ByteCountFormat::format(static_cast<std::int64_t>(size));
}

int ResultsListState::cursorIndex() const {
    const auto at = cursor_ ? indexOf(*cursor_) : std::nullopt;
    return at ? static_cast<int>(*at) : -1;
}

void ResultsListState::click(const QString& id, int modifiers) {
    clickRow(idFromText(id), Qt::KeyboardModifiers(modifiers));
}

void ResultsListState::doubleClick(const QString& id) {
    const QUuid row = idFromText(id);
    // Double-clicking a selected row reveals the whole selection; otherwise only that row is
    // revealed.
    revealRows(isSelected(row) ? selection() : Ids{row});
}

bool ResultsListState::listKey(int key, int modifiers) {
    return handleListKey(key, Qt::KeyboardModifiers(modifiers));
}

bool ResultsListState::previewKey(int key, int modifiers) {
    return handlePreviewKey(key, Qt::KeyboardModifiers(modifiers));
}

QVariantList ResultsListState::contextMenu(const QString& id) {
    const QUuid row = idFromText(id);
    // shownMenu_ keeps the items as they were shown, so activateMenuItem acts on the ids the menu
    // was built from even if the selection changes in between.
    shownMenu_ = menuItems(isSelected(row) ? selection() : Ids{row});
    QVariantList items;
    for (const MenuItem& item : shownMenu_) {
        QVariantMap entry;
        switch (item.kind) {
            case MenuItem::Kind::revert:
                entry[QStringLiteral("kind")] = QStringLiteral("revert");
                break;
            case MenuItem::Kind::divider:
                entry[QStringLiteral("kind")] = QStringLiteral("divider");
                break;
            case MenuItem::Kind::clear:
                entry[QStringLiteral("kind")] = QStringLiteral("clear");
                break;
        }
        entry[QStringLiteral("title")] = item.title;
        entry[QStringLiteral("symbol")] = item.symbol;
        entry[QStringLiteral("destructive")] = item.destructive;
        items.push_back(entry);
    }
    return items;
}

void ResultsListState::activateMenuItem(int index) {
    if (index < 0 || index >= static_cast<int>(shownMenu_.size())) return;
    const MenuItem item = shownMenu_[static_cast<std::size_t>(index)];
    switch (item.kind) {
        case MenuItem::Kind::revert:
            if (callbacks_.onRevert) callbacks_.onRevert(item.ids);
            break;
        case MenuItem::Kind::clear: {
            // Clearing from the menu also drops the cleared ids from the selection, as
            // removeSelected does.
            if (callbacks_.onRemove) callbacks_.onRemove(item.ids);
            Ids kept = selection();
            for (const QUuid& id : item.ids) kept.erase(id);
            setSelection(std::move(kept));
            break;
        }
        case MenuItem::Kind::divider:
            break;
    }
}

// Each row action is forwarded only when its callback is set; otherwise it does nothing.
void ResultsListState::stop(const QUuid& id) const {
    if (callbacks_.onStop) callbacks_.onStop(id);
}

void ResultsListState::convert(const QUuid& id) const {
    if (callbacks_.onConvert) callbacks_.onConvert(id);
}

void ResultsListState::keepOriginal(const QUuid& id) const {
    if (callbacks_.onKeepOriginal) callbacks_.onKeepOriginal(id);
}

void ResultsListState::pickFormat(const QUuid& id, zorvane::ExportFormat format) const {
    if (callbacks_.onPickFormat) callbacks_.onPickFormat(id, format);
}

void ResultsListState::reveal(const Path& url) const {
    if (callbacks_.reveal) callbacks_.reveal({url});
}

}  // namespace brimvaler
