#pragma once

// The root view of the main window, its C++ half: the view's own state (drop targeting, the drag's
// place, the selection, the level menu flag, hover, the backdrop's motion), what it shows of the
// window model, and the actions its controls send to the model.

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "app/model/compression_model.h"
#include "app/views/file_drop_delegate.h"
#include "app/views/file_picker.h"
#include "app/views/result_rows_model.h"
#include "app/views/shared_field_motion.h"
#include "app/views/view_clock.h"

namespace brimvaler {

// The window model as the views hold it.
struct CompressionModelForeign {
    Q_GADGET
    QML_FOREIGN(brimvaler::CompressionModel)
    QML_NAMED_ELEMENT(CompressionModel)
    QML_UNCREATABLE("The application makes the one window model.")
};

class ContentViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brimvaler::CompressionModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(brimvaler::ResultRowsModel* rows READ rows CONSTANT)
    Q_PROPERTY(brimvaler::SharedFieldMotion* motion READ motion CONSTANT)

    // From the model.
    Q_PROPERTY(int mode READ modeIndex NOTIFY modelStateChanged)
    Q_PROPERTY(bool isConvert READ isConvert NOTIFY modelStateChanged)
    Q_PROPERTY(bool isCompressWorking READ isCompressWorking NOTIFY modelStateChanged)
    Q_PROPERTY(bool isConvertWorking READ isConvertWorking NOTIFY modelStateChanged)
    // The results list instead of the drop zone: the mode has rows or works.
    Q_PROPERTY(bool showsResults READ showsResults NOTIFY modelStateChanged)

    // The view's own state.
    Q_PROPERTY(bool isTargeted READ isTargeted WRITE setIsTargeted NOTIFY viewStateChanged)
    Q_PROPERTY(bool hasDragLocation READ hasDragLocation NOTIFY viewStateChanged)
    Q_PROPERTY(QPointF dragLocation READ dragLocationOrOrigin NOTIFY viewStateChanged)
    Q_PROPERTY(bool isLevelMenuOpen READ isLevelMenuOpen WRITE setIsLevelMenuOpen NOTIFY viewStateChanged)
    // The level menu's layer: open, and only in compress mode.
    Q_PROPERTY(bool isLevelMenuShown READ isLevelMenuShown NOTIFY levelMenuShownChanged)
    Q_PROPERTY(bool isHovered READ isHovered NOTIFY viewStateChanged)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY viewStateChanged)

    // The main area's insets around the drop zone or the results list.
    Q_PROPERTY(double mainLeading READ mainLeading NOTIFY modelStateChanged)
    Q_PROPERTY(double mainTrailing READ mainTrailing NOTIFY modelStateChanged)
    Q_PROPERTY(double mainTop READ mainTop NOTIFY modelStateChanged)
    Q_PROPERTY(double mainBottom READ mainBottom NOTIFY modelStateChanged)
    Q_PROPERTY(double bottomBarHeight MEMBER bottomBarHeight CONSTANT)
    Q_PROPERTY(double bottomBarPadding MEMBER bottomBarPadding CONSTANT)
    Q_PROPERTY(double bottomBarSpacing MEMBER bottomBarSpacing CONSTANT)
    Q_PROPERTY(double bottomBarLift MEMBER bottomBarLift CONSTANT)
    Q_PROPERTY(double backgroundShade MEMBER backgroundShade CONSTANT)
