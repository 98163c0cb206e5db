import QtQuick
import Brimvaler.Views

// One library: a disclosure triangle and its name and licence line; expanded, the licence texts
// read anew, in monospace. A click anywhere on the label toggles it.
Column {
    id: row

    required property AboutViewState aboutState
    required property int libraryIndex
    required property string name
    required property string license
    property color muted: Colors.ink
    property bool isExpanded: false

    function toggle() { isExpanded = !isExpanded }

    Item {
        id: label
        objectName: "acknowledgementLabel"
        width: row.width
        implicitHeight: labelRow.implicitHeight

        Row {
            id: labelRow
            spacing: row.aboutState.rowLabelSpacing

            Chevron {
                objectName: "disclosureTriangle"
                anchors.verticalCenter: parent.verticalCenter
                width: row.aboutState.triangleSize
                height: row.aboutState.triangleSize
                rotation: row.isExpanded ? 0 : -90
            }
            Text {
                text: row.name
                font.pixelSize: row.aboutState.bodyPixelSize
                font.weight: Font.Medium
                color: Colors.ink
            }
            Text {
                text: row.license
                font.pixelSize: row.aboutState.bodyPixelSize
                color: row.muted
            }
        }

        MouseArea {
            anchors.fill: parent
            onClicked: row.toggle()
        }

        // From the keys: Space, Return or Enter toggles; the arrows open and close.
        activeFocusOnTab: true
        Keys.onSpacePressed: event => { event.accepted = true; row.toggle() }
        Keys.onReturnPressed: event => { event.accepted = true; row.toggle() }
        Keys.onEnterPressed: event => { event.accepted = true; row.toggle() }
        Keys.onRightPressed: row.isExpanded = true
        Keys.onLeftPressed: row.isExpanded = false
        FocusFrame {
            cornerRadius: 4
        }

        Accessible.role: Accessible.Button
        Accessible.name: row.name
        Accessible.onPressAction: row.toggle()
    }

    Loader {
        objectName: "acknowledgementTexts"
        active: row.isExpanded
        visible: active
        width: row.width
        sourceComponent: Column {
            topPadding: row.aboutState.licenseTopInset
            spacing: row.aboutState.licenseSpacing
            Repeater {
                model: row.aboutState.licenseTexts(row.libraryIndex)
                delegate: TextEdit {
                    required property string modelData
                    objectName: "licenseText"
                    width: row.width
                    text: modelData
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    font.family: row.aboutState.licenseFontFamily
                    font.pixelSize: row.aboutState.licensePixelSize
                    color: row.muted
                    selectionColor: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, row.aboutState.selectionOpacity)
                    selectedTextColor: Colors.ink
                }
            }
        }
    }
}
