import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// One file of the results list: its tile with the outcome's dot, its name and status line, the
// control at the end (format choices, stop or reveal), and the conversion suggestion under it.
Item {
    id: rowItem

    required property var row
    required property ResultsListState list
    // The list the row is drawn in, which takes the keyboard when the row is pressed.
    required property ListView view
    signal menuRequested(string rowId, point at)

    readonly property alias rowState: rowState
    // The tooltip while the pointer is over the row.
    readonly property var toolTip: tipLoader.item

    ResultRowState {
        id: rowState
        list: rowItem.list
        row: rowItem.row
        statusCut: summary.truncated
    }

    // The row's controls in reading order. The list's Tab enters them from its cursor row; Tab
    // and Shift+Tab walk them, and past the last the keys leave the list.
    function keyControls() {
        const found = []
        if (rowState.accessory === 1) {
            for (let i = 0; i < chipRepeater.count; ++i) {
                if (chipRepeater.itemAt(i))
                    found.push(chipRepeater.itemAt(i))
            }
        } else if (rowState.accessory === 2) {
            found.push(stopControl)
        } else if (rowState.accessory === 3) {
            found.push(revealControl)
        }
        if (rowState.showsSuggestion)
            found.push(suggestionStrip.dismissControl, suggestionStrip.convertControl)
        return found
    }
    // False when the row has no control to take the keys.
    function enterControls() {
        const controls = keyControls()
        if (controls.length === 0)
            return false
        controls[0].forceActiveFocus(Qt.TabFocusReason)
        return true
    }
    function stepControls(from, forward) {
        const controls = keyControls()
        const next = controls.indexOf(from) + (forward ? 1 : -1)
        if (next >= 0 && next < controls.length) {
            controls[next].forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        } else if (!forward) {
            giveKeysToList(Qt.BacktabFocusReason)
        } else {
            const after = rowItem.view.nextItemInFocusChain(true)
            releaseControls()
            if (after)
                after.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    // A control keeps its focus inside the list's scope, where the list's own focus would hand the
    // keys straight back to it: the row's controls let go of it first.
    function releaseControls() {
        const chain = []
        let item = rowItem.Window.activeFocusItem
        for (; item && item !== rowItem.view; item = item.parent)
            chain.push(item)
        // Focus anywhere else in the window is not the list's to take.
        if (item !== rowItem.view)
            return
        for (let i = 0; i < chain.length; ++i)
            chain[i].focus = false
    }
    function giveKeysToList(reason) {
        releaseControls()
        rowItem.view.forceActiveFocus(reason)
    }

    implicitHeight: column.implicitHeight + 2 * ResultRowLayout.topMargin
    height: implicitHeight
    objectName: "resultRow-" + rowState.name

    // The only selection mark.
    Rectangle {
        objectName: "selectionBackground"
        x: ResultRowLayout.selectionLeading
        y: ResultRowLayout.selectionVertical
        width: parent.width - ResultRowLayout.selectionLeading - ResultRowLayout.selectionTrailing
        height: parent.height - 2 * ResultRowLayout.selectionVertical
        radius: ResultRowLayout.cornerRadius
        color: Colors.ink
        opacity: rowState.isSelected ? ResultRowLayout.selectionOpacity : 0
    }

    // Where the keys act, while the list has the keyboard.
    Rectangle {
        objectName: "rowFocusRing"
        x: ResultRowLayout.selectionLeading
        y: ResultRowLayout.selectionVertical
        width: parent.width - ResultRowLayout.selectionLeading - ResultRowLayout.selectionTrailing
        height: parent.height - 2 * ResultRowLayout.selectionVertical
        radius: ResultRowLayout.cornerRadius
        color: "transparent"
        border.width: FocusRing.width
        border.color: Colors.ink
        opacity: FocusRing.opacity
        // Only while the list itself takes the keys: a control of the row draws its own ring.
        visible: FocusRing.shown && rowItem.list.cursorRow === rowState.rowId
                 && rowItem.Window.activeFocusItem === rowItem.view
    }

    MouseArea {
        id: rowArea
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        hoverEnabled: true
        onPressed: mouse => {
            rowItem.giveKeysToList(Qt.MouseFocusReason)
            if (mouse.button === Qt.RightButton)
                rowItem.menuRequested(rowState.rowId, Qt.point(mouse.x, mouse.y))
            else
                rowItem.list.click(rowState.rowId, mouse.modifiers)
        }
        onDoubleClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                rowItem.list.doubleClick(rowState.rowId)
        }
        onContainsMouseChanged: {
            if (!containsMouse)
                return
            tipAt = Qt.point(mouseX, mouseY)
            rowState.recheckFile()
        }
        // Where the pointer rests, taken while the tooltip is closed so it stays put once open.
        property point tipAt
        onPositionChanged: mouse => {
            if (!(tipLoader.item && tipLoader.item.visible))
                tipAt = Qt.point(mouse.x, mouse.y)
        }

        // Made only under the pointer: a long list keeps no popup per row.
        Loader {
            id: tipLoader
            active: rowArea.containsMouse && rowState.tooltip.length > 0
            sourceComponent: ToolTip {
                objectName: "rowToolTip"
                parent: rowArea
                text: rowState.tooltip
                delay: 800
                Component.onCompleted: open()
                x: Math.max(0, Math.min(rowArea.tipAt.x, rowArea.width - width))
                y: rowArea.tipAt.y + ResultRowLayout.toolTipDrop
            }
        }
    }

    Column {
        id: column
        x: ResultRowLayout.leadingMargin
        y: ResultRowLayout.topMargin
        width: parent.width - ResultRowLayout.leadingMargin - ResultRowLayout.trailingMargin
        spacing: ResultRowLayout.spacing

        Item {
            id: mainLine
            width: parent.width
            height: Math.max(thumbnail.height, texts.implicitHeight, accessory.height)

            Thumbnail {
                id: thumbnail
                anchors.verticalCenter: parent.verticalCenter
                url: rowState.filePath
                isWorking: rowState.isWorking
            }

            // The outcome's dot on the tile's corner, in a ring of the window's colour.
            Item {
                id: dotHolder
                property int shownTone: rowState.tone
                x: thumbnail.x + thumbnail.width - width / 2 - ResultRowLayout.dotRing + ResultRowLayout.dotOffset
                y: thumbnail.y + thumbnail.height - height / 2 - ResultRowLayout.dotRing + ResultRowLayout.dotOffset
                width: 6 + 2 * ResultRowLayout.dotRing
                height: width
                visible: scale > 0.001
                scale: shownTone >= 0 ? 1 : 0.00001
                opacity: shownTone >= 0 ? 1 : 0
                Behavior on scale {
                    SequentialAnimation {
                        PauseAnimation { duration: ResultRowLayout.dotDelayMilliseconds }
                        NumberAnimation { duration: ResultRowLayout.dotMilliseconds; easing.type: Easing.OutQuad }
                    }
                }
                Behavior on opacity {
                    SequentialAnimation {
                        PauseAnimation { duration: ResultRowLayout.dotDelayMilliseconds }
                        NumberAnimation { duration: ResultRowLayout.dotMilliseconds; easing.type: Easing.OutQuad }
                    }
                }

                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: Colors.paper
                }
                StatusDot {
                    id: dot
                    objectName: "statusDot"
                    anchors.centerIn: parent
                    width: 6
                    height: 6
                    tone: rowState.tone
                    primary: Colors.ink
                    reduceMotion: Appearance.reduceMotion
                }
                FrameAnimation {
                    running: dot.isMoving && dotHolder.visible
                    onTriggered: dot.step()
                }
                Accessible.ignored: true
            }

            Column {
                id: texts
                anchors.left: thumbnail.right
                anchors.leftMargin: ResultRowLayout.lineSpacing
                anchors.right: accessory.left
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                spacing: ResultRowLayout.textSpacing

                Text {
                    objectName: "rowName"
                    width: parent.width
                    text: rowState.name
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font.pixelSize: ResultRowLayout.namePixelSize
                    color: Colors.ink
                }

                Item {
                    width: parent.width
                    height: Math.max(statusText.implicitHeight, label.implicitHeight)

                    // 0 secondary, 1 badge and summary, 2 the moving label, 3 a percentage.
                    Row {
                        id: statusText
                        width: parent.width
                        visible: rowState.statusKind !== 2

                        Text {
                            id: badgeText
                            objectName: "statusBadge"
                            visible: rowState.statusKind === 1
                            text: rowState.badgeLead
                            font.pixelSize: ResultRowLayout.captionPixelSize
                            color: Colors.ink
                        }
                        Text {
                            id: summary
                            objectName: "statusLine"
                            width: parent.width - (badgeText.visible ? badgeText.implicitWidth : 0)
                            text: rowState.statusText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: ResultRowLayout.captionPixelSize
                            color: Colors.ink
                            opacity: ResultRowLayout.secondaryOpacity
                        }
                    }
                    CompressingLabel {
                        id: label
                        objectName: "compressingLabel"
                        width: implicitWidth
                        height: implicitHeight
                        visible: rowState.statusKind === 2
                        isConverting: rowState.isConverting
                        pixelSize: ResultRowLayout.captionPixelSize
                        color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, ResultRowLayout.secondaryOpacity)
                        reduceMotion: Appearance.reduceMotion
                        Accessible.role: Accessible.StaticText
                        Accessible.name: accessibleText
                    }
                    FrameAnimation {
                        running: label.visible && !Appearance.reduceMotion
                        onTriggered: label.step()
                    }
                }
            }

            // 1 format choices, 2 stop, 3 reveal.
            Item {
                id: accessory
                anchors.right: parent.right
                anchors.rightMargin: rowState.accessory === 1 ? 0 : -ResultRowLayout.accessoryReach
                anchors.verticalCenter: parent.verticalCenter
                width: rowState.accessory === 1 ? chips.width
                       : rowState.accessory === 0 ? 0 : AccessoryButtonStyle.size
                height: rowState.accessory === 1 ? chips.height
                        : rowState.accessory === 0 ? 0 : AccessoryButtonStyle.size

                Row {
                    id: chips
                    visible: rowState.accessory === 1
                    spacing: FormatButtonStyle.spacing
                    Repeater {
                        id: chipRepeater
                        model: rowState.accessory === 1 ? rowState.formats : []
                        FormatChip {
                            id: chipControl
                            required property var modelData
                            required property int index
                            objectName: "formatChip-" + modelData.name
                            text: modelData.name
                            help: modelData.help
                            onClicked: rowState.pickFormat(index)
                            Keys.onTabPressed: rowItem.stepControls(chipControl, true)
                            Keys.onBacktabPressed: rowItem.stepControls(chipControl, false)
                            Keys.onLeftPressed: rowItem.stepControls(chipControl, false)
                            Keys.onRightPressed: rowItem.stepControls(chipControl, true)
                            Keys.onEscapePressed: rowItem.giveKeysToList(Qt.OtherFocusReason)
                        }
                    }
                }
                AccessoryButton {
                    id: stopControl
                    objectName: "stopButton"
                    Keys.onTabPressed: rowItem.stepControls(stopControl, true)
                    Keys.onBacktabPressed: rowItem.stepControls(stopControl, false)
                    Keys.onEscapePressed: rowItem.giveKeysToList(Qt.OtherFocusReason)
                    visible: rowState.accessory === 2
                    symbol: "stop.circle"
                    help: rowState.stopTitle
                    onClicked: rowState.stop()
                }
                AccessoryButton {
                    id: revealControl
                    objectName: "revealButton"
                    Keys.onTabPressed: rowItem.stepControls(revealControl, true)
                    Keys.onBacktabPressed: rowItem.stepControls(revealControl, false)
                    Keys.onEscapePressed: rowItem.giveKeysToList(Qt.OtherFocusReason)
                    visible: rowState.accessory === 3
                    symbol: "folder"
                    help: rowState.revealTitle
                    onClicked: rowState.reveal()
                }
            }
        }

        ConversionStrip {
            id: suggestionStrip
            objectName: "conversionStrip"
            onKeyStep: (from, forward) => rowItem.stepControls(from, forward)
            onKeyEscape: rowItem.giveKeysToList(Qt.OtherFocusReason)
            width: parent.width
            visible: rowState.showsSuggestion
            height: visible ? implicitHeight : 0
            sentence: rowState.suggestion
            onConvert: rowState.convert()
            onDismiss: rowState.keepOriginal()
        }
    }

    Accessible.role: Accessible.ListItem
    Accessible.name: rowState.name
    Accessible.description: rowState.statusText
    Accessible.selected: rowState.isSelected
}
