/*
 * Implements the shared follower behind the update views and its three states. UpdaterFollower
 * keeps a guarded pointer to an updater and the connections made to it. start() cuts the old
 * connections, calls the subclass's follow() to connect to the current updater and read its
 * values, then emits changed so every bound property is read again. The chip reads the delegate's
 * ready flag each time it is asked, while the check and automatic-updates states cache a framework
 * value and refresh it from the framework's signal. Each subclass constructor calls start()
 * itself, because follow() is pure virtual and a call from the base constructor would not reach
 * the subclass.
 */
#include "app/views/update_controls.h"

namespace brimvaler {

UpdaterFollower::UpdaterFollower(QObject* parent) : QObject(parent), updater_(&Updater::shared()) {}

void UpdaterFollower::setUpdater(Updater* updater) {
    // Setting the same updater again keeps the existing connections and emits nothing.
    if (updater == updater_) return;
    updater_ = updater;
    start();
}

void UpdaterFollower::start() {
    // Old connections are cut first so a previous updater's signals no longer reach this view.
    // With a null updater the view keeps no connections and holds the values it last cached.
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    if (updater_) follow(*updater_, connections_);
    // This is emitted even for a null updater, so QML reads offered and the other properties
    // again.
    emit changed();
}

bool UpdateStatusChipState::isRestartButton() const {
    // A null updater gives the badge look.
    return updater() && updater()->delegate().isReadyToInstall();
}

double UpdateStatusChipState::foregroundOpacity(bool hovered) const {
    // The badge gives 0.8 with or without hover. The restart button gives 0.8 at rest and 0.95
    // under the pointer.
    if (!isRestartButton()) return 0.8;
    return hovered ? 0.95 : 0.8;
}

double UpdateStatusChipState::fillOpacity(bool hovered) const {
    // The badge fill is 0.07 either way. The restart button's fill is 0.08 at rest and 0.14
    // hovered.
    if (!isRestartButton()) return 0.07;
    return hovered ? 0.14 : 0.08;
}

void UpdateStatusChipState::activate() {
    // On the badge a click does nothing.
    if (isRestartButton()) updater()->delegate().installNow();
}

void UpdateStatusChipState::follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) {
    // Only readiness is followed. Every chip property is computed from the delegate when read, so
    // nothing is cached here.
    connections.push_back(connect(&updater.delegate(), &UpdateDelegate::isReadyToInstallChanged, this,
                                  &UpdaterFollower::changed));
}

void UpdateCheckState::check() {
    // The cached flag gates the call, so a click while the framework reports it cannot check does
    // nothing.
    if (canCheck_ && updater()) updater()->controller().checkForUpdates();
}

void UpdateCheckState::follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) {
    UpdateFramework& framework = updater.controller();
    const auto take = [this, &framework] {
        canCheck_ = framework.canCheckForUpdates();
        emit changed();
    };
    connections.push_back(connect(&framework, &UpdateFramework::canCheckForUpdatesChanged, this, take));
    // The value is also read once now, because the signal only reports later changes.
    canCheck_ = framework.canCheckForUpdates();
}

void AutomaticUpdatesState::setOn(bool on) {
    // isOn_ takes the click even with no updater, so the checkbox shows the new state. If the
    // framework signals the change, take reads it back and emits changed a second time.
    isOn_ = on;
    if (updater()) updater()->controller().setAutomaticallyDownloadsUpdates(on);
    emit changed();
}

void AutomaticUpdatesState::follow(Updater& updater, std::vector<QMetaObject::Connection>& connections) {
    UpdateFramework& framework = updater.controller();
    const auto take = [this, &framework] {
        isOn_ = framework.automaticallyDownloadsUpdates();
        emit changed();
    };
    connections.push_back(
        connect(&framework, &UpdateFramework::automaticallyDownloadsUpdatesChanged, this, take));
    // The value is read now as well as on later signals, so the checkbox starts with the stored
    // setting.
    isOn_ = framework.automaticallyDownloadsUpdates();
}

}  // namespace brimvaler
