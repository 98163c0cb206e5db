#pragma once

// The main window's two alerts: the question a held-back drop asks, and the news that putting an
// original back failed. Their titles, messages and buttons come from AlertTexts; AlertsState
// follows the window model for the alerts' QML and sends the buttons' answers to it.

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

#include "app/model/compression_model.h"

namespace brimvaler {

struct AlertButton {
    enum class Action { acceptPendingDrop, skipCloudFiles, dismissPendingDrop };

    QString title;
    Action action = Action::dismissPendingDrop;

    bool operator==(const AlertButton&) const = default;
};

class AlertTexts {
    Q_DECLARE_TR_FUNCTIONS(AlertTexts)
public:
    using PendingDrop = CompressionModel::PendingDrop;

    // Worded by the drop's own mode, whatever the window shows now.
    static QString pendingDropTitle(const PendingDrop& drop);
    static QString pendingDropMessage(const PendingDrop& drop);
    static std::vector<AlertButton> pendingDropActions(const PendingDrop& drop);
    static QString revertFailureTitle();
    static QString ok();
};

class AlertsState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brimvaler::CompressionModel* model READ model WRITE setModel NOTIFY modelChanged)

    Q_PROPERTY(bool showsPendingDrop READ showsPendingDrop NOTIFY pendingDropChanged)
    Q_PROPERTY(QString pendingDropTitle READ pendingDropTitle NOTIFY pendingDropChanged)
    Q_PROPERTY(QString pendingDropMessage READ pendingDropMessage NOTIFY pendingDropChanged)
    Q_PROPERTY(QStringList pendingDropButtons READ pendingDropButtons NOTIFY pendingDropChanged)

    Q_PROPERTY(bool showsRevertFailure READ showsRevertFailure NOTIFY revertFailureChanged)
    Q_PROPERTY(QString revertFailureTitle READ revertFailureTitle CONSTANT)
    Q_PROPERTY(QString revertFailureMessage READ revertFailureMessage NOTIFY revertFailureChanged)
    Q_PROPERTY(QString okTitle READ okTitle CONSTANT)

    Q_PROPERTY(double width MEMBER width CONSTANT)
    Q_PROPERTY(double padding MEMBER padding CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(int titlePixelSize MEMBER titlePixelSize CONSTANT)
    Q_PROPERTY(int messagePixelSize MEMBER messagePixelSize CONSTANT)
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(double dimming MEMBER dimming CONSTANT)
public:
    static constexpr double width = 320;
    static constexpr double padding = 20;
    static constexpr double spacing = 10;
    static constexpr int titlePixelSize = 14;
    static constexpr int messagePixelSize = 12;
    static constexpr double radius = 10;
    static constexpr double dimming = 0.35;  // black over the window behind an alert

    explicit AlertsState(QObject* parent = nullptr);

    CompressionModel* model() const { return model_; }
    void setModel(CompressionModel* model);

    bool showsPendingDrop() const;
    QString pendingDropTitle() const;
    QString pendingDropMessage() const;
    QStringList pendingDropButtons() const;
    bool showsRevertFailure() const;
    QString revertFailureTitle() const { return AlertTexts::revertFailureTitle(); }
    QString revertFailureMessage() const;
    QString okTitle() const { return AlertTexts::ok(); }

    // The pending-drop alert's button at this index.
    Q_INVOKABLE void pressPendingDropButton(int index);
    // The alert went away while the drop still waits (Escape, closing it): the drop is discarded.
    Q_INVOKABLE void pendingDropAlertClosed();
    // "OK", Escape or closing: the failure is read.
    Q_INVOKABLE void dismissRevertFailure();

signals:
    void modelChanged();
    void pendingDropChanged();
    void revertFailureChanged();

private:
    QPointer<CompressionModel> model_;
    std::vector<QMetaObject::Connection> connections_;
};

}  // namespace brimvaler
