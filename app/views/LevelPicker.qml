import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// The bottom bar's level button: the level's title and a chevron that turns while the menu is open.
Item {
    id: picker

    required property ContentViewState view
    readonly property bool hovered: area.containsMouse
    readonly property bool primary: pickerState.isOpen || hovered || activeFocus

    LevelPickerState {
        id: pickerState
        objectName: "levelPickerState"
        view: picker.view
    }

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    activeFocusOnTab: true

    Row {
        id: row
        spacing: pickerState.spacing
        anchors.verticalCenter: parent.verticalCenter

        Text {
            id: title
            anchors.verticalCenter: parent.verticalCenter
            text: pickerState.title
            font.pixelSize: pickerState.fontPixelSize
            color: Colors.ink
            opacity: picker.primary ? 1 : 0.55
            Behavior on opacity {
                NumberAnimation { duration: pickerState.animationMilliseconds; easing.type: Easing.OutQuad }
            }
        }
        Chevron {
            anchors.verticalCenter: parent.verticalCenter
            width: pickerState.chevronPixelSize
            height: pickerState.chevronPixelSize
            opacity: title.opacity
            rotation: pickerState.chevronRotation
            Behavior on rotation {
                NumberAnimation { duration: pickerState.animationMilliseconds; easing.type: Easing.OutQuad }
            }
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: pickerState.toggle()
    }

    Keys.onSpacePressed: pickerState.toggle()
    Keys.onReturnPressed: pickerState.toggle()
    Keys.onEnterPressed: pickerState.toggle()

    FocusFrame {
        cornerRadius: 4
    }

    ToolTip.text: pickerState.helpText
    // Over an open menu the hint would hide the levels it describes.
    ToolTip.visible: area.containsMouse && !pickerState.isOpen
    ToolTip.delay: 800

    Accessible.role: Accessible.Button
    Accessible.name: pickerState.accessibleName
    Accessible.description: pickerState.title
    Accessible.onPressAction: pickerState.toggle()
}
