import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// An alert inside the main window: its title, its message and its buttons, stacked, over the
// dimmed window. It opens and closes with what its owner has to show.
Dialog {
    id: alert

    required property AlertsState alerts
    property string heading
    property string message
    property var buttons: []
    // Which alert this is, for the names of its parts.
    property string name

    // Whether the model has something to show; the alert follows it.
    property bool shown: false
    // A close the alert was asked for, not one the user made.
    property bool closingForOwner: false

    signal buttonPressed(int index)
    // Escape or the window's own close took the alert away while it still had something to show.
    signal dismissed

    onShownChanged: present()
    Component.onCompleted: present()
    onClosed: {
        const forOwner = closingForOwner
        closingForOwner = false
        if (!forOwner)
            dismissed()
        // Something new may have come while it was going.
        present()
    }
    function present() {
        if (shown && !visible) {
            open()
        } else if (!shown && visible && !closingForOwner) {
            closingForOwner = true
            close()
        }
    }

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: alerts.width
    padding: alerts.padding
    // It comes and goes at once: a close is over before the model's next change.
    enter: Transition {}
    exit: Transition {}

    // The popup drives its dimmer's opacity itself: the dimming is in the colour.
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, alert.alerts.dimming)
    }

    background: Rectangle {
        color: Colors.surface
        radius: alert.alerts.radius
        border.width: 0.5
        border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, 0.15)
    }

    contentItem: Column {
        spacing: alert.alerts.spacing

        Text {
            objectName: alert.name + "Title"
            width: alert.availableWidth
            text: alert.heading
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: alert.alerts.titlePixelSize
            font.bold: true
            color: Colors.ink
        }

        Text {
            objectName: alert.name + "Message"
            width: alert.availableWidth
            text: alert.message
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: alert.alerts.messagePixelSize
            color: Colors.ink
            opacity: 0.75
        }

        Item {
            width: 1
            height: alert.alerts.spacing / 2
        }

        Repeater {
            model: alert.buttons
            BarButton {
                objectName: alert.name + "Button-" + index
                required property int index
                required property string modelData
                width: alert.availableWidth
                text: modelData
                onClicked: alert.buttonPressed(index)
            }
        }
    }
}
