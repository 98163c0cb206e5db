import QtQuick
import Brimvaler.Views

// The empty main area: an invisible target that opens the file chooser when clicked, or with
// Return or Space once the keyboard has brought focus to it; for assistive technologies the one
// element that stands for the zone.
Item {
    id: zone

    property bool isConvert: false

    signal choose

    activeFocusOnTab: true

    DropZoneTexts {
        id: texts
        isConvert: zone.isConvert
    }

    // An item's own click, not a pointer handler's: a click that a control above takes (the mode
    // picker, a menu that closes) never reaches it, where a handler beneath would see it too.
    MouseArea {
        anchors.fill: parent
        onClicked: zone.choose()
    }

    Keys.onPressed: event => {
        if (event.modifiers === Qt.NoModifier && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                                  || event.key === Qt.Key_Space)) {
            event.accepted = true
            zone.choose()
        }
    }

    // Where the keys go, drawn only for the keyboard.
    Rectangle {
        objectName: "dropZoneFocusRing"
        anchors.fill: parent
        anchors.margins: FocusRing.width
        radius: 10
        color: "transparent"
        border.width: FocusRing.width
        border.color: Colors.ink
        opacity: FocusRing.opacity
        visible: zone.activeFocus && FocusRing.shown
    }

    Accessible.role: Accessible.Button
    Accessible.name: texts.label
    Accessible.description: texts.hint
    Accessible.onPressAction: zone.choose()
}
