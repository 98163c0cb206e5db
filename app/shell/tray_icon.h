#pragma once

// The menu-bar item's face on the desktop: a system tray icon (a StatusNotifierItem where the
// desktop hosts one) with the tooltip "Brimvaler", drawn in the ink of the desktop's colour scheme
// at the screen's pixel ratio, and redrawn when the scheme changes. A click opens the menu.

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

#include "app/shell/status_item_controller.h"

namespace brimvaler {

class TrayIcon final : public QObject, public StatusItemController::IconSink {
    Q_OBJECT
public:
    // None when the desktop has no tray to show it in.
    static std::unique_ptr<TrayIcon> makeIfAvailable();

    TrayIcon();
    ~TrayIcon() override;

    void show(const StatusFace& face) override;
    void attachMenu(QMenu* menu) override;

    QSystemTrayIcon& icon() { return icon_; }

private:
    void draw();

    QSystemTrayIcon icon_;
    StatusFace face_;
    QMenu* menu_ = nullptr;
};

}  // namespace brimvaler
