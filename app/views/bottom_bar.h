#pragma once

// The main window's bottom bar: the level picker in compress mode and the status area, whose case
// and texts come from one pure function of what the window model, the selection and the updater
// show. BottomBarState follows those values for the bar's QML and sends its buttons' actions to the
// model.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "app/model/app_mode.h"
#include "app/model/result_row.h"
#include "app/updates/update_delegate.h"
#include "engine/vocabulary/compression_level.h"

namespace brimvaler {

class ContentViewState;

class BottomBarTexts {
    Q_DECLARE_TR_FUNCTIONS(BottomBarTexts)

public:
    // "Clear" below 2 items, else "Clear 2 Items"; the results list's clear title too.
    static QString clearItemsTitle(qsizetype count);
    static QString stop();
    static QString clear();
    static QString readingFolder();
    // The words of a folder that held nothing usable.
    static QString foundNothing(AppMode mode);
    // The failed rows among these, or none when no row failed.
    static std::optional<QString> failureSummary(std::span<const ResultRow> rows);
    // Its first half alone ("2 files failed"), for a bar too narrow for the whole: a cut
    // sentence would hide the count or the reassurance at random.
    static std::optional<QString> shortFailureSummary(std::span<const ResultRow> rows);
    static QString recompressTitle(zorvane::CompressionLevel level);
    static QString recompressHelp(int count);
};

// Everything the status area shows follows from these.
struct StatusAreaInputs {
    AppMode mode = AppMode::compress;
    std::size_t selectionCount = 0;
    bool isScanning = false;  // a folder of the current mode is read
    bool isCurrentModeWorking = false;
    std::span<const ResultRow> rows;  // of the current mode
    bool foundNothingInCurrentMode = false;
    int recompressibleCount = 0;
    zorvane::CompressionLevel level;
    bool isUpdateDownloading = false;
    bool isUpdateReady = false;
};

struct StatusArea {
    // Tested in this order; the first that holds is shown.
    enum class Case { selection, readingFolder, working, results, nothingFound, idle };

    Case kind = Case::idle;
    QString clearSelectionTitle;            // selection
    QString statusText;                     // reading a folder, nothing found
    std::optional<QString> failureSummary;  // results
    std::optional<QString> shortFailureSummary;
    std::optional<QString> recompressTitle;  // results in compress mode with recompressible rows
    QString recompressHelp;
    bool showsUpdateChip = false;  // idle: the update chip instead of the signature

    bool operator==(const StatusArea&) const = default;
};

StatusArea presentStatusArea(const StatusAreaInputs& inputs);

class BottomBarState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/views/content_view_state.h")
    Q_MOC_INCLUDE("app/updates/update_delegate.h")
    Q_PROPERTY(brimvaler::ContentViewState* view READ view WRITE setView NOTIFY viewChanged)
    Q_PROPERTY(brimvaler::UpdateDelegate* updateDelegate READ updateDelegate WRITE setUpdateDelegate NOTIFY
                   viewChanged)

    Q_PROPERTY(bool showsLevelPicker READ showsLevelPicker NOTIFY changed)
    // The case as an index of StatusArea::Case.
    Q_PROPERTY(int statusCase READ statusCase NOTIFY changed)
    Q_PROPERTY(QString clearSelectionTitle READ clearSelectionTitle NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString failureSummary READ failureSummary NOTIFY changed)
    Q_PROPERTY(QString shortFailureSummary READ shortFailureSummary NOTIFY changed)
    Q_PROPERTY(bool showsRecompress READ showsRecompress NOTIFY changed)
    Q_PROPERTY(QString recompressTitle READ recompressTitle NOTIFY changed)
    Q_PROPERTY(QString recompressHelp READ recompressHelp NOTIFY changed)
    Q_PROPERTY(bool showsUpdateChip READ showsUpdateChip NOTIFY changed)
    Q_PROPERTY(bool isUpdateDownloading READ isUpdateDownloading NOTIFY changed)
    Q_PROPERTY(bool isUpdateReady READ isUpdateReady NOTIFY changed)
    Q_PROPERTY(QString stopTitle READ stopTitle CONSTANT)
    Q_PROPERTY(QString clearTitle READ clearTitle CONSTANT)
    Q_PROPERTY(QColor failureColor READ failureColor NOTIFY changed)
    Q_PROPERTY(QColor foundNothingColor READ foundNothingColor NOTIFY changed)
    Q_PROPERTY(QColor secondaryColor READ secondaryColor NOTIFY changed)

    Q_PROPERTY(double statusSpacing MEMBER statusSpacing CONSTANT)
    Q_PROPERTY(double statusHeight MEMBER statusHeight CONSTANT)
    Q_PROPERTY(double idleSpacing MEMBER idleSpacing CONSTANT)
    Q_PROPERTY(int calloutPixelSize MEMBER calloutPixelSize CONSTANT)
    Q_PROPERTY(int idleFadeMilliseconds MEMBER idleFadeMilliseconds CONSTANT)
    Q_PROPERTY(int pickerFadeMilliseconds MEMBER pickerFadeMilliseconds CONSTANT)
public:
    static constexpr double statusSpacing = 8;
    static constexpr double statusHeight = 22;
    static constexpr double idleSpacing = 16;  // between the chip or signature and what follows
    static constexpr int calloutPixelSize = 12;
    static constexpr int idleFadeMilliseconds = 200;
    static constexpr int pickerFadeMilliseconds = 200;

    explicit BottomBarState(QObject* parent = nullptr);

    ContentViewState* view() const { return view_; }
    void setView(ContentViewState* view);
    UpdateDelegate* updateDelegate() const { return delegate_; }
    void setUpdateDelegate(UpdateDelegate* delegate);

    const StatusArea& area() const { return area_; }
    bool showsLevelPicker() const { return showsLevelPicker_; }
    int statusCase() const { return static_cast<int>(area_.kind); }
    QString clearSelectionTitle() const { return area_.clearSelectionTitle; }
    QString statusText() const { return area_.statusText; }
    QString failureSummary() const { return area_.failureSummary.value_or(QString()); }
    QString shortFailureSummary() const { return area_.shortFailureSummary.value_or(QString()); }
    bool showsRecompress() const { return area_.recompressTitle.has_value(); }
    QString recompressTitle() const { return area_.recompressTitle.value_or(QString()); }
    QString recompressHelp() const { return area_.recompressHelp; }
    bool showsUpdateChip() const { return area_.showsUpdateChip; }
    bool isUpdateDownloading() const;
    bool isUpdateReady() const;
    QString stopTitle() const { return BottomBarTexts::stop(); }
    QString clearTitle() const { return BottomBarTexts::clear(); }
    QColor failureColor() const;
    QColor foundNothingColor() const;
    QColor secondaryColor() const;

    // The buttons: Stop (reading or working), Clear, the recompress button, and the clear-selection
    // button, which removes the selected rows and then empties the selection.
    Q_INVOKABLE void stop();
    Q_INVOKABLE void clear();
    Q_INVOKABLE void recompress();
    Q_INVOKABLE void clearSelection();

signals:
    void viewChanged();
    void changed();

private:
    void follow();
    void refresh();

    QPointer<ContentViewState> view_;
    QPointer<UpdateDelegate> delegate_;
    std::vector<QMetaObject::Connection> connections_;
    StatusArea area_;
    bool showsLevelPicker_ = true;
};

}  // namespace brimvaler
