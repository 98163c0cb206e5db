import QtQuick
import Brimvaler.Views

// The large caption of the empty window, drawn in the backdrop.
Item {
    id: dropLabel

    property bool isConvert: false
    property bool shown: true

    DropZoneTexts { id: compressTexts; isConvert: false }
    DropZoneTexts { id: convertTexts; isConvert: true }

    implicitWidth: Math.max(compressLabel.implicitWidth, convertLabel.implicitWidth)
    implicitHeight: compressLabel.implicitHeight
    Accessible.ignored: true

    component Caption: Text {
        anchors.centerIn: parent
        font.pixelSize: compressTexts.labelPixelSize
        font.letterSpacing: compressTexts.labelTracking
        color: Colors.ink
        Behavior on opacity {
            NumberAnimation { duration: compressTexts.labelChangeMilliseconds; easing.type: Easing.OutQuad }
        }
    }

    Caption {
        id: compressLabel
        text: compressTexts.label
        opacity: dropLabel.isConvert ? 0 : 1
    }
    Caption {
        id: convertLabel
        text: convertTexts.label
        opacity: dropLabel.isConvert ? 1 : 0
    }

    states: State {
        name: "hidden"
        when: !dropLabel.shown
        PropertyChanges { target: dropLabel; opacity: 0; scale: compressTexts.labelLeaveScale }
    }
    transitions: [
        Transition {
            to: "hidden"
            NumberAnimation {
                properties: "opacity,scale"
                duration: compressTexts.labelLeaveMilliseconds
                easing.type: Easing.InQuad
            }
        },
        Transition {
            from: "hidden"
            SequentialAnimation {
                PropertyAction { property: "scale"; value: 1 }
                PauseAnimation { duration: compressTexts.labelEnterDelay }
                NumberAnimation {
                    property: "opacity"
                    duration: compressTexts.labelEnterMilliseconds
                    easing.type: Easing.OutQuad
                }
            }
        }
    ]
}