public:
    static constexpr double bottomBarHeight = 44;
    static constexpr double bottomBarPadding = 16;
    static constexpr double bottomBarSpacing = 12;
    static constexpr double bottomBarLift = 1;
    static constexpr double backgroundShade = 0.3;  // black behind the backdrop

    explicit ContentViewState(QObject* parent = nullptr);
    ContentViewState(std::shared_ptr<ViewClock> clock, QObject* parent = nullptr);

    CompressionModel* model() const { return model_; }
    void setModel(CompressionModel* model);
    ResultRowsModel* rows() { return &rows_; }
    SharedFieldMotion* motion() { return &motion_; }
    FieldMotion& fieldMotion() { return motion_.motion; }

    int modeIndex() const;
    bool isConvert() const;
    bool isCompressWorking() const;
    bool isConvertWorking() const;
    bool showsResults() const;

    bool isTargeted() const { return isTargeted_; }
    void setIsTargeted(bool targeted);
    bool hasDragLocation() const { return dragLocation_.has_value(); }
    std::optional<QPointF> dragLocation() const { return dragLocation_; }
    QPointF dragLocationOrOrigin() const { return dragLocation_.value_or(QPointF()); }
    void setDragLocation(std::optional<QPointF> location);
    bool isLevelMenuOpen() const { return isLevelMenuOpen_; }
    void setIsLevelMenuOpen(bool open);
    bool isLevelMenuShown() const {
        return isLevelMenuOpen_ && model_ && model_->mode() == AppMode::compress;
    }
    bool isHovered() const { return isHovered_; }
    const std::set<QUuid>& selection() const { return selection_; }
    void setSelection(std::set<QUuid> selection);
    int selectionCount() const { return static_cast<int>(selection_.size()); }

    double mainLeading() const { return showsResults() ? 12 : 6; }
    double mainTrailing() const { return showsResults() ? 2 : 6; }
    double mainTop() const { return showsResults() ? 0 : 16; }
    double mainBottom() const { return showsResults() ? 0 : 16; }

    // The mode picker: assigns the mode at index of the picker's order.
    Q_INVOKABLE void selectMode(int index);
    // Hover tracking over the whole content, in its own coordinates.
    Q_INVOKABLE void pointerMoved(QPointF point);
    Q_INVOKABLE void pointerLeft();
    // The drop zone was clicked to choose files: the backdrop answers the press, and the shared
    // panel opens; what it hands back goes to the model in the mode of this moment.
    Q_INVOKABLE void choose();

    // The drop target over the main area, in the content's own coordinates.
    Q_INVOKABLE bool dragEntered(const QList<QUrl>& urls, QPointF location);
    Q_INVOKABLE void dragMoved(QPointF location);
    Q_INVOKABLE void dragExited();
    Q_INVOKABLE bool dropped(const QList<QUrl>& urls);
    // Dropped files go to the model in the mode it shows at that moment.
    void handleDrop(const std::vector<std::filesystem::path>& urls);

    // Opens the shared open panel for a mode; production: FilePicker::showFilePicker.
    using FilePickerPresenter = std::function<void(bool isConvert, FilePicker::OnPick onPick)>;
    void setFilePickerPresenter(FilePickerPresenter present) { presentFilePicker_ = std::move(present); }

    // The results list's callbacks, each sent on to the model; a format picked on a row goes with
    // the current selection.
    void removeRows(const std::set<QUuid>& ids);
    void stopRow(const QUuid& id);
    void convertSuggested(const QUuid& id);
    void keepOriginal(const QUuid& id);
    void revert(const std::set<QUuid>& ids);
    void pickFormat(const QUuid& id, zorvane::ExportFormat format);
    // Selects files in the file manager, through the model's reveal.
    void revealFiles(const std::vector<std::filesystem::path>& urls);

    // Files handed over from outside the window (the file manager, a second start, the tray
    // item) are about to reach this mode: the list is scrolled to the first row they bring, once.
    // A drop or a pick in the window moves nothing.
    void revealNextArrival(AppMode mode);

signals:
    void modelChanged();
    void modelStateChanged();
    void viewStateChanged();
    void levelMenuShownChanged();
    void selectionChanged();
    // The list is to show the row at this index of rows.
    void revealRow(int index);

private:
    // The list's ids changed: the first row of an awaited arrival is revealed.
    void rowIdsChanged();

    void setLevelMenuShown();
    // Every change of the mode after the view appeared: the selection empties, and convert closes
    // the level menu.
    void modeChanged();

    std::shared_ptr<ViewClock> clock_;
    FilePickerPresenter presentFilePicker_;
    FileDropDelegate dropDelegate_;
    QPointer<CompressionModel> model_;
    std::vector<QMetaObject::Connection> modelConnections_;
    ResultRowsModel rows_;
    SharedFieldMotion motion_;

    bool isTargeted_ = false;
    std::optional<QPointF> dragLocation_;
    bool isLevelMenuOpen_ = false;
    bool isLevelMenuShown_ = false;
    bool isHovered_ = false;
    std::set<QUuid> selection_;
    std::optional<AppMode> awaitedArrival_;
    // The rows the awaited mode held before the arrival.
    std::unordered_set<QUuid, UuidHash> heldBeforeArrival_;
};

}  // namespace brimvaler
