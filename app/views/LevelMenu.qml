import QtQuick
import Brimvaler.Views

// The level menu laid over the window above the level picker. It takes the keyboard when shown.
FocusScope {
    id: menu

    required property ContentViewState view

    // Starts with the bound level highlighted and the keys at once.
    function present() {
        menuState.shown()
        menu.forceActiveFocus()
    }

    LevelMenuState {
        id: menuState
        objectName: "levelMenuState"
        view: menu.view
    }

    width: menuState.width
    height: column.implicitHeight + 2 * menuState.inset

    Keys.onPressed: event => { event.accepted = menuState.handleKey(event.key) }

    SoftShadow {
        x: -menuState.shadowBlur
        y: -menuState.shadowBlur + menuState.shadowOffset
        width: menu.width + 2 * menuState.shadowBlur
        height: menu.height + 2 * menuState.shadowBlur
        cornerRadius: menuState.radius
        blurRadius: menuState.shadowBlur
        color: Qt.rgba(0, 0, 0, menuState.shadowOpacity)
    }

    Rectangle {
        anchors.fill: parent
        radius: menuState.radius
        color: Colors.surface
        border.width: menuState.strokeWidth
        border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, menuState.strokeOpacity)
    }

    Column {
        id: column
        x: menuState.inset
        y: menuState.inset
        width: menu.width - 2 * menuState.inset
        spacing: menuState.rowSpacing

        Repeater {
            model: menuState.rowCount

            Item {
                id: row
                required property int index
                readonly property bool isCurrent: menuState.currentRow === index
                objectName: "levelMenuRow-" + index
                width: column.width
                height: texts.implicitHeight + 2 * menuState.rowVerticalInset

                Rectangle {
                    anchors.fill: parent
                    radius: menuState.rowRadius
                    color: Colors.ink
                    opacity: menuState.highlightedRow === row.index ? menuState.highlightFill : 0
                }

                Column {
                    id: texts
                    x: menuState.rowHorizontalInset
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: menuState.rowTextSpacing
                    Text {
                        text: menuState.title(row.index)
                        font.pixelSize: menuState.titlePixelSize
                        font.weight: row.isCurrent ? Font.Medium : Font.Normal
                        color: Colors.ink
                    }
                    Text {
                        text: menuState.subtitle(row.index)
                        font.pixelSize: menuState.subtitlePixelSize
                        color: Colors.ink
                        opacity: menuState.subtitleOpacity
                    }
                }

                // The current level's dot; it keeps its place on the other rows.
                Item {
                    objectName: "levelMenuDot-" + row.index
                    anchors.right: parent.right
                    anchors.rightMargin: menuState.rowHorizontalInset
                    anchors.verticalCenter: parent.verticalCenter
                    width: menuState.dotSize
                    height: width
                    opacity: row.isCurrent ? 1 : 0

                    Rectangle {
                        anchors.centerIn: parent
                        width: parent.width + 2 * menuState.glowRadius
                        height: width
                        radius: width / 2
                        color: Colors.ink
                        opacity: menuState.glowOpacity * 0.25
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: parent.width + menuState.glowRadius
                        height: width
                        radius: width / 2
                        color: Colors.ink
                        opacity: menuState.glowOpacity * 0.4
                    }
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: Colors.ink
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                    onEntered: menuState.pointerEntered(row.index)
                    onClicked: menuState.choose(row.index)
                }

                Accessible.role: Accessible.MenuItem
                Accessible.name: menuState.title(row.index)
                Accessible.selected: row.isCurrent
            }
        }
    }
}
