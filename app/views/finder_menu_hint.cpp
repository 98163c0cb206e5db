/*
 * Keeps the hint's state for QML. The three setters store their input and emit changed. isHidden
 * combines the two pointers, the dismissed setting and a cached menu state. Only refresh updates
 * that cached state, and it runs when a new integration arrives and each time the application
 * turns active. The settings' own dismissed signal is forwarded as changed, so closing the hint in
 * one place updates every binding on it.
 */
#include "app/views/finder_menu_hint.h"

#include <QGuiApplication>

namespace brimvaler {

FinderMenuHintState::FinderMenuHintState(QObject* parent) : QObject(parent) {
    // Coming back to the application is when the user may have turned the menu on or off.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Other state changes, such as going inactive or hidden, do not reread the menu state.
        if (state == Qt::ApplicationActive) refresh();
    });
}

void FinderMenuHintState::setIsConvert(bool convert) {
    if (convert == isConvert_) return;
    isConvert_ = convert;
    emit changed();
}

void FinderMenuHintState::setIntegration(FileManagerIntegration* integration) {
    if (integration == integration_) return;
    integration_ = integration;
    refresh();
}

void FinderMenuHintState::setSettings(Settings* settings) {
    if (settings == settings_) return;
    // Drops the forwarding from the previous settings so its signal stops reaching changed; before
    // the first call the connection is empty and disconnect just returns false.
    disconnect(settingsConnection_);
    settings_ = settings;
    if (settings_) {
        settingsConnection_ = connect(settings_, &Settings::finderMenuHintDismissedChanged, this,
                                      &FinderMenuHintState::changed);
    }
    emit changed();
}

bool FinderMenuHintState::isDismissed() const {
    return settings_ && settings_->finderMenuHintDismissed();
}

bool FinderMenuHintState::isHidden() const {
    // With no integration or settings bound yet, the hint stays hidden. Its two actions check the
    // same pointers and would do nothing.
    return !integration_ || !settings_ || isDismissed() || isExtensionEnabled_;
}

QString FinderMenuHintState::text() const {
    return isConvert_ ? tr("Convert right from the file manager’s right-click menu")
                      : tr("Compress right from the file manager’s right-click menu");
}

QString FinderMenuHintState::turnOnTitle() {
    return tr("Turn On…");
}

QString FinderMenuHintState::turnOnTooltip() {
    return tr("Shows how to turn on Brimvaler’s menu in the file manager.");
}

QString FinderMenuHintState::closeTooltip() {
    return tr("Don’t show again. You can turn it on later from the Brimvaler menu.");
}

void FinderMenuHintState::turnOn(QWindow* over) {
    if (integration_) integration_->openSettings(over);
}

void FinderMenuHintState::dismiss() {
    if (settings_) settings_->setFinderMenuHintDismissed(true);
}

void FinderMenuHintState::refresh() {
    // A null or destroyed integration counts as off, since QPointer reads a destroyed object as
    // null.
    isExtensionEnabled_ = integration_ && integration_->isEnabled();
    emit changed();
}

}  // namespace brimvaler
