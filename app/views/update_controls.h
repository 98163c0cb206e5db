#pragma once

// The views of software updates: the bottom bar's update chip, the check-for-updates menu item and
// "Check Now" button, the automatic-updates checkbox and its ink checkbox style. Each follows the
// process's updater unless given another.

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

#include "app/updates/update_delegate.h"
#include "app/updates/update_framework.h"
#include "app/updates/updater.h"

namespace brimvaler {

struct UpdaterForeign {
    Q_GADGET
    QML_FOREIGN(brimvaler::Updater)
    QML_NAMED_ELEMENT(Updater)
    QML_UNCREATABLE("The process has one updater.")
};

struct UpdateDelegateForeign {
    Q_GADGET
    QML_FOREIGN(brimvaler::UpdateDelegate)
    QML_NAMED_ELEMENT(UpdateDelegate)
    QML_UNCREATABLE("The updater makes its delegate.")
};

struct UpdateFrameworkForeign {
    Q_GADGET
    QML_FOREIGN(brimvaler::UpdateFramework)
    QML_NAMED_ELEMENT(UpdateFramework)
    QML_UNCREATABLE("The updater holds its framework.")
};

class UpdateTexts {
    Q_DECLARE_TR_FUNCTIONS(UpdateTexts)

public:
    static QString restart() { return tr("Restart to update"); }
    static QString restartHelp() { return tr("Install the downloaded update and relaunch Brimvaler."); }
    static QString downloading() { return tr("Downloading update"); }
    static QString checkForUpdates() { return tr("Check for Updates\u2026"); }
    static QString checkNow() { return tr("Check Now"); }
    static QString automaticTitle() { return tr("Install updates automatically"); }
    static QString automaticDetail() {
        return tr("New versions download in the background and install when you quit.");
    }
};

// Common to the views that follow one updater.
class UpdaterFollower : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(brimvaler::Updater* updater READ updater WRITE setUpdater NOTIFY changed)
    // False where no update can come this way: the control is left out rather than greyed.
    Q_PROPERTY(bool offered READ offered NOTIFY changed)
public:
    explicit UpdaterFollower(QObject* parent = nullptr);

    Updater* updater() const { return updater_; }
    void setUpdater(Updater* updater);
    bool offered() const { return updater_ && updater_->controller().hasUpdateChannel(); }

signals:
    void changed();

protected:
    // Connects to the new updater's values and takes them as they stand.
    virtual void follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) = 0;
    void start();

private:
    QPointer<Updater> updater_;
    std::vector<QMetaObject::Connection> connections_;
};

// The chip: an inert badge while an update downloads, the restart button once one is ready.
class UpdateStatusChipState : public UpdaterFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isRestartButton READ isRestartButton NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
    Q_PROPERTY(double restingForeground READ restingForeground NOTIFY changed)
    Q_PROPERTY(double hoveredForeground READ hoveredForeground NOTIFY changed)
    Q_PROPERTY(double restingFill READ restingFill NOTIFY changed)
    Q_PROPERTY(double hoveredFill READ hoveredFill NOTIFY changed)
    Q_PROPERTY(double padding MEMBER padding CONSTANT)
    Q_PROPERTY(double height MEMBER height CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(int symbolPixelSize MEMBER symbolPixelSize CONSTANT)
    Q_PROPERTY(int fontPixelSize MEMBER fontPixelSize CONSTANT)
    Q_PROPERTY(double outlineWidth MEMBER outlineWidth CONSTANT)
    Q_PROPERTY(double outlineOpacity MEMBER outlineOpacity CONSTANT)
    Q_PROPERTY(int hoverMilliseconds MEMBER hoverMilliseconds CONSTANT)
public:
    static constexpr double padding = 9;  // left and right
    static constexpr double height = 22;
    static constexpr double spacing = 5;
    static constexpr int symbolPixelSize = 9;
    static constexpr int fontPixelSize = 11;
    static constexpr double outlineWidth = 0.5;
    static constexpr double outlineOpacity = 0.12;  // the restart button only
    static constexpr int hoverMilliseconds = 120;

    explicit UpdateStatusChipState(QObject* parent = nullptr) : UpdaterFollower(parent) { start(); }

    bool isRestartButton() const;
    QString title() const { return isRestartButton() ? UpdateTexts::restart() : UpdateTexts::downloading(); }
    // The badge has no help.
    QString helpText() const { return isRestartButton() ? UpdateTexts::restartHelp() : QString(); }
    // Ink's opacity for the label and for the capsule's fill; the badge never changes under the pointer.
    double foregroundOpacity(bool hovered) const;
    double fillOpacity(bool hovered) const;
    double restingForeground() const { return foregroundOpacity(false); }
    double hoveredForeground() const { return foregroundOpacity(true); }
    double restingFill() const { return fillOpacity(false); }
    double hoveredFill() const { return fillOpacity(true); }

    // The restart button's click; the badge does nothing.
    Q_INVOKABLE void activate();

protected:
    void follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) override;
};

