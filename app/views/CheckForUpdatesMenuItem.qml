import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// "Check for Updates…" as a menu item; enabled only while the updater may check.
AppMenuItem {
    id: item

    property alias updater: checking.updater

    UpdateCheckState {
        id: checking
        objectName: "menuItemCheckState"
    }

    text: checking.menuTitle
    enabled: checking.canCheck
    onTriggered: checking.check()
}
