import QtQuick
import Brimvaler.Views

// A checkbox in ink: a small rounded box beside a title and a quieter line of detail; the whole
// row takes the click.
Item {
    id: checkbox

    property bool checked: false
    property string title
    property string detail
    signal toggled(bool checked)

    property real onAmount: checked ? 1 : 0
    Behavior on onAmount {
        NumberAnimation { duration: InkCheckboxStyle.animationMilliseconds; easing.type: Easing.OutQuad }
    }

    // Given less than its whole lines, the texts wrap.
    implicitWidth: InkCheckboxStyle.boxSize + InkCheckboxStyle.spacing
                   + Math.max(titleText.implicitWidth, detailText.visible ? detailText.implicitWidth : 0)
    implicitHeight: Math.max(texts.implicitHeight, InkCheckboxStyle.boxSize)

    Item {
        id: box
        width: InkCheckboxStyle.boxSize
        height: width
        // The box sits on the title's first baseline.
        y: titleText.baselineOffset + InkCheckboxStyle.boxBaseline - height

        Rectangle {
            anchors.fill: parent
            radius: InkCheckboxStyle.boxRadius
            color: Colors.ink
            opacity: InkCheckboxStyle.onFill * checkbox.onAmount
        }
        Rectangle {
            anchors.fill: parent
            radius: InkCheckboxStyle.boxRadius
            color: "transparent"
            border.width: InkCheckboxStyle.borderWidth
            border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, InkCheckboxStyle.offBorderOpacity)
            opacity: 1 - checkbox.onAmount
        }
        SymbolGlyph {
            anchors.centerIn: parent
            width: InkCheckboxStyle.checkmarkPixelSize + 1
            height: width
            symbol: "checkmark"
            color: Colors.paper
            lineWidth: 1.8
            opacity: checkbox.onAmount
        }
    }

    Column {
        id: texts
        x: InkCheckboxStyle.boxSize + InkCheckboxStyle.spacing
        spacing: InkCheckboxStyle.lineSpacing
        Text {
            id: titleText
            width: Math.min(implicitWidth, checkbox.width - texts.x)
            wrapMode: Text.Wrap
            text: checkbox.title
            font.pixelSize: InkCheckboxStyle.calloutPixelSize
            color: Colors.ink
        }
        Text {
            id: detailText
            width: Math.min(implicitWidth, checkbox.width - texts.x)
            wrapMode: Text.Wrap
            text: checkbox.detail
            visible: text.length > 0
            font.pixelSize: InkCheckboxStyle.calloutPixelSize
            color: Colors.ink
            opacity: InkCheckboxStyle.detailOpacity
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: checkbox.toggled(!checkbox.checked)
    }

    Accessible.role: Accessible.CheckBox
    Accessible.name: checkbox.title
    Accessible.description: checkbox.detail
    Accessible.checkable: true
    Accessible.checked: checkbox.checked
    Accessible.onToggleAction: checkbox.toggled(!checkbox.checked)
    Accessible.onPressAction: checkbox.toggled(!checkbox.checked)
}
