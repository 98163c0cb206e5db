import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// The suggestion under a row: dismiss, one sentence with the saving, and a convert button.
Item {
    id: strip

    property string sentence
    signal convert
    signal dismiss
    // Tab, Shift+Tab or Escape on one of its buttons; the row moves the keys on.
    signal keyStep(Item from, bool forward)
    signal keyEscape
    readonly property Item dismissControl: dismissButton
    readonly property Item convertControl: convertButton

    implicitHeight: Math.max(dismissButton.height, convertButton.height) + 2 * ConversionStripStyle.vertical

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Colors.ink
        opacity: ConversionStripStyle.fill
    }

    Item {
        id: dismissButton
        objectName: "dismissSuggestion"
        x: ConversionStripStyle.leading
        anchors.verticalCenter: parent.verticalCenter
        width: ConversionStripStyle.dismissSize
        height: ConversionStripStyle.dismissSize

        SymbolIcon {
            anchors.centerIn: parent
            width: ConversionStripStyle.dismissSymbol
            height: ConversionStripStyle.dismissSymbol
            symbol: "xmark"
            lineWidth: 1.6
            color: Colors.ink
            opacity: ResultRowLayout.secondaryOpacity
        }
        MouseArea {
            id: dismissArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: strip.dismiss()
        }
        Keys.onSpacePressed: event => { event.accepted = true; strip.dismiss() }
        Keys.onReturnPressed: event => { event.accepted = true; strip.dismiss() }
        Keys.onEnterPressed: event => { event.accepted = true; strip.dismiss() }
        Keys.onTabPressed: strip.keyStep(dismissButton, true)
        Keys.onBacktabPressed: strip.keyStep(dismissButton, false)
        Keys.onEscapePressed: strip.keyEscape()
        FocusFrame {
            cornerRadius: width / 2
        }
        ToolTip.text: ConversionStripStyle.dismissTitle
        ToolTip.visible: dismissArea.containsMouse
        ToolTip.delay: 800
        Accessible.role: Accessible.Button
        Accessible.name: ConversionStripStyle.dismissTitle
        Accessible.onPressAction: strip.dismiss()
    }

    Text {
        objectName: "suggestionSentence"
        anchors.left: dismissButton.right
        anchors.leftMargin: ConversionStripStyle.spacing
        anchors.right: convertButton.left
        anchors.rightMargin: ConversionStripStyle.minimumGap
        anchors.verticalCenter: parent.verticalCenter
        text: strip.sentence
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: ResultRowLayout.captionPixelSize
        color: Colors.ink
    }

    Item {
        id: convertButton
        objectName: "acceptSuggestion"
        anchors.right: parent.right
        anchors.rightMargin: ConversionStripStyle.trailing
        anchors.verticalCenter: parent.verticalCenter
        width: convertLabel.implicitWidth + 2 * ConversionStripStyle.convertInset
        height: convertLabel.implicitHeight + 2 * ConversionStripStyle.convertVertical

        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: Colors.ink
            opacity: ConversionStripStyle.convertFill
        }
        Text {
            id: convertLabel
            anchors.centerIn: parent
            text: ConversionStripStyle.convertTitle
            font.pixelSize: ResultRowLayout.captionPixelSize
            color: Colors.ink
        }
        MouseArea {
            id: convertArea
            anchors.fill: parent
            onClicked: strip.convert()
        }
        Keys.onSpacePressed: event => { event.accepted = true; strip.convert() }
        Keys.onReturnPressed: event => { event.accepted = true; strip.convert() }
        Keys.onEnterPressed: event => { event.accepted = true; strip.convert() }
        Keys.onTabPressed: strip.keyStep(convertButton, true)
        Keys.onBacktabPressed: strip.keyStep(convertButton, false)
        Keys.onEscapePressed: strip.keyEscape()
        FocusFrame {
            cornerRadius: height / 2
        }
        Accessible.role: Accessible.Button
        Accessible.name: ConversionStripStyle.convertTitle
        Accessible.onPressAction: strip.convert()
    }
}
