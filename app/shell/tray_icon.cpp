/*
 * Shows the controller's faces in a QSystemTrayIcon and redraws the current face when the face or
 * the colour scheme changes; a plain click pops up the attached menu.
 */
#include "app/shell/tray_icon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>

#include "app/views/appearance.h"
#include "app/views/palette.h"

namespace brimvaler {

std::unique_ptr<TrayIcon> TrayIcon::makeIfAvailable() {
    // A null result lets the application go on without an item.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
    return std::make_unique<TrayIcon>();
}

TrayIcon::TrayIcon() {
    icon_.setToolTip(tr("Brimvaler"));
    connect(&Appearance::shared(), &Appearance::colorSchemeChanged, this, &TrayIcon::draw);
    // A click opens the menu, as the context click does.
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // menu_ stays null until attachMenu, so a click before then does nothing.
        if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
    });
    draw();
    icon_.show();
}

TrayIcon::~TrayIcon() {
    icon_.hide();
}

void TrayIcon::show(const StatusFace& face) {
    face_ = face;
    draw();
}

void TrayIcon::attachMenu(QMenu* menu) {
    menu_ = menu;
    icon_.setContextMenu(menu);
}

void TrayIcon::draw() {
    // Without an application object the faces are drawn at ratio 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    icon_.setIcon(statusFaceIcon(face_, ratio, inkColor(Appearance::shared().colorScheme())));
}

}  // namespace brimvaler
