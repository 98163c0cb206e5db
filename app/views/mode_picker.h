#pragma once

// The compress/convert picker at the top of the main window: two titles in one capsule, a pill
// behind the selected one, and a glowing dot after a title whose mode works while the other is
// shown. ModePickerState is the picker's state; ModeButtonState is one title's look.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/model/app_mode.h"

namespace brimvaler {

class ModePickerState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int mode READ modeIndex WRITE setModeIndex NOTIFY changed)
    Q_PROPERTY(bool isCompressWorking READ isCompressWorking WRITE setIsCompressWorking NOTIFY changed)
    Q_PROPERTY(bool isConvertWorking READ isConvertWorking WRITE setIsConvertWorking NOTIFY changed)
    // The mode whose title the pointer is over, -1 for none.
    Q_PROPERTY(int hovered READ hoveredIndex NOTIFY changed)
    Q_PROPERTY(int modeCount READ modeCount CONSTANT)

    Q_PROPERTY(double buttonSpacing MEMBER buttonSpacing CONSTANT)
    Q_PROPERTY(double padding MEMBER padding CONSTANT)
    Q_PROPERTY(double labelHeight MEMBER labelHeight CONSTANT)
    Q_PROPERTY(double labelPadding MEMBER labelPadding CONSTANT)
    Q_PROPERTY(double labelSpacing MEMBER labelSpacing CONSTANT)
    Q_PROPERTY(int fontPixelSize MEMBER fontPixelSize CONSTANT)
    Q_PROPERTY(double capsuleFill MEMBER capsuleFill CONSTANT)
    Q_PROPERTY(double outlineOpacity MEMBER outlineOpacity CONSTANT)
    Q_PROPERTY(double outlineWidth MEMBER outlineWidth CONSTANT)
    Q_PROPERTY(double pillFill MEMBER pillFill CONSTANT)
    Q_PROPERTY(double dotSize MEMBER dotSize CONSTANT)
    Q_PROPERTY(double glowOpacity MEMBER glowOpacity CONSTANT)
    Q_PROPERTY(double glowRadius MEMBER glowRadius CONSTANT)
    Q_PROPERTY(int switchMilliseconds MEMBER switchMilliseconds CONSTANT)
    Q_PROPERTY(double topPadding MEMBER topPadding CONSTANT)
public:
    static constexpr double buttonSpacing = 2;
    static constexpr double padding = 2;
    static constexpr double labelHeight = 20;
    static constexpr double labelPadding = 10;  // left and right of each title
    static constexpr double labelSpacing = 5;   // between a title and its dot
    static constexpr int fontPixelSize = 11;
    static constexpr double capsuleFill = 0.06;
    static constexpr double outlineOpacity = 0.12;
    static constexpr double outlineWidth = 0.5;
    static constexpr double pillFill = 0.14;
    static constexpr double dotSize = 4;
    static constexpr double glowOpacity = 0.6;
    static constexpr double glowRadius = 2;
    static constexpr int switchMilliseconds = 240;  // the pill's slide and the titles' change
    static constexpr double topPadding = 5;         // below the top of the window's content

    explicit ModePickerState(QObject* parent = nullptr) : QObject(parent) {}

    AppMode mode() const { return mode_; }
    void setMode(AppMode mode);
    int modeIndex() const { return static_cast<int>(mode_); }
    void setModeIndex(int index);
    bool isCompressWorking() const { return isCompressWorking_; }
    void setIsCompressWorking(bool working);
    bool isConvertWorking() const { return isConvertWorking_; }
    void setIsConvertWorking(bool working);
    int hoveredIndex() const { return hovered_ ? static_cast<int>(*hovered_) : -1; }
    std::optional<AppMode> hovered() const { return hovered_; }
    int modeCount() const { return static_cast<int>(allAppModes.size()); }

    // The pointer entered or left the title of a mode. A leave only clears the hover it names, so a
    // late leave of one title cannot undo the enter of the other.
    Q_INVOKABLE void pointerEntered(int index);
    Q_INVOKABLE void pointerLeft(int index);

    static QString title(AppMode mode);
    // The title with the menu command's shortcut: "Compress (Ctrl+1)".
    static QString helpText(AppMode mode);
    bool isSelected(AppMode mode) const { return mode == mode_; }
    bool showsDot(AppMode mode) const;
    // The title's ink opacity: selected, hovered, or neither.
    double foregroundOpacity(AppMode mode) const;

signals:
    void changed();

private:
    template <class T>
    void store(T& field, T value);

    AppMode mode_ = AppMode::compress;
    bool isCompressWorking_ = false;
    bool isConvertWorking_ = false;
    std::optional<AppMode> hovered_;
};

// One title of the picker.
class ModeButtonState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brimvaler::ModePickerState* picker READ picker WRITE setPicker NOTIFY changed)
    Q_PROPERTY(int mode READ modeIndex WRITE setModeIndex NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
    Q_PROPERTY(bool isSelected READ isSelected NOTIFY changed)
    Q_PROPERTY(bool showsDot READ showsDot NOTIFY changed)
    Q_PROPERTY(double foregroundOpacity READ foregroundOpacity NOTIFY changed)
public:
    explicit ModeButtonState(QObject* parent = nullptr) : QObject(parent) {}

    ModePickerState* picker() const { return picker_; }
    void setPicker(ModePickerState* picker);
    int modeIndex() const { return static_cast<int>(mode_); }
    void setModeIndex(int index);

    QString title() const { return ModePickerState::title(mode_); }
    QString helpText() const { return ModePickerState::helpText(mode_); }
    bool isSelected() const { return picker_ && picker_->isSelected(mode_); }
    bool showsDot() const { return picker_ && picker_->showsDot(mode_); }
    double foregroundOpacity() const { return picker_ ? picker_->foregroundOpacity(mode_) : 0; }

signals:
    void changed();

private:
    QPointer<ModePickerState> picker_;
    QMetaObject::Connection pickerChanged_;
    AppMode mode_ = AppMode::compress;
};

// The mode at an index of the picker's order, or none.
std::optional<AppMode> appModeAt(int index);

}  // namespace brimvaler
