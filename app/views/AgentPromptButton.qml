import QtQuick
import Brimvaler.Views

// The robot on a bar button's plate: a click copies the agent prompt; resting on it shows a card
// that says so, and after a click the card and a check mark confirm the copy.
BarButton {
    id: button

    readonly property AgentPromptState promptState: promptState

    AgentPromptState {
        id: promptState
        objectName: "agentPromptState"
    }

    implicitWidth: promptState.labelSize + 2 * BarButtonStyle.inset
    visible: promptState.toolAvailable
    onVisibleChanged: if (visible) promptState.refresh()
    onClicked: promptState.copyPrompt()
    onHoveredChanged: promptState.hover(hovered)
    // The keyboard's focus shows the card as the pointer's rest does.
    onActiveFocusChanged: promptState.hover(activeFocus)

    LogoImage {
        objectName: "robot"
        anchors.centerIn: parent
        height: promptState.labelSize
        width: implicitWidth
        artwork: promptState.artwork
        visible: !promptState.justCopied
    }
    SymbolGlyph {
        objectName: "copiedMark"
        anchors.centerIn: parent
        width: promptState.checkmarkSize
        height: promptState.checkmarkSize
        visible: promptState.justCopied
    }

    // Over the button's bottom-trailing corner, raised; it takes no pointer.
    Item {
        id: card
        objectName: "agentCard"
        readonly property bool shown: promptState.showsCard
        property real presence: shown ? 1 : 0
        Behavior on presence {
            NumberAnimation { duration: promptState.cardMilliseconds; easing.type: Easing.OutQuad }
        }
        visible: presence > 0
        opacity: presence
        width: promptState.cardWidth + 2 * promptState.cardHorizontalInset
        height: lines.implicitHeight + 2 * promptState.cardVerticalInset
        x: button.width - width
        y: button.height - promptState.cardLift - height + promptState.cardShift * (1 - presence)
        z: 10

        SoftShadow {
            x: -promptState.shadowRadius
            y: -promptState.shadowRadius + promptState.shadowOffset
            width: card.width + 2 * promptState.shadowRadius
            height: card.height + 2 * promptState.shadowRadius
            cornerRadius: promptState.cardRadius
            blurRadius: promptState.shadowRadius
            color: Qt.rgba(0, 0, 0, promptState.shadowOpacity)
        }
        Rectangle {
            anchors.fill: parent
            radius: promptState.cardRadius
            color: Colors.surface
            border.width: promptState.cardBorderWidth
            border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, promptState.cardBorderOpacity)
        }
        Column {
            id: lines
            x: promptState.cardHorizontalInset
            y: promptState.cardVerticalInset
            width: promptState.cardWidth
            spacing: promptState.cardLineSpacing
            Text {
                objectName: "agentCardTitle"
                width: parent.width
                text: promptState.cardTitle
                wrapMode: Text.Wrap
                font.pixelSize: promptState.titlePixelSize
                color: Colors.ink
            }
            Text {
                width: parent.width
                text: promptState.cardSubtitle
                wrapMode: Text.Wrap
                font.pixelSize: promptState.subtitlePixelSize
                color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, promptState.subtitleOpacity)
            }
        }
    }

    Accessible.name: promptState.accessibleName
    Accessible.description: promptState.accessibleDescription
}
