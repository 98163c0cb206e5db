/*
 * Words the pending-drop and revert-failure alerts, and connects them to the window model. The
 * pending-drop wording depends on how many of the drop's files are cloud placeholders and on the
 * drop's mode. AlertsState relays the model's two change signals and exposes only titles to QML; a
 * pressed index is turned back into an action by building the same button list again, so the
 * titles and the actions always come from one function in one order.
 */
#include "app/views/alerts.h"

#include "app/views/byte_count_format.h"

namespace brimvaler {

// With no placeholders the question is about the folder; otherwise it is about downloading, with
// singular and plural kept as separate strings.
QString AlertTexts::pendingDropTitle(const PendingDrop& drop) {
    const std::size_t placeholders = drop.cloudFiles.size();
    if (placeholders == 0) {
        return drop.mode == AppMode::convert ? tr("Add everything in that folder?")
                                             : tr("Compress everything in that folder?");
    }
    // No cloud drive here has a name of its own: every placeholder is "in the cloud".
    if (placeholders == 1) return tr("Download this file from the cloud?");
    // For example 3 placeholders give "Download 3 files from the cloud?".
    return tr("Download %1 files from the cloud?").arg(QString::number(placeholders));
}

QString AlertTexts::pendingDropMessage(const PendingDrop& drop) {
    const std::size_t placeholders = drop.cloudFiles.size();
    if (placeholders == 0) {
        // With no placeholders the count is every file in the drop.
        const QString count = QString::number(drop.files.size());
        return drop.mode == AppMode::convert
                   ? tr("%1 convertible files found. Originals won't be changed.").arg(count)
                   : tr("%1 files will be replaced with compressed versions. The originals go to the Trash.")
                         .arg(count);
    }
    // With placeholders the message gives their total size; when the model also gives freeBytes,
    // the text names that amount as all the space free.
    const QString size = ByteCountFormat::format(drop.cloudBytes);
    if (!drop.freeBytes) {
        return placeholders == 1 ? tr("It takes %1 and isn't on this computer yet.").arg(size)
                                 : tr("They take %1 and aren't on this computer yet.").arg(size);
    }
    const QString free = ByteCountFormat::format(*drop.freeBytes);
    // arg(size, free) fills %1 and %2 in that order.
    return placeholders == 1 ? tr("It takes %1, and this computer has only %2 free.").arg(size, free)
                             : tr("They take %1, and this computer has only %2 free.").arg(size, free);
}

std::vector<AlertButton> AlertTexts::pendingDropActions(const PendingDrop& drop) {
    using Action = AlertButton::Action;
    const bool convert = drop.mode == AppMode::convert;
    std::vector<AlertButton> buttons;
    if (drop.cloudFiles.empty()) {
        const QString count = QString::number(drop.files.size());
        // With no placeholders there is one accept button carrying the file count, then Cancel.
        buttons.push_back({convert ? tr("Add %1 Files").arg(count) : tr("Compress %1 Files").arg(count),
                           Action::acceptPendingDrop});
    } else {
        buttons.push_back(
            {convert ? tr("Download and Add") : tr("Download and Compress"), Action::acceptPendingDrop});
        // Only a drop that also holds files on the disk can go ahead without the placeholders.
        if (drop.cloudFiles.size() < drop.files.size())
            buttons.push_back({tr("Skip Cloud Files"), Action::skipCloudFiles});
    }
    // Last, and what Escape stands for.
    buttons.push_back({tr("Cancel"), Action::dismissPendingDrop});
    return buttons;
}

QString AlertTexts::revertFailureTitle() {
    return tr("Couldn't Restore the Original");
}

QString AlertTexts::ok() {
    return tr("OK");
}

AlertsState::AlertsState(QObject* parent) : QObject(parent) {}

void AlertsState::setModel(CompressionModel* model) {
    // The same model returns without emitting anything; a new one replaces the old connections, so
    // signals from a previous model no longer reach this object.
    if (model == model_) return;
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    model_ = model;
    if (model) {
        connections_.push_back(
            connect(model, &CompressionModel::pendingDropChanged, this, &AlertsState::pendingDropChanged));
        connections_.push_back(connect(model, &CompressionModel::revertFailureChanged, this,
                                       &AlertsState::revertFailureChanged));
    }
    // All three signals fire so QML reads every property again, also when the model is set to
    // null.
    emit modelChanged();
    emit pendingDropChanged();
    emit revertFailureChanged();
}

bool AlertsState::showsPendingDrop() const {
    // model_ is a QPointer, so a model that has been destroyed reads as null and both alerts hide.
    return model_ && model_->pendingDrop();
}

QString AlertsState::pendingDropTitle() const {
    return showsPendingDrop() ? AlertTexts::pendingDropTitle(*model_->pendingDrop()) : QString();
}

QString AlertsState::pendingDropMessage() const {
    return showsPendingDrop() ? AlertTexts::pendingDropMessage(*model_->pendingDrop()) : QString();
}

QStringList AlertsState::pendingDropButtons() const {
    QStringList titles;
    if (!showsPendingDrop()) return titles;
    // The titles keep the order of pendingDropActions, which is what pressPendingDropButton
    // indexes.
    for (const AlertButton& button : AlertTexts::pendingDropActions(*model_->pendingDrop()))
        titles << button.title;
    return titles;
}

bool AlertsState::showsRevertFailure() const {
    return model_ && model_->revertFailure();
}

QString AlertsState::revertFailureMessage() const {
    return showsRevertFailure() ? *model_->revertFailure() : QString();
}

void AlertsState::pressPendingDropButton(int index) {
    // Negative indexes, indexes past the end, and presses with no drop waiting do nothing.
    if (!showsPendingDrop() || index < 0) return;
    const auto buttons = AlertTexts::pendingDropActions(*model_->pendingDrop());
    if (static_cast<std::size_t>(index) >= buttons.size()) return;
    switch (buttons[static_cast<std::size_t>(index)].action) {
        case AlertButton::Action::acceptPendingDrop:
            model_->acceptPendingDrop();
            break;
        case AlertButton::Action::skipCloudFiles:
            model_->skipCloudFiles();
            break;
        case AlertButton::Action::dismissPendingDrop:
            model_->dismissPendingDrop();
            break;
    }
}

void AlertsState::pendingDropAlertClosed() {
    // Sends a dismissal only while a drop is still waiting, so a close after a button has already
    // settled the drop sends nothing more.
    if (showsPendingDrop()) model_->dismissPendingDrop();
}

void AlertsState::dismissRevertFailure() {
    // With no model the dismissal is ignored.
    if (model_) model_->dismissRevertFailure();
}

}  // namespace brimvaler
