#pragma once

// The results list's rules, its C++ half: selection by mouse and keys, removing the selected
// finished rows, the preview that Space opens and the arrow keys step, keeping preview and
// selection in step, the context menu, revealing rows, and dropping ids of rows that went. The
// list changes no model state itself: every action leaves through a callback. The selection and
// the rows belong to the root view's state; previewed and previewStep are the list's own.

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariantList>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/model/result_row.h"
#include "app/views/content_view_state.h"
#include "engine/vocabulary/export_format.h"

namespace brimvaler {

// "Clear" below 2, else "Clear N Items"; "Revert to Original" below 2, else "Revert N Files to
// Original".
QString clearTitle(long long count);
QString revertTitle(long long count);

class ResultsListState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brimvaler::ContentViewState* content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(bool isPreviewing READ isPreviewing NOTIFY previewChanged)
    Q_PROPERTY(int pageRows READ pageRows WRITE setPageRows NOTIFY pageRowsChanged)
    Q_PROPERTY(QString cursorRow READ cursorRow NOTIFY selectionChanged)
    Q_PROPERTY(QString previewedPath READ previewedPath NOTIFY previewChanged)
    Q_PROPERTY(QString previewName READ previewName NOTIFY previewChanged)
    Q_PROPERTY(QString previewKind READ previewKind NOTIFY previewChanged)
    Q_PROPERTY(QString previewSize READ previewSize NOTIFY previewChanged)

public:
    using Path = std::filesystem::path;
    using Ids = std::set<QUuid>;

    // Where the list's actions go; the root view sends them on to the model.
    struct Callbacks {
        std::function<void(const Ids&)> onRemove;
        std::function<void(const QUuid&)> onStop;
        std::function<void(const QUuid&)> onConvert;
        std::function<void(const QUuid&)> onKeepOriginal;
        std::function<void(const Ids&)> onRevert;
        std::function<void(const QUuid&, zorvane::ExportFormat)> onPickFormat;
        std::function<void(const std::vector<Path>&)> reveal;
    };

    // The last arrow step asked for in the preview; every press is a new step.
    struct PreviewStep {
        int offset = 0;
        QUuid id;
        bool operator==(const PreviewStep&) const = default;
    };

    struct MenuItem {
        enum class Kind { revert, divider, clear };
        Kind kind = Kind::divider;
        QString title;
        QString symbol;
        bool destructive = false;
        Ids ids;
    };

    explicit ResultsListState(QObject* parent = nullptr);

    ContentViewState* content() const;
    // Reads rows and selection from the root view's state and sends the callbacks to it.
    void setContent(ContentViewState* content);
    void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
    // Whether a file is there; a file-system test unless a test gives its own.
    void setFileExists(std::function<bool(const Path&)> exists) { fileExists_ = std::move(exists); }

    const std::vector<ResultRow>& rows() const;
    const Ids& selection() const;
    void setSelection(Ids selection);
    bool isSelected(const QUuid& id) const { return selection().count(id) > 0; }

    // How many rows a pick of the format on this row converts.
    int selectedCount(zorvane::ExportFormat format, const QUuid& rowId) const;
    // Delete: the selected finished rows go; working ones stay, and stay selected.
    void removeSelected();
    // Space: closes the preview, or opens it on the first selected previewable row.
    void togglePreview();
    const std::optional<Path>& previewed() const { return previewed_; }
    // Runs followPreview when the value changes.
    void setPreviewed(std::optional<Path> url);
    // An arrow key in the preview: a new step, which moves the preview within its items.
    void requestStep(int offset);
    const std::optional<PreviewStep>& previewStep() const { return previewStep_; }
    // The finished rows whose file exists, in list order.
    std::vector<const ResultRow*> previewableRows() const;
    // The selected previewable rows' files when at least two, else every previewable row's.
    std::vector<Path> previewItems() const;
    std::vector<MenuItem> menuItems(const Ids& ids) const;
    // Selects the given rows' existing files in the file manager, all at once.
    void revealRows(const Ids& ids) const;

    // Key presses: true when the key was handled and goes no further.
    bool handleListKey(int key, Qt::KeyboardModifiers modifiers);
    bool handlePreviewKey(int key, Qt::KeyboardModifiers modifiers);
    // A press on a row: alone, toggled (Ctrl), or a range from the anchor (Shift).
    void clickRow(const QUuid& id, Qt::KeyboardModifiers modifiers);

    bool isPreviewing() const { return previewed_.has_value(); }
    QString previewedPath() const;
    QString previewName() const;
    QString previewKind() const;
    QString previewSize() const;

    // For QML: rows by their id text.
    Q_INVOKABLE void click(const QString& id, int modifiers);
    Q_INVOKABLE void doubleClick(const QString& id);
    Q_INVOKABLE bool listKey(int key, int modifiers);
    Q_INVOKABLE bool previewKey(int key, int modifiers);
    Q_INVOKABLE void closePreview() { setPreviewed(std::nullopt); }
    // The index of the row last clicked or reached with the keys, or -1.
    Q_INVOKABLE int cursorIndex() const;
    // The row whose menu a key opens (the Menu key, Shift+F10): the cursor row when selected,
    // else the first selected row; empty for any other key, or with nothing selected.
    Q_INVOKABLE QString menuRowForKey(int key, int modifiers) const;
    // The row's index in the list, or -1.
    Q_INVOKABLE int rowIndex(const QString& id) const;
    // The id of the row at the index, empty when there is none.
    Q_INVOKABLE QString rowId(int index) const;
    // The row the keys act on, drawn with a focus ring while the list has the keyboard.
    QString cursorRow() const { return cursor_ ? cursor_->toString(QUuid::WithoutBraces) : QString(); }
    // How many rows Page Up and Page Down move: what the list shows at once.
    int pageRows() const { return pageRows_; }
    void setPageRows(int rows) {
        if (rows == pageRows_) return;
        pageRows_ = rows;
        emit pageRowsChanged();
    }
    // The menu for a secondary click on a row: the selection when the row is in it, else the row.
    // Each item: kind ("revert", "divider", "clear"), title, symbol, destructive.
    Q_INVOKABLE QVariantList contextMenu(const QString& id);
    Q_INVOKABLE void activateMenuItem(int index);

    // The row's own actions, bound to its id.
    void stop(const QUuid& id) const;
    void convert(const QUuid& id) const;
    void keepOriginal(const QUuid& id) const;
    void pickFormat(const QUuid& id, zorvane::ExportFormat format) const;
    void reveal(const Path& url) const;
    bool fileExists(const Path& url) const { return fileExists_(url); }

signals:
    void contentChanged();
    void previewChanged();
    void selectionChanged();
    void pageRowsChanged();

private:
    void followPreview();
    void followSelection();
    void stepPreview();
    void pruneSelection();
    void selectionDidChange();
    // The rows' index by id, in list order.
    std::optional<std::size_t> indexOf(const QUuid& id) const;
    // Moves the cursor row by offset rows, kept within the list; with nothing to start from, a
    // forward move counts from before the first row, a backward one from after the last.
    void moveSelection(long long offset, bool extend);
    void selectAll();

    QPointer<ContentViewState> content_;
    std::vector<QMetaObject::Connection> connections_;
    Callbacks callbacks_;
    std::function<bool(const Path&)> fileExists_;
    std::optional<Path> previewed_;
    std::optional<PreviewStep> previewStep_;
    std::optional<QUuid> anchor_;
    std::optional<QUuid> cursor_;
    std::vector<MenuItem> shownMenu_;
    int pageRows_ = 1;
};

}  // namespace brimvaler
