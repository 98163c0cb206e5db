import QtQuick
import Brimvaler.Views

// The file tile at the start of a row: the spinner while the file is worked on, then the file's
// picture, which emerges from a blur.
Item {
    id: thumbnail

    property string url
    property bool isWorking: false
    // No transitions until the row is on screen: it appears as it is.
    property bool ready: false

    width: ResultRowLayout.tileSize
    height: ResultRowLayout.tileSize
    Accessible.ignored: true
    Component.onCompleted: ready = true

    FunnelSpinner {
        id: spinner
        objectName: "funnelSpinner"
        anchors.centerIn: parent
        width: 40
        height: 40
        color: Colors.ink
        reduceMotion: Appearance.reduceMotion
        visible: opacity > 0
    }

    FrameAnimation {
        running: spinner.visible && !Appearance.reduceMotion
        onTriggered: spinner.step()
    }

    Item {
        id: tile
        objectName: "thumbnailTile"
        // The emerging progress: invisible, blurred and small at 0; as it is at 1.
        property real progress: 1
        property real fade: 1
        anchors.fill: parent
        opacity: fade * progress
        scale: 0.88 + 0.12 * progress
        visible: opacity > 0

        Rectangle {
            anchors.fill: parent
            radius: ResultRowLayout.cornerRadius
            color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, 0.06)
        }
        FileImage {
            id: picture
            objectName: "thumbnailImage"
            anchors.fill: parent
            url: thumbnail.url
            renderSize: Qt.size(2 * ResultRowLayout.tileSize, 2 * ResultRowLayout.tileSize)
            cornerRadius: ResultRowLayout.cornerRadius
            blur: (1 - tile.progress) * ResultRowLayout.emergingBlur
        }
        Rectangle {
            anchors.fill: parent
            radius: ResultRowLayout.cornerRadius
            color: "transparent"
            border.width: 0.5
            border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, 0.1)
        }
    }

    states: [
        State {
            name: "working"
            when: thumbnail.isWorking
            PropertyChanges { target: spinner; opacity: 1; scale: 1 }
            PropertyChanges { target: tile; fade: 0; progress: 0 }
        },
        State {
            name: "done"
            when: !thumbnail.isWorking
            PropertyChanges { target: spinner; opacity: 0; scale: 0.4 }
            PropertyChanges { target: tile; fade: 1; progress: 1 }
        }
    ]
    transitions: [
        Transition {
            to: "working"
            enabled: thumbnail.ready
            ParallelAnimation {
                SequentialAnimation {
                    PropertyAction { target: spinner; property: "scale"; value: 1 }
                    NumberAnimation { target: spinner; property: "opacity"; duration: 300; easing.type: Easing.OutQuad }
                }
                SequentialAnimation {
                    NumberAnimation { target: tile; property: "fade"; duration: 200; easing.type: Easing.InQuad }
                    PropertyAction { target: tile; property: "progress" }
                }
            }
        },
        Transition {
            to: "done"
            enabled: thumbnail.ready
            ParallelAnimation {
                NumberAnimation {
                    target: spinner
                    properties: "opacity,scale"
                    duration: 450
                    easing.type: Easing.InQuad
                }
                SequentialAnimation {
                    PropertyAction { target: tile; property: "fade"; value: 1 }
                    PropertyAction { target: tile; property: "progress"; value: 0 }
                    PauseAnimation { duration: 200 }
                    NumberAnimation { target: tile; property: "progress"; to: 1; duration: 600; easing.type: Easing.OutQuad }
                }
            }
        }
    ]
}
