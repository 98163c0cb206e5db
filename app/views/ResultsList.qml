import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Brimvaler.Views

// The scrolling list of the current mode's files, with its own selection look, scroll indicator,
// context menu and preview window. Its rules live in ResultsListState.
Item {
    id: resultsList

    required property ContentViewState viewState
    // Where the rows begin: what lies above scrolls under the window's top band.
    property real topInset: 0
    readonly property alias listState: listState
    readonly property alias listView: list

    ResultsListState {
        id: listState
        objectName: "resultsListState"
        content: resultsList.viewState
    }

    ListView {
        id: list
        objectName: "resultsListView"
        anchors.fill: parent
        model: resultsList.viewState.rows
        clip: true
        focus: true
        activeFocusOnTab: true
        boundsBehavior: Flickable.StopAtBounds
        topMargin: resultsList.topInset
        reuseItems: false
        header: Item { width: 1; height: ResultRowLayout.listEndSpace }
        footer: Item { width: 1; height: ResultRowLayout.listEndSpace }

        delegate: ResultRow {
            width: ListView.view.width
            list: listState
            onMenuRequested: (rowId, at) => rowMenu.show(rowId, mapToItem(resultsList, at.x, at.y))
        }

        currentIndex: -1
        keyNavigationEnabled: false
        Keys.onPressed: event => {
            event.accepted = listState.listKey(event.key, event.modifiers)
            // A row reached with the arrow keys is scrolled into view.
            if (event.accepted && (event.key === Qt.Key_Up || event.key === Qt.Key_Down)
                    && listState.cursorIndex() >= 0)
                positionViewAtIndex(listState.cursorIndex(), ListView.Contain)
        }

        // The content fades out at the top and bottom edges, but not in the indicator's column.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask { maskSource: fadeMask }
    }

    Row {
        id: fadeMask
        width: list.width
        height: list.height
        visible: false

        Column {
            width: parent.width - ResultRowLayout.listClearColumn
            height: parent.height
            Rectangle {
                width: parent.width
                height: ResultRowLayout.listFade
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: "black" }
                }
            }
            Rectangle {
                width: parent.width
                height: parent.height - 2 * ResultRowLayout.listFade
                color: "black"
            }
            Rectangle {
                width: parent.width
                height: ResultRowLayout.listFade
                gradient: Gradient {
                    GradientStop { position: 0; color: "black" }
                    GradientStop { position: 1; color: "transparent" }
                }
            }
        }
        Rectangle {
            width: ResultRowLayout.listClearColumn
            height: parent.height
            color: "black"
        }
    }

    ScrollIndicator {
        id: indicator
        objectName: "scrollIndicator"
        anchors.right: list.right
        anchors.top: list.top
        anchors.bottom: list.bottom
        width: stripWidth
        contentY: list.contentY
        originY: list.originY
        contentHeight: list.contentHeight
        viewHeight: list.height
        topInset: list.topMargin
        bottomInset: list.bottomMargin
        windowActive: resultsList.Window.active
        color: Colors.ink
        opacity: shown ? 1 : 0
        Behavior on opacity {
            NumberAnimation { duration: indicator.shown ? indicator.showMilliseconds : indicator.hideMilliseconds }
        }
        onScrollRequested: y => list.contentY = y
    }

    Menu {
        id: rowMenu
        objectName: "rowMenu"
        property var items: []

        // Opens at the pointer, in the list's coordinates.
        function show(rowId, at) {
            while (count > 0)
                takeItem(0).destroy()
            items = listState.contextMenu(rowId)
            if (items.length === 0)
                return
            for (let i = 0; i < items.length; ++i) {
                const entry = items[i]
                if (entry.kind === "divider")
                    addItem(separator.createObject(null))
                else
                    addItem(menuEntry.createObject(null, { entryIndex: i, text: entry.title,
                                                           symbol: entry.symbol, destructive: entry.destructive }))
            }
            popup(at.x, at.y)
        }

        background: Rectangle {
            implicitWidth: 200
            color: Colors.surface
            radius: 6
            border.width: 0.5
            border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, 0.12)
        }
    }

    Component {
        id: menuEntry
        MenuItem {
            id: entryItem
            property int entryIndex: -1
            property string symbol
            property bool destructive: false
            onTriggered: listState.activateMenuItem(entryIndex)
            contentItem: Row {
                spacing: 8
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12
                    height: 12
                    symbol: entryItem.symbol
                    color: Colors.ink
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: entryItem.text
                    font.pixelSize: 13
                    color: Colors.ink
                }
            }
            background: Rectangle {
                radius: 4
                color: Colors.ink
                opacity: entryItem.highlighted ? 0.08 : 0
            }
        }
    }

    Component {
        id: separator
        MenuSeparator {
            contentItem: Rectangle {
                implicitHeight: 1
                color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, 0.12)
            }
        }
    }

    PreviewWindow {
        listState: listState
    }

    // Hidden, the list shows no preview.
    onVisibleChanged: if (!visible) listState.closePreview()
}
