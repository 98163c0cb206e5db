import QtQuick
import Brimvaler.Views

// A quiet rounded button of a bar or card: its label on a plate of ink.
Item {
    id: button

    property string text
    signal clicked

    readonly property bool pressed: area.pressed
    readonly property bool hovered: area.containsMouse
    // Hover eases; a press switches the fill at once.
    property real hoverFill: BarButtonStyle.fillOpacity(false, hovered)
    Behavior on hoverFill {
        NumberAnimation { duration: BarButtonStyle.hoverMilliseconds; easing.type: Easing.OutQuad }
    }

    activeFocusOnTab: true
    // Space, Return and Enter press it as a click does.
    Keys.onSpacePressed: event => { event.accepted = true; button.clicked() }
    Keys.onReturnPressed: event => { event.accepted = true; button.clicked() }
    Keys.onEnterPressed: event => { event.accepted = true; button.clicked() }

    implicitWidth: label.implicitWidth + 2 * BarButtonStyle.inset
    implicitHeight: BarButtonStyle.height
    opacity: BarButtonStyle.plateOpacity(enabled)

    Rectangle {
        objectName: "plate"
        anchors.fill: parent
        radius: BarButtonStyle.radius
        color: Colors.ink
        opacity: button.pressed ? BarButtonStyle.fillOpacity(true, button.hovered) : button.hoverFill
    }

    FocusFrame {
        cornerRadius: BarButtonStyle.radius
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        font.pixelSize: BarButtonStyle.fontPixelSize
        color: Colors.ink
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }

    Accessible.role: Accessible.Button
    Accessible.name: button.text
    Accessible.onPressAction: button.clicked()
}
