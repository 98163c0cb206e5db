import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// A 28-point symbol button of the content's top corners: ink at rest quieter, full under the
// pointer or the keyboard.
Item {
    id: button

    property string symbol
    property string title
    property bool showsToolTip: true
    signal clicked

    readonly property bool hovered: area.containsMouse || activeFocus

    implicitWidth: CornerButtonStyle.size
    implicitHeight: CornerButtonStyle.size
    activeFocusOnTab: true
    // Space, Return and Enter press it as a click does.
    Keys.onSpacePressed: event => { event.accepted = true; button.clicked() }
    Keys.onReturnPressed: event => { event.accepted = true; button.clicked() }
    Keys.onEnterPressed: event => { event.accepted = true; button.clicked() }

    FocusFrame {
        cornerRadius: width / 2
    }

    SymbolIcon {
        objectName: "symbol"
        anchors.centerIn: parent
        width: CornerButtonStyle.symbolSize
        height: CornerButtonStyle.symbolSize
        symbol: button.symbol
        color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, CornerButtonStyle.symbolOpacity(button.hovered))
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }

    ToolTip.text: button.title
    ToolTip.visible: button.showsToolTip && area.containsMouse
    ToolTip.delay: 800

    Accessible.role: Accessible.Button
    Accessible.name: button.title
    Accessible.onPressAction: button.clicked()
}
