import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// One format choice of a row that awaits a target.
Item {
    id: chip

    property string text
    property string help
    signal clicked

    readonly property bool pressed: area.pressed
    readonly property bool hovered: area.containsMouse
    property real hoverFill: FormatButtonStyle.fillOpacity(false, hovered)
    Behavior on hoverFill {
        NumberAnimation { duration: FormatButtonStyle.hoverMilliseconds; easing.type: Easing.OutQuad }
    }

    width: label.implicitWidth + 2 * FormatButtonStyle.inset
    height: FormatButtonStyle.height
    // Space, Return and Enter press it as a click does.
    Keys.onSpacePressed: event => { event.accepted = true; chip.clicked() }
    Keys.onReturnPressed: event => { event.accepted = true; chip.clicked() }
    Keys.onEnterPressed: event => { event.accepted = true; chip.clicked() }

    FocusFrame {
        cornerRadius: FormatButtonStyle.radius
    }

    Rectangle {
        anchors.fill: parent
        radius: FormatButtonStyle.radius
        color: Colors.ink
        opacity: chip.pressed ? FormatButtonStyle.fillOpacity(true, chip.hovered) : chip.hoverFill
    }
    Rectangle {
        anchors.fill: parent
        radius: FormatButtonStyle.radius
        color: "transparent"
        border.width: FormatButtonStyle.borderWidth
        border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, FormatButtonStyle.borderOpacity)
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: chip.text
        font.pixelSize: FormatButtonStyle.fontPixelSize
        font.weight: Font.Medium
        color: Colors.ink
        opacity: chip.hovered || chip.pressed || chip.activeFocus ? 1 : ResultRowLayout.secondaryOpacity
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: chip.clicked()
    }

    ToolTip.text: chip.help
    ToolTip.visible: chip.hovered
    ToolTip.delay: 800

    Accessible.role: Accessible.Button
    Accessible.name: chip.text
    Accessible.description: chip.help
    Accessible.onPressAction: chip.clicked()
}
