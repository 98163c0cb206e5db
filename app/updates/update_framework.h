#pragma once

// What the program uses of a software-update framework, by role, and nothing else: starting the
// updater with the delegate that receives its reports, a check the user asked for, the can-check
// flag, and the automatic-download setting that the framework stores. The reports themselves are
// UpdateDelegate's operations, called on the GUI thread.

#include <QObject>

namespace brimvaler {

class UpdateDelegate;

class UpdateFramework : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts the updater at once, the delegate as the updater's delegate, and no delegate for the
    // framework's own user interface.
    virtual void start(UpdateDelegate& delegate) = 0;
    // Whether updates can reach this program through the framework at all; without a channel the
    // windows offer no update controls.
    virtual bool hasUpdateChannel() const = 0;
    // A check the user asked for; the program shows nothing of its own for it.
    virtual void checkForUpdates() = 0;
    // True while a check may be started now.
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool automatically) = 0;

signals:
    void canCheckForUpdatesChanged();
    void automaticallyDownloadsUpdatesChanged();
};

}  // namespace brimvaler
