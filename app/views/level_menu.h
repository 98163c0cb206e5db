#pragma once

// Choosing the level from the window: the bottom bar's picker, which shows the level and opens the
// menu, and the menu laid over the window, which lists the offered levels. Both work on the window
// model's level and the root view's open flag.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

#include "engine/vocabulary/compression_level.h"

namespace brimvaler {

class ContentViewState;

// The highlight after a step of -1 (up) or +1 (down) through the offered levels, from the
// highlighted one when it is offered, else from the bound level when it is, else from the first;
// the list does not wrap.
zorvane::CompressionLevel movedHighlight(std::optional<zorvane::CompressionLevel> highlighted,
                                         zorvane::CompressionLevel bound, int step);

// Follows the root view's level-menu flag and its model's level.
class LevelViewFollower : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_MOC_INCLUDE("app/views/content_view_state.h")
    Q_PROPERTY(brimvaler::ContentViewState* view READ view WRITE setView NOTIFY changed)
public:
    using QObject::QObject;

    ContentViewState* view() const { return view_; }
    void setView(ContentViewState* view);

signals:
    void changed();

private:
    void follow();

    QPointer<ContentViewState> view_;
    std::vector<QMetaObject::Connection> connections_;
};

class LevelPickerState : public LevelViewFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY changed)
    Q_PROPERTY(double chevronRotation READ chevronRotation NOTIFY changed)
    Q_PROPERTY(int fontPixelSize MEMBER fontPixelSize CONSTANT)
    Q_PROPERTY(int chevronPixelSize MEMBER chevronPixelSize CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(int animationMilliseconds MEMBER animationMilliseconds CONSTANT)
public:
    static constexpr int fontPixelSize = 12;
    static constexpr int chevronPixelSize = 8;
    static constexpr double spacing = 5;
    static constexpr int animationMilliseconds = 150;  // the chevron's turn and the label's colour

    explicit LevelPickerState(QObject* parent = nullptr) : LevelViewFollower(parent) {}

    QString title() const;
    QString helpText() const;
    QString accessibleName() const { return tr("Compression"); }
    bool isOpen() const;
    double chevronRotation() const { return isOpen() ? 180 : 0; }
    // The label in the primary style while open, hovered or focused, else secondary.
    Q_INVOKABLE bool isPrimary(bool hovered, bool focused) const { return isOpen() || hovered || focused; }
    Q_INVOKABLE void toggle();
};

class LevelMenuState : public LevelViewFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int rowCount READ rowCount CONSTANT)
    // The highlighted row, -1 for none.
    Q_PROPERTY(int highlightedRow READ highlightedRow NOTIFY changed)
    Q_PROPERTY(int currentRow READ currentRow NOTIFY changed)

    Q_PROPERTY(double width MEMBER width CONSTANT)
    Q_PROPERTY(double inset MEMBER inset CONSTANT)
    Q_PROPERTY(double rowSpacing MEMBER rowSpacing CONSTANT)
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(double strokeWidth MEMBER strokeWidth CONSTANT)
    Q_PROPERTY(double strokeOpacity MEMBER strokeOpacity CONSTANT)
    Q_PROPERTY(double shadowOpacity MEMBER shadowOpacity CONSTANT)
    Q_PROPERTY(double shadowBlur MEMBER shadowBlur CONSTANT)
    Q_PROPERTY(double shadowOffset MEMBER shadowOffset CONSTANT)
    Q_PROPERTY(double rowContentSpacing MEMBER rowContentSpacing CONSTANT)
    Q_PROPERTY(double rowTextSpacing MEMBER rowTextSpacing CONSTANT)
    Q_PROPERTY(int titlePixelSize MEMBER titlePixelSize CONSTANT)
    Q_PROPERTY(int subtitlePixelSize MEMBER subtitlePixelSize CONSTANT)
    Q_PROPERTY(double subtitleOpacity MEMBER subtitleOpacity CONSTANT)
    Q_PROPERTY(double rowHorizontalInset MEMBER rowHorizontalInset CONSTANT)
    Q_PROPERTY(double rowVerticalInset MEMBER rowVerticalInset CONSTANT)
    Q_PROPERTY(double rowRadius MEMBER rowRadius CONSTANT)
    Q_PROPERTY(double highlightFill MEMBER highlightFill CONSTANT)
    Q_PROPERTY(double dotSize MEMBER dotSize CONSTANT)
    Q_PROPERTY(double glowOpacity MEMBER glowOpacity CONSTANT)
    Q_PROPERTY(double glowRadius MEMBER glowRadius CONSTANT)
    Q_PROPERTY(double leadingPadding MEMBER leadingPadding CONSTANT)
    Q_PROPERTY(double bottomPadding MEMBER bottomPadding CONSTANT)
    Q_PROPERTY(double enterOffset MEMBER enterOffset CONSTANT)
    Q_PROPERTY(double enterScale MEMBER enterScale CONSTANT)
    Q_PROPERTY(int springMilliseconds MEMBER springMilliseconds CONSTANT)
public:
    static constexpr double width = 232;
    static constexpr double inset = 6;
    static constexpr double rowSpacing = 2;
    static constexpr double radius = 12;
    static constexpr double strokeWidth = 0.5;
    static constexpr double strokeOpacity = 0.12;
    static constexpr double shadowOpacity = 0.5;
    static constexpr double shadowBlur = 30;
    static constexpr double shadowOffset = 14;  // downward
    static constexpr double rowContentSpacing = 10;
    static constexpr double rowTextSpacing = 2;
    static constexpr int titlePixelSize = 13;
    static constexpr int subtitlePixelSize = 11;
    static constexpr double subtitleOpacity = 0.55;
    static constexpr double rowHorizontalInset = 10;
    static constexpr double rowVerticalInset = 7;
    static constexpr double rowRadius = 7;
    static constexpr double highlightFill = 0.06;
    static constexpr double dotSize = 5;
    static constexpr double glowOpacity = 0.6;
    static constexpr double glowRadius = 3;
    // Where the menu sits: just above the bottom bar's picker.
    static constexpr double leadingPadding = 6;
    static constexpr double bottomPadding = 48;
    // It enters from a little lower and smaller, anchored at its bottom-leading corner.
    static constexpr double enterOffset = 4;
    static constexpr double enterScale = 0.96;
    // A stiff, almost critically damped spring settles in about this long.
    static constexpr int springMilliseconds = 260;

    explicit LevelMenuState(QObject* parent = nullptr) : LevelViewFollower(parent) {}

    int rowCount() const;
    std::optional<zorvane::CompressionLevel> highlighted() const { return highlighted_; }
    int highlightedRow() const;
    int currentRow() const;
    Q_INVOKABLE QString title(int row) const;
    Q_INVOKABLE QString subtitle(int row) const;

    // The menu was shown: the bound level is highlighted.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void moveHighlight(int step);
    // Sets the level to the row's and closes the menu.
    Q_INVOKABLE void choose(int row);
    // The pointer entered a row; leaving one changes nothing.
    Q_INVOKABLE void pointerEntered(int row);
    // Up, Down, Return and Escape, each reported as handled; any other key is not.
    Q_INVOKABLE bool handleKey(int key);

private:
    zorvane::CompressionLevel boundLevel() const;
    void setHighlighted(std::optional<zorvane::CompressionLevel> level);
    void close();

    std::optional<zorvane::CompressionLevel> highlighted_;
};

}  // namespace brimvaler
