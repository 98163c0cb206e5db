/*
 * Shows the model's work on the dock by sending a launcher-entry `Update` signal on the session
 * bus. `setModel` ties `refresh` to the model's coalesced changes. `refresh` decides whether the
 * model is busy and how many files were compressed since that busy period began. `stateFor` turns
 * this into a `State`, and `publish` sends it only when it differs from the last one sent.
 */
#include "app/shell/launcher_entry.h"

#include <QDBusMessage>

#include <algorithm>
#include <cmath>

#include "app/model/application_id.h"

namespace brimvaler {

const QString LauncherEntry::interfaceName = QStringLiteral("com.canonical.Unity.LauncherEntry");
const QString LauncherEntry::objectPath = QStringLiteral("/com/quendalworks/brimvaler/LauncherEntry");

QString LauncherEntry::applicationUri() {
    return QStringLiteral("application://") + QString::fromLatin1(applicationId) + QStringLiteral(".desktop");
}

LauncherEntry::State LauncherEntry::stateFor(bool busy, std::optional<double> progress, int endedWell) {
    State state;
    if (!busy) return state;
    // A missing or non-finite progress such as NaN reads as 0 before clamping; 1.25 becomes 1 and
    // -0.5 becomes 0.
    const double known = progress && std::isfinite(*progress) ? *progress : 0.0;
    state.progress = std::clamp(known, 0.0, 1.0);
    state.progressVisible = true;
    // A negative difference shows as 0, and the count is only visible from 1 upwards.
    state.count = std::max(endedWell, 0);
    state.countVisible = state.count > 0;
    return state;
}

QVariantMap LauncherEntry::properties(const State& state) {
    return {{QStringLiteral("progress"), state.progress},
            {QStringLiteral("progress-visible"), state.progressVisible},
            {QStringLiteral("count"), state.count},
            {QStringLiteral("count-visible"), state.countVisible}};
}

LauncherEntry::LauncherEntry(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

void LauncherEntry::setModel(ShellModel* model) {
    // Drops any previous model's connection first, so the entry never hears two models.
    disconnect(changed_);
    model_ = model;
    if (!model_) return;
    // A thousand rows change the model many times a turn; the dock hears the last state once.
    changed_ = onChangesCoalesced(*model_, *this, [this] { refresh(); });
    refresh();
}

void LauncherEntry::refresh() {
    if (!model_) return;
    const bool busy = model_->isWorking() || model_->isScanningAny();
    const int compressed = model_->compressedFileCount();
    // The baseline is taken only on the idle-to-busy edge: 4 compressed before and 5 now shows a
    // count of 1.
    if (busy && !busy_) compressedAtStart_ = compressed;
    busy_ = busy;
    publish(stateFor(busy, model_->workProgress(), compressed - compressedAtStart_));
}

void LauncherEntry::publish(const State& state) {
    published_ = state;
    // Nothing to say before the first busy period, and nothing twice.
    if ((!sent_ && !state.progressVisible) || sent_ == state) return;
    // Recorded before the connection check, so a later equal state is not sent even after the bus
    // connects.
    sent_ = state;
    if (!bus_.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, interfaceName, QStringLiteral("Update"));
    signal << applicationUri() << properties(state);
    bus_.send(signal);
}

}  // namespace brimvaler
