#pragma once

// One row of the results list, its C++ half: the presentation of the row's outcome, the status
// line, the trailing control, the format choices with their help, and the conversion suggestion's
// sentence. Everything is worked out from the ResultRow; the row keeps no state of its own.

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <optional>

#include "app/model/result_row.h"
#include "app/views/outcome_presentation.h"
#include "app/views/results_list_state.h"
#include "engine/vocabulary/image_format.h"

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

// What the row's status line shows.
struct StatusLine {
    enum class Kind {
        secondary,  // text in the secondary style
        badged,     // the badge in the primary style, two spaces, the text
        animated,   // the moving "Compressing" or "Converting" label
        percent,    // a percentage in digits of equal width
    };
    Kind kind = Kind::secondary;
    QString text;
    QString badge;

    // What goes before the text: the badge and two spaces, or nothing.
    QString lead() const { return kind == Kind::badged ? badge + QStringLiteral("  ") : QString(); }
    bool operator==(const StatusLine&) const = default;
};

// The control at the end of the row's main line.
enum class RowAccessory { none, formats, stop, reveal };

class RowTexts {
    Q_DECLARE_TR_FUNCTIONS(RowTexts)

public:
    // None while the row has no outcome; a reverted row reads as restored.
    static std::optional<OutcomePresentation> presentation(const ResultRow& row);
    // fileSize: the size of the row's file when it can be read.
    static StatusLine statusLine(const ResultRow& row, std::optional<std::int64_t> fileSize);
    static RowAccessory accessory(const ResultRow& row, bool fileExists);
    // The help of a format choice that converts count rows.
    static QString formatHelp(zorvane::ExportFormat format, int count);
    // The suggestion's one sentence.
    static QString suggestionSentence(zorvane::ImageFormat target, int savedPercent);
    // The help of the stop and reveal buttons.
    static QString stopTitle();
    static QString revealTitle();
    // The row's tooltip: the outcome's detail, after the whole status line when the line is cut.
    static QString tooltip(const std::optional<OutcomePresentation>& presentation, const StatusLine& status,
                           bool statusCut);
};

// The row's measures, for the views.
class ResultRowLayout final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(double topMargin MEMBER topMargin CONSTANT)
    Q_PROPERTY(double leadingMargin MEMBER leadingMargin CONSTANT)
    Q_PROPERTY(double trailingMargin MEMBER trailingMargin CONSTANT)
    Q_PROPERTY(double lineSpacing MEMBER lineSpacing CONSTANT)
    Q_PROPERTY(double textSpacing MEMBER textSpacing CONSTANT)
    Q_PROPERTY(double accessoryReach MEMBER accessoryReach CONSTANT)
    Q_PROPERTY(double tileSize MEMBER tileSize CONSTANT)
    Q_PROPERTY(int namePixelSize MEMBER namePixelSize CONSTANT)
    Q_PROPERTY(int captionPixelSize MEMBER captionPixelSize CONSTANT)
    Q_PROPERTY(double secondaryOpacity MEMBER secondaryOpacity CONSTANT)
    Q_PROPERTY(double selectionOpacity MEMBER selectionOpacity CONSTANT)
    Q_PROPERTY(double selectionLeading MEMBER selectionLeading CONSTANT)
    Q_PROPERTY(double selectionTrailing MEMBER selectionTrailing CONSTANT)
    Q_PROPERTY(double selectionVertical MEMBER selectionVertical CONSTANT)
    Q_PROPERTY(double cornerRadius MEMBER cornerRadius CONSTANT)
    Q_PROPERTY(double emergingBlur MEMBER emergingBlur CONSTANT)
    Q_PROPERTY(double dotRing MEMBER dotRing CONSTANT)
    Q_PROPERTY(double dotOffset MEMBER dotOffset CONSTANT)
    Q_PROPERTY(int dotDelayMilliseconds MEMBER dotDelayMilliseconds CONSTANT)
    Q_PROPERTY(int dotMilliseconds MEMBER dotMilliseconds CONSTANT)
    Q_PROPERTY(double listEndSpace MEMBER listEndSpace CONSTANT)
    Q_PROPERTY(double listFade MEMBER listFade CONSTANT)
    Q_PROPERTY(double listClearColumn MEMBER listClearColumn CONSTANT)
    Q_PROPERTY(int fadeRowLimit MEMBER fadeRowLimit CONSTANT)
    Q_PROPERTY(double plainRowHeight MEMBER plainRowHeight CONSTANT)
    Q_PROPERTY(double toolTipDrop MEMBER toolTipDrop CONSTANT)

