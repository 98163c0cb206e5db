import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// A row's square icon button (stop, reveal): a symbol on a plate that shows under the pointer.
Item {
    id: button

    property string symbol
    property string help
    signal clicked

    readonly property bool pressed: area.pressed
    readonly property bool hovered: area.containsMouse
    property real hoverFill: AccessoryButtonStyle.fillOpacity(false, hovered)
    Behavior on hoverFill {
        NumberAnimation { duration: AccessoryButtonStyle.hoverMilliseconds; easing.type: Easing.OutQuad }
    }

    width: AccessoryButtonStyle.size
    height: AccessoryButtonStyle.size
    // Space, Return and Enter press it as a click does.
    Keys.onSpacePressed: event => { event.accepted = true; button.clicked() }
    Keys.onReturnPressed: event => { event.accepted = true; button.clicked() }
    Keys.onEnterPressed: event => { event.accepted = true; button.clicked() }

    FocusFrame {
        cornerRadius: AccessoryButtonStyle.radius
    }

    Rectangle {
        anchors.fill: parent
        radius: AccessoryButtonStyle.radius
        color: Colors.ink
        opacity: button.pressed ? AccessoryButtonStyle.fillOpacity(true, button.hovered) : button.hoverFill
    }

    SymbolIcon {
        anchors.centerIn: parent
        width: AccessoryButtonStyle.symbolSize
        height: AccessoryButtonStyle.symbolSize
        symbol: button.symbol
        color: Colors.ink
        opacity: button.hovered || button.activeFocus ? 1 : ResultRowLayout.secondaryOpacity
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }

    ToolTip.text: button.help
    ToolTip.visible: button.hovered && button.help.length > 0
    ToolTip.delay: 800

    Accessible.role: Accessible.Button
    Accessible.name: button.help
    Accessible.onPressAction: button.clicked()
}
