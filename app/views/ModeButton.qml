import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// One title of the mode picker, with the dot of a mode that works while the other is shown.
Item {
    id: button

    required property ModePickerState picker
    required property int modeIndex
    property bool animated: false
    readonly property alias title: buttonState.title
    readonly property alias helpText: buttonState.helpText
    readonly property alias isSelected: buttonState.isSelected
    readonly property alias showsDot: buttonState.showsDot

    signal clicked

    ModeButtonState {
        id: buttonState
        picker: button.picker
        mode: button.modeIndex
    }

    implicitWidth: label.width + 2 * picker.labelPadding
    implicitHeight: picker.labelHeight
    width: implicitWidth
    height: implicitHeight
    activeFocusOnTab: true
    // Space, Return and Enter press it as a click does.
    Keys.onSpacePressed: event => { event.accepted = true; button.clicked() }
    Keys.onReturnPressed: event => { event.accepted = true; button.clicked() }
    Keys.onEnterPressed: event => { event.accepted = true; button.clicked() }

    FocusFrame {
        cornerRadius: height / 2
    }

    Item {
        id: label
        anchors.centerIn: parent
        height: parent.height
        width: titleText.implicitWidth + dot.space

        Text {
            id: titleText
            anchors.verticalCenter: parent.verticalCenter
            text: buttonState.title
            font.pixelSize: button.picker.fontPixelSize
            font.weight: buttonState.isSelected ? Font.Medium : Font.Normal
            color: Colors.ink
            opacity: buttonState.foregroundOpacity
            Behavior on opacity {
                enabled: button.animated
                NumberAnimation { duration: button.picker.switchMilliseconds; easing.type: Easing.OutCubic }
            }
        }

        Item {
            id: dot
            objectName: button.modeIndex === 1 ? "modeDot-convert" : "modeDot-compress"
            // The dot and the gap before it take room only while the dot shows.
            property real shown: buttonState.showsDot ? 1 : 0
            readonly property real space: shown * (button.picker.labelSpacing + button.picker.dotSize)
            Behavior on shown {
                enabled: button.animated
                NumberAnimation { duration: button.picker.switchMilliseconds; easing.type: Easing.OutCubic }
            }
            x: titleText.implicitWidth + button.picker.labelSpacing
            anchors.verticalCenter: parent.verticalCenter
            width: button.picker.dotSize
            height: width
            visible: shown > 0
            opacity: shown
            scale: Math.max(shown, 0.00001)

            // A soft glow under the dot.
            Rectangle {
                anchors.centerIn: parent
                width: parent.width + 2 * button.picker.glowRadius
                height: width
                radius: width / 2
                color: Colors.ink
                opacity: button.picker.glowOpacity * 0.3
            }
            Rectangle {
                anchors.centerIn: parent
                width: parent.width + button.picker.glowRadius
                height: width
                radius: width / 2
                color: Colors.ink
                opacity: button.picker.glowOpacity * 0.45
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Colors.ink
            }
        }
    }

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hovered)
                button.picker.pointerEntered(button.modeIndex)
            else
                button.picker.pointerLeft(button.modeIndex)
        }
    }

    // The click is the button's alone: the drop zone beneath never sees it, and while a menu is
    // open the click that closes it presses nothing here.
    MouseArea {
        anchors.fill: parent
        onClicked: button.clicked()
    }

    ToolTip.text: buttonState.helpText
    ToolTip.visible: hover.hovered
    ToolTip.delay: 800

    Accessible.role: Accessible.Button
    Accessible.name: buttonState.title
    Accessible.description: buttonState.helpText
    Accessible.selected: buttonState.isSelected
    Accessible.onPressAction: button.clicked()
}
