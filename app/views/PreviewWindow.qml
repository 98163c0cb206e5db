import QtQuick
import QtQuick.Window
import Brimvaler.Views

// The preview of the list's previewed file: an image at the window's size, any other file as its
// name, kind and size. Space, Escape and closing the window end the preview; the up and down
// arrows step through the list's preview items.
Window {
    id: preview

    required property ResultsListState listState

    objectName: "previewWindow"
    title: listState.previewName
    width: 640
    height: 480
    minimumWidth: 240
    minimumHeight: 180
    color: Colors.paper
    visible: false
    onClosing: listState.closePreview()

    // Shown and hidden by hand: closing the window would break a binding of visible.
    Connections {
        target: preview.listState
        function onPreviewChanged() {
            if (preview.listState.isPreviewing) {
                preview.show()
                preview.requestActivate()
            } else {
                preview.hide()
            }
        }
    }

    Item {
        id: content
        anchors.fill: parent
        focus: true
        Keys.onPressed: event => event.accepted = preview.listState.previewKey(event.key, event.modifiers)

        FileImage {
            id: picture
            objectName: "previewImage"
            anchors.fill: parent
            anchors.margins: 12
            url: preview.listState.previewedPath
            renderSize: Qt.size(width, height)
            fill: false
        }

        Column {
            anchors.centerIn: parent
            spacing: 6
            visible: !picture.hasImage

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: preview.listState.previewName
                font.pixelSize: 17
                color: Colors.ink
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: preview.listState.previewKind
                font.pixelSize: 12
                color: Colors.ink
                opacity: ResultRowLayout.secondaryOpacity
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: preview.listState.previewSize
                font.pixelSize: 12
                color: Colors.ink
                opacity: ResultRowLayout.secondaryOpacity
            }
        }
    }

    onVisibleChanged: if (visible) content.forceActiveFocus()
}
