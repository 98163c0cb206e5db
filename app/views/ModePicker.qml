import QtQuick
import Brimvaler.Views

// Two titles in one capsule; one pill slides to the selected title.
Item {
    id: picker

    property int mode: 0
    property bool isCompressWorking: false
    property bool isConvertWorking: false
    readonly property alias topPadding: pickerState.topPadding
    // True for the moment a mode change animates.
    property bool switching: false

    signal selected(int index)

    ModePickerState {
        id: pickerState
        objectName: "modePickerState"
        mode: picker.mode
        isCompressWorking: picker.isCompressWorking
        isConvertWorking: picker.isConvertWorking
    }

    onModeChanged: {
        switching = true
        switchEnd.restart()
    }

    Timer {
        id: switchEnd
        interval: pickerState.switchMilliseconds + 40
        onTriggered: picker.switching = false
    }

    implicitWidth: row.implicitWidth + 2 * pickerState.padding
    implicitHeight: pickerState.labelHeight + 2 * pickerState.padding

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Colors.ink
        opacity: pickerState.capsuleFill
    }

    // The whole capsule is the picker's: a click between or around its titles opens nothing behind.
    MouseArea {
        objectName: "modePickerCatcher"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    Rectangle {
        id: pill
        objectName: "modePill"
        readonly property Item target: convertButton.isSelected ? convertButton : compressButton
        x: row.x + target.x
        y: row.y
        width: target.width
        height: pickerState.labelHeight
        radius: height / 2
        color: Colors.ink
        opacity: pickerState.pillFill

        Behavior on x {
            enabled: picker.switching
            NumberAnimation { duration: pickerState.switchMilliseconds; easing.type: Easing.OutCubic }
        }
        Behavior on width {
            enabled: picker.switching
            NumberAnimation { duration: pickerState.switchMilliseconds; easing.type: Easing.OutCubic }
        }
    }

    Row {
        id: row
        x: pickerState.padding
        y: pickerState.padding
        spacing: pickerState.buttonSpacing

        ModeButton {
            id: compressButton
            objectName: "modeButton-compress"
            picker: pickerState
            modeIndex: 0
            animated: picker.switching
            onClicked: picker.selected(0)
        }
        ModeButton {
            id: convertButton
            objectName: "modeButton-convert"
            picker: pickerState
            modeIndex: 1
            animated: picker.switching
            onClicked: picker.selected(1)
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: pickerState.outlineWidth
        border.color: Colors.ink
        opacity: pickerState.outlineOpacity
    }
}
