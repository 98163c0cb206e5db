import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// The update chip: a quiet badge while an update downloads, the restart button once it is ready.
Item {
    id: chip

    property alias updater: chipState.updater
    readonly property bool isRestartButton: chipState.isRestartButton
    readonly property bool hovered: area.containsMouse
    property real hoverAmount: hovered ? 1 : 0
    Behavior on hoverAmount {
        NumberAnimation { duration: chipState.hoverMilliseconds; easing.type: Easing.OutQuad }
    }

    UpdateStatusChipState {
        id: chipState
        objectName: "updateStatusChipState"
    }

    implicitWidth: row.implicitWidth + 2 * chipState.padding
    implicitHeight: chipState.height
    // Only the restart button is a control.
    activeFocusOnTab: isRestartButton
    Keys.onSpacePressed: event => { event.accepted = true; if (chip.isRestartButton) chipState.activate() }
    Keys.onReturnPressed: event => { event.accepted = true; if (chip.isRestartButton) chipState.activate() }
    Keys.onEnterPressed: event => { event.accepted = true; if (chip.isRestartButton) chipState.activate() }

    FocusFrame {
        cornerRadius: height / 2
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Colors.ink
        opacity: chipState.restingFill + chip.hoverAmount * (chipState.hoveredFill - chipState.restingFill)
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        visible: chip.isRestartButton
        color: "transparent"
        border.width: chipState.outlineWidth
        border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, chipState.outlineOpacity)
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: chipState.spacing
        opacity: chipState.restingForeground + chip.hoverAmount * (chipState.hoveredForeground - chipState.restingForeground)

        SymbolGlyph {
            visible: chip.isRestartButton
            anchors.verticalCenter: parent.verticalCenter
            width: chipState.symbolPixelSize + 2
            height: width
            symbol: "arrow.clockwise"
            lineWidth: 1.3
        }
        SpinningIndicator {
            visible: !chip.isRestartButton
            anchors.verticalCenter: parent.verticalCenter
            mini: true
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chipState.title
            font.pixelSize: chipState.fontPixelSize
            font.weight: Font.Medium
            color: Colors.ink
        }
    }

    // The badge takes no pointer events: clicks and hovering pass through it.
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: chip.isRestartButton
        hoverEnabled: true
        onClicked: chipState.activate()
    }

    ToolTip.text: chipState.helpText
    ToolTip.visible: chip.isRestartButton && area.containsMouse
    ToolTip.delay: 800

    Accessible.role: chip.isRestartButton ? Accessible.Button : Accessible.StaticText
    Accessible.name: chipState.title
    Accessible.description: chipState.helpText
    Accessible.onPressAction: chipState.activate()
}