public:
    static constexpr double spacing = 6;  // between the main line and the suggestion
    static constexpr double topMargin = 8;
    static constexpr double leadingMargin = 14;
    static constexpr double trailingMargin = 24;
    static constexpr double lineSpacing = 10;
    static constexpr double textSpacing = 2;
    static constexpr double accessoryReach = 6;  // the stop and reveal buttons reach past the margin
    static constexpr double tileSize = 34;
    static constexpr int namePixelSize = 13;
    static constexpr int captionPixelSize = 11;
    static constexpr double secondaryOpacity = 0.55;
    static constexpr double selectionOpacity = 0.08;
    static constexpr double selectionLeading = 6;
    static constexpr double selectionTrailing = 16;
    static constexpr double selectionVertical = 1;
    static constexpr double cornerRadius = 6;
    static constexpr double emergingBlur = 5;  // the picture's blur as it starts to emerge
    static constexpr double dotRing = 2;
    static constexpr double dotOffset = 3;
    static constexpr int dotDelayMilliseconds = 550;
    static constexpr int dotMilliseconds = 300;
    // The list: the space above the first row and below the last; the fade of its top and
    // bottom edges, which spares a column at the trailing edge for the scroll indicator.
    static constexpr double listEndSpace = 10;
    static constexpr double listFade = 20;
    static constexpr double listClearColumn = 12;
    // Past this many rows the edges do not fade: the fade draws the whole list through a layer,
    // which a long list entering and filling makes far too costly on a software renderer.
    static constexpr int fadeRowLimit = 100;
    // A row without a suggestion: its tile, the tallest thing on its line, inside its margins. The
    // list keeps this much room for a row whose content is still being made.
    static constexpr double plainRowHeight = tileSize + 2 * topMargin;
    // The row's tooltip opens this far below where the pointer rests, clear of the pointer's
    // arrow, over the row itself rather than the one above.
    static constexpr double toolTipDrop = 20;

    static ResultRowLayout* create(QQmlEngine*, QJSEngine*) { return new ResultRowLayout; }
};

class ResultRowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brimvaler::ResultsListState* list READ list WRITE setList NOTIFY changed)
    Q_PROPERTY(QVariant row READ rowValue WRITE setRow NOTIFY changed)

    Q_PROPERTY(QString rowId READ rowId NOTIFY changed)
    Q_PROPERTY(QString filePath READ filePath NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
    Q_PROPERTY(bool isConverting READ isConverting NOTIFY changed)
    // -1 without a presentation, else the tone's index (saved, unchanged, problem).
    Q_PROPERTY(int tone READ tone NOTIFY changed)
    Q_PROPERTY(int statusKind READ statusKind NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // The badge and two spaces before the status text, drawn in the primary style.
    Q_PROPERTY(QString badgeLead READ badgeLead NOTIFY changed)
    // Whether the row's status line is cut short where it is drawn: its tooltip then reads it whole.
    Q_PROPERTY(bool statusCut READ statusCut WRITE setStatusCut NOTIFY tooltipChanged)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY tooltipChanged)
    Q_PROPERTY(int accessory READ accessoryIndex NOTIFY changed)
    // Each choice: name, help.
    Q_PROPERTY(QVariantList formats READ formats NOTIFY changed)
    Q_PROPERTY(bool showsSuggestion READ showsSuggestion NOTIFY changed)
    Q_PROPERTY(QString suggestion READ suggestion NOTIFY changed)
    Q_PROPERTY(bool isSelected READ isSelected NOTIFY changed)
    Q_PROPERTY(QString stopTitle READ stopTitle CONSTANT)
    Q_PROPERTY(QString revealTitle READ revealTitle CONSTANT)
public:
    // A change of the row changes its tooltip too; a cut status line changes only the tooltip, so
    // the row's chips are left alone.
    explicit ResultRowState(QObject* parent = nullptr) : QObject(parent) {
        connect(this, &ResultRowState::changed, this, &ResultRowState::tooltipChanged);
    }

    ResultsListState* list() const { return list_; }
    void setList(ResultsListState* list);
    QVariant rowValue() const { return QVariant::fromValue(row_); }
    void setRow(const QVariant& row);
    void setRow(const ResultRow& row);
    const ResultRow& row() const { return row_; }

    QString rowId() const { return row_.id.toString(QUuid::WithoutBraces); }
    QString filePath() const { return QString::fromStdString(row_.url.string()); }
    QString name() const;
    bool isWorking() const { return row_.isWorking(); }
    bool isConverting() const { return row_.isConverting; }
    int tone() const;
    int statusKind() const { return static_cast<int>(status_.kind); }
    QString statusText() const { return status_.text; }
    QString badgeLead() const { return status_.lead(); }
    bool statusCut() const { return statusCut_; }
    void setStatusCut(bool cut);
    QString tooltip() const;
    int accessoryIndex() const { return static_cast<int>(accessory_); }
    QVariantList formats() const;
    bool showsSuggestion() const;
    QString suggestion() const;
    bool isSelected() const;
    static QString stopTitle() { return RowTexts::stopTitle(); }
    static QString revealTitle() { return RowTexts::revealTitle(); }

    Q_INVOKABLE void stop();
    Q_INVOKABLE void reveal();
    Q_INVOKABLE void pickFormat(int index);
    Q_INVOKABLE void convert();
    Q_INVOKABLE void keepOriginal();
    // Reads the file's size and existence again.
    Q_INVOKABLE void refresh();
    // Asks only whether the file is still there, as when the row comes under the pointer; signals
    // only when the trailing control changes, so the row's chips and tooltip are left alone.
    Q_INVOKABLE void recheckFile();

signals:
    void changed();
    void tooltipChanged();

private:
    QPointer<ResultsListState> list_;
    QMetaObject::Connection selectionFollowed_;
    ResultRow row_;
    std::optional<OutcomePresentation> presentation_;
    StatusLine status_;
    RowAccessory accessory_ = RowAccessory::none;
    bool statusCut_ = false;
};

}  // namespace brimvaler
