import QtQuick
import Brimvaler.Views

// The keyboard's ring just outside a control that has the focus; a pointer user sees none.
Rectangle {
    property real cornerRadius: 6

    anchors.fill: parent
    anchors.margins: -(FocusRing.width + 1)
    radius: cornerRadius + FocusRing.width + 1
    color: "transparent"
    border.width: FocusRing.width
    border.color: Colors.ink
    opacity: FocusRing.opacity
    visible: parent.activeFocus && FocusRing.shown
    objectName: "focusFrame"
    Accessible.ignored: true
}
