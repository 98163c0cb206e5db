import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Brimvaler.Views

// The scrolling list of the current mode's files, with its own selection look, scroll indicator,
// context menu and preview window. Its rules live in ResultsListState.
Item {
    id: resultsList

    required property ContentViewState viewState
    // Where the rows begin: the list stops at the window's top band, so scrolled rows never run
    // under the mode picker.
    property real topInset: 0
    readonly property alias listState: listState
    readonly property alias listView: list

    ResultsListState {
        id: listState
        objectName: "resultsListState"
        content: resultsList.viewState
        // What the list shows at once, from the rows' mean height.
        pageRows: {
            const ends = 2 * ResultRowLayout.listEndSpace
            const rowHeight = list.count > 0 ? Math.max(1, (list.contentHeight - ends) / list.count) : 1
            return Math.max(1, Math.floor((list.height - list.topMargin) / rowHeight))
        }
    }

    // Files handed over from outside are shown where they arrive.
    Connections {
        target: resultsList.viewState
        function onRevealRow(index) {
            list.revealing = listState.rowId(index)
            list.reveal()
        }
    }
    // The user takes the list over: a reveal under way ends.
    Connections {
        target: listState
        function onSelectionChanged() {
            list.revealing = ""
        }
    }

    // The keys' menu opens on its row, scrolled into view.
    function openMenuFromKeys(rowId) {
        const index = listState.rowIndex(rowId)
        if (index < 0)
            return
        list.positionViewAtIndex(index, ListView.Contain)
        const item = list.itemAtIndex(index)
        if (item)
            rowMenu.show(rowId, item.mapToItem(resultsList, ResultRowLayout.leadingMargin + 24, item.height / 2))
    }

    ListView {
        id: list
        objectName: "resultsListView"
        anchors.fill: parent
        anchors.topMargin: resultsList.topInset
        model: resultsList.viewState.rows
        clip: true
        activeFocusOnTab: true
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: false
        header: Item { width: 1; height: ResultRowLayout.listEndSpace }
        footer: Item { width: 1; height: ResultRowLayout.listEndSpace }

        // A row's place is taken at once, at a plain row's height; what it shows is made over the
        // next frames, so a thousand rows arriving never hold the window while they are built.
        delegate: Item {
            id: rowSlot
            required property var row
            width: ListView.view.width
            height: content.item ? content.item.implicitHeight : ResultRowLayout.plainRowHeight

            readonly property Item rowItem: content.item
            // The row made now, for the keys, if the list's spare time has not made it yet.
            function madeRow() {
                content.asynchronous = false
                return content.item
            }

            Loader {
                id: content
                width: parent.width
                asynchronous: true
                onLoaded: rowSlot.ListView.view.rowMade()
                sourceComponent: ResultRow {
                    row: rowSlot.row
                    list: listState
                    view: rowSlot.ListView.view
                    onMenuRequested: (rowId, at) => rowMenu.show(rowId, mapToItem(resultsList, at.x, at.y))
                }
            }
        }

        currentIndex: -1
        keyNavigationEnabled: false

        // The id of the row being revealed, empty for none. The list places rows it has not made
        // yet at a plain row's height and makes them over the next frames at their own (a
        // suggestion under a row adds to it), and rows change as their files finish: it places the
        // row again at each change, until the user takes the list over (moves it, presses a key,
        // selects) or the row leaves the list.
        property string revealing
        function reveal() {
            if (revealing.length === 0)
                return
            const index = listState.rowIndex(revealing)
            if (index < 0) {
                revealing = ""
                return
            }
            positionViewAtIndex(index, ListView.Beginning)
        }
        function rowMade() {
            if (revealing.length > 0)
                Qt.callLater(reveal)
        }
        onContentHeightChanged: rowMade()
        onMovementStarted: revealing = ""

        // Some of the row is in sight.
        function rowInView(index) {
            const slot = index >= 0 ? itemAtIndex(index) : null
            return slot !== null && slot.y + slot.height > contentY && slot.y < contentY + height
        }
        // The first row whose top is in sight, else the row at the top edge; -1 without rows.
        function firstRowInView() {
            const top = Math.max(0, indexAt(width / 2, contentY + 1))
            for (let index = top; index < count; ++index) {
                const slot = itemAtIndex(index)
                if (!slot || slot.y >= contentY + height)
                    break
                if (slot.y >= contentY - 0.5)
                    return index
            }
            return count > 0 ? top : -1
        }
        // Whether the cursor row, and with it its ring, is in sight; read again as the list scrolls.
        readonly property bool cursorInView: {
            void contentY, height, contentHeight, count, listState.cursorRow
            return rowInView(listState.cursorIndex())
        }

        Keys.onPressed: event => {
            revealing = ""
            // Tab goes into the cursor row's controls, or while that row is out of sight into the
            // first row in view's, so a row's format can be chosen and its work stopped from the
            // keys; the list stays where the user left it.
            if (event.key === Qt.Key_Tab && event.modifiers === Qt.NoModifier && count > 0) {
                const cursor = listState.cursorIndex()
                const index = rowInView(cursor) ? cursor : firstRowInView()
                const slot = index >= 0 ? itemAtIndex(index) : null
                const rowItem = slot ? slot.madeRow() : null
                if (rowItem && rowItem.enterControls()) {
                    positionViewAtIndex(index, ListView.Contain)
                    event.accepted = true
                    return
                }
            }
            const menuRow = listState.menuRowForKey(event.key, event.modifiers)
            if (menuRow.length > 0) {
                event.accepted = true
                resultsList.openMenuFromKeys(menuRow)
                return
            }
            event.accepted = listState.listKey(event.key, event.modifiers)
            // A row reached with the keys is scrolled into view.
            const moves = [Qt.Key_Up, Qt.Key_Down, Qt.Key_PageUp, Qt.Key_PageDown, Qt.Key_Home, Qt.Key_End]
            if (event.accepted && moves.indexOf(event.key) >= 0 && listState.cursorIndex() >= 0)
                positionViewAtIndex(listState.cursorIndex(), ListView.Contain)
        }

        // The content fades out at the top and bottom edges, but not in the indicator's column.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software && count <= ResultRowLayout.fadeRowLimit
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

    // Where the keys are while the list has them and its cursor row, which rings itself, is out of
    // sight or there is none.
    Rectangle {
        objectName: "listFocusRing"
        x: list.x + ResultRowLayout.selectionLeading
        y: list.y + ResultRowLayout.selectionVertical
        width: list.width - ResultRowLayout.selectionLeading - ResultRowLayout.selectionTrailing
        height: list.height - 2 * ResultRowLayout.selectionVertical
        radius: ResultRowLayout.cornerRadius
        color: "transparent"
        border.width: FocusRing.width
        border.color: Colors.ink
        opacity: FocusRing.opacity
        // Only while the list itself takes the keys: a row's control draws its own ring.
        visible: FocusRing.shown && resultsList.Window.activeFocusItem === list && list.count > 0
                 && !list.cursorInView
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
        onScrollRequested: y => {
            list.revealing = ""
            list.contentY = y
        }
    }

    Menu {
        id: rowMenu
        objectName: "rowMenu"
        property var items: []
        // A click outside closes the menu and reaches nothing behind it: not another row's button.
        modal: true
        dim: false
        // However it closes (Escape, a click elsewhere, an item), the list takes the keys again.
        onClosed: if (list.visible) list.forceActiveFocus()

        // Opens at the pointer, in the list's coordinates. Its items belong to the list, or the
        // script engine's collector would take them from the open menu.
        function show(rowId, at) {
            while (count > 0)
                takeItem(0).destroy()
            items = listState.contextMenu(rowId)
            if (items.length === 0)
                return
            for (let i = 0; i < items.length; ++i) {
                const entry = items[i]
                if (entry.kind === "divider")
                    addItem(separator.createObject(resultsList))
                else
                    addItem(menuEntry.createObject(resultsList, { entryIndex: i, text: entry.title,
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