// "Check for Updates…" and "Check Now": enabled only while the framework may check, which is
// followed from the moment the view is made.
class UpdateCheckState : public UpdaterFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY changed)
    Q_PROPERTY(QString menuTitle READ menuTitle CONSTANT)
    Q_PROPERTY(QString linkTitle READ linkTitle CONSTANT)
public:
    explicit UpdateCheckState(QObject* parent = nullptr) : UpdaterFollower(parent) { start(); }

    bool canCheck() const { return canCheck_; }
    QString menuTitle() const { return UpdateTexts::checkForUpdates(); }
    QString linkTitle() const { return UpdateTexts::checkNow(); }
    Q_INVOKABLE void check();

protected:
    void follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) override;

private:
    bool canCheck_ = false;
};

// The automatic-updates checkbox: shows what the framework stored, and stores the user's change.
class AutomaticUpdatesState : public UpdaterFollower {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isOn READ isOn WRITE setOn NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString detail READ detail CONSTANT)
public:
    explicit AutomaticUpdatesState(QObject* parent = nullptr) : UpdaterFollower(parent) { start(); }

    bool isOn() const { return isOn_; }
    void setOn(bool on);
    QString title() const { return UpdateTexts::automaticTitle(); }
    QString detail() const { return UpdateTexts::automaticDetail(); }

protected:
    void follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) override;

private:
    bool isOn_ = false;
};

// How a checkbox in ink looks.
class InkCheckboxStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double boxSize MEMBER boxSize CONSTANT)
    Q_PROPERTY(double boxRadius MEMBER boxRadius CONSTANT)
    Q_PROPERTY(double onFill MEMBER onFill CONSTANT)
    Q_PROPERTY(double offBorderOpacity MEMBER offBorderOpacity CONSTANT)
    Q_PROPERTY(double borderWidth MEMBER borderWidth CONSTANT)
    Q_PROPERTY(int checkmarkPixelSize MEMBER checkmarkPixelSize CONSTANT)
    Q_PROPERTY(double boxBaseline MEMBER boxBaseline CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(double lineSpacing MEMBER lineSpacing CONSTANT)
    Q_PROPERTY(int calloutPixelSize MEMBER calloutPixelSize CONSTANT)
    Q_PROPERTY(double detailOpacity MEMBER detailOpacity CONSTANT)
    Q_PROPERTY(int animationMilliseconds MEMBER animationMilliseconds CONSTANT)
public:
    static constexpr double boxSize = 14;
    static constexpr double boxRadius = 4;
    static constexpr double onFill = 0.9;
    static constexpr double offBorderOpacity = 0.35;
    static constexpr double borderWidth = 1;
    static constexpr int checkmarkPixelSize = 9;
    static constexpr double boxBaseline = 3;  // above the box's bottom edge
    static constexpr double spacing = 10;     // between the box and the text
    static constexpr double lineSpacing = 2;
    static constexpr int calloutPixelSize = 12;
    static constexpr double detailOpacity = 0.55;
    static constexpr int animationMilliseconds = 120;
};

}  // namespace brimvaler
