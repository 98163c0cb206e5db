import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// An item of the application's menu: its title, its key at the trailing edge, a quiet highlight.
MenuItem {
    id: item

    property string shortcutText

    contentItem: Item {
        implicitWidth: title.implicitWidth + (keys.text.length > 0 ? keys.implicitWidth + CornerButtonStyle.shortcutGap : 0)
        implicitHeight: title.implicitHeight
        opacity: item.enabled ? 1 : CornerButtonStyle.disabledOpacity
        Text {
            id: title
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            font.pixelSize: CornerButtonStyle.menuPixelSize
            color: Colors.ink
        }
        Text {
            id: keys
            objectName: "shortcut"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: item.shortcutText
            font.pixelSize: CornerButtonStyle.menuPixelSize
            color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, CornerButtonStyle.shortcutOpacity)
        }
    }
    background: Rectangle {
        radius: CornerButtonStyle.highlightRadius
        color: Colors.ink
        opacity: item.highlighted && item.enabled ? CornerButtonStyle.highlightOpacity : 0
    }
}
