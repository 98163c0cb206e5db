import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// The maker's wordmark, a link to the maker's page; nothing at all without an address.
Item {
    id: signature

    property alias host: signatureState.host
    readonly property bool isShown: signatureState.isShown

    SignatureState {
        id: signatureState
        objectName: "signatureState"
    }

    visible: isShown
    activeFocusOnTab: isShown
    Keys.onSpacePressed: event => { event.accepted = true; signatureState.open() }
    Keys.onReturnPressed: event => { event.accepted = true; signatureState.open() }
    Keys.onEnterPressed: event => { event.accepted = true; signatureState.open() }

    FocusFrame {
        cornerRadius: 4
    }
    implicitWidth: isShown ? mark.implicitWidth : 0
    implicitHeight: isShown ? signatureState.height : 0

    LogoImage {
        id: mark
        anchors.verticalCenter: parent.verticalCenter
        height: signatureState.height
        width: implicitWidth
        artwork: signatureState.artwork
        opacity: signatureState.inkOpacity(area.containsMouse)
    }

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: signature.isShown
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: signatureState.open()
    }

    ToolTip.text: signatureState.helpText
    ToolTip.visible: area.containsMouse
    ToolTip.delay: 800

    Accessible.role: Accessible.Link
    Accessible.name: signatureState.accessibleName
    Accessible.description: signatureState.helpText
    Accessible.onPressAction: signatureState.open()
}
