import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brimvaler.Views

// The invitation to turn on Brimvaler's menu in the file manager: a divider, then the text and
// two buttons in a bar; it fades in and out with its hidden flag, taking no room while hidden.
Item {
    id: hint

    property bool isConvert: false
    property FileManagerIntegration integration: null
    property Settings settings: null
    readonly property FinderMenuHintState hintState: hintState

    FinderMenuHintState {
        id: hintState
        objectName: "finderMenuHintState"
        isConvert: hint.isConvert
        integration: hint.integration
        settings: hint.settings
    }

    property real presence: hintState.isHidden ? 0 : 1
    Behavior on presence {
        NumberAnimation { duration: hintState.fadeMilliseconds; easing.type: Easing.OutQuad }
    }
    implicitHeight: Math.round(presence * (divider.height + hintState.barHeight))
    opacity: presence
    visible: presence > 0
    clip: true

    Rectangle {
        id: divider
        width: parent.width
        height: 1
        color: Colors.ink
        opacity: 0.15
    }

    RowLayout {
        id: bar
        x: hintState.sideInset
        y: divider.height
        width: parent.width - 2 * hintState.sideInset
        height: hintState.barHeight
        spacing: hintState.spacing

        Text {
            objectName: "finderMenuHintText"
            text: hintState.text
            font.pixelSize: hintState.textPixelSize
            color: Colors.ink
            opacity: hintState.textOpacity
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: hintState.minimumGap
        }
        BarButton {
            objectName: "finderMenuHintTurnOn"
            text: hintState.turnOnTitle
            Layout.minimumWidth: implicitWidth
            Layout.alignment: Qt.AlignVCenter
            onClicked: hintState.turnOn(hint.Window.window)
            ToolTip.text: hintState.turnOnTooltip
            ToolTip.visible: hovered
            ToolTip.delay: 800
        }
        BarButton {
            objectName: "finderMenuHintClose"
            implicitWidth: BarButtonStyle.height
            Layout.minimumWidth: implicitWidth
            Layout.alignment: Qt.AlignVCenter
            onClicked: hintState.dismiss()
            ToolTip.text: hintState.closeTooltip
            ToolTip.visible: hovered
            ToolTip.delay: 800
            Accessible.name: hintState.closeTooltip

            SymbolIcon {
                anchors.centerIn: parent
                width: hintState.closeSymbolSize
                height: hintState.closeSymbolSize
                symbol: "xmark"
                lineWidth: 1.6
                color: Colors.ink
            }
        }
    }
}
