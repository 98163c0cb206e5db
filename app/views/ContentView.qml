import QtQuick
import Brimvaler.Views

// The root view of the main window: the mode picker at the top, the drop zone (or the results list)
// in the main area, the bottom bar, all over the animated backdrop.
Item {
    id: root

    required property CompressionModel model
    // The file manager's menu and the saved settings, for the hint under the drop zone.
    property FileManagerIntegration fileManagerIntegration: null
    property Settings settings: null
    // The application's commands, for the menu and the About button.
    property AppCommands commands: null
    readonly property ContentViewState viewState: state

    ContentViewState {
        id: state
        objectName: "contentViewState"
        model: root.model
    }

    // The keyboard starts at the drop zone and follows what the main area shows, the zone or the
    // list, unless something else holds it (the level menu, an alert). Forcing the focus before the
    // window is first shown would lose its first pointer events: the start is declared instead.
    readonly property bool showsResults: state.showsResults
    function placeKeyboard() {
        const focused = root.Window.activeFocusItem
        if (focused && focused !== dropZone && focused !== resultsArea.listView && focused !== root)
            return
        if (state.showsResults)
            resultsArea.listView.forceActiveFocus()
        else
            dropZone.forceActiveFocus()
    }
    onShowsResultsChanged: placeKeyboard()

    // The top band: the application's menu, the mode picker and the About button, over everything
    // (z) but first in the tree, so the keyboard meets them first, in reading order.
    AppMenuButton {
        objectName: "appMenuButton"
        z: 2
        visible: root.commands !== null
        commands: root.commands
        anchors.left: parent.left
        anchors.leftMargin: CornerButtonStyle.inset
        anchors.verticalCenter: modePicker.verticalCenter
    }
    ModePicker {
        id: modePicker
        z: 2
        objectName: "modePicker"
        anchors.top: parent.top
        anchors.topMargin: topPadding
        anchors.horizontalCenter: parent.horizontalCenter
        mode: state.mode
        isCompressWorking: state.isCompressWorking
        isConvertWorking: state.isConvertWorking
        onSelected: index => state.selectMode(index)
    }

    CornerButton {
        objectName: "aboutButton"
        z: 2
        visible: root.commands !== null
        symbol: "info.circle"
        title: root.commands ? root.commands.aboutTitle : ""
        anchors.right: parent.right
        anchors.rightMargin: CornerButtonStyle.inset
        anchors.verticalCenter: modePicker.verticalCenter
        onClicked: root.commands.run("about")
    }

    // Behind the backdrop.
    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: state.backgroundShade
    }

    FunnelField {
        id: backdrop
        objectName: "funnelField"
        anchors.fill: parent
        motion: state.motion
        isTargeted: state.isTargeted
        hasDragLocation: state.hasDragLocation
        dragLocation: state.dragLocation
        isHovered: state.isHovered
        isInside: state.showsResults
        isConvert: state.isConvert
    }

    DropLabel {
        objectName: "dropLabel"
        anchors.centerIn: parent
        isConvert: state.isConvert
        shown: !state.showsResults
    }

    Column {
        anchors.fill: parent

        Item {
            id: mainArea
            width: parent.width
            height: parent.height - bottomBar.height - finderMenuHint.height

            DropZone {
                id: dropZone
                objectName: "dropZone"
                anchors.fill: parent
                anchors.leftMargin: state.mainLeading
                anchors.rightMargin: state.mainTrailing
                anchors.topMargin: state.mainTop
                anchors.bottomMargin: state.mainBottom
                visible: !state.showsResults
                focus: true
                isConvert: state.isConvert
                onChoose: state.choose()
            }

            // The results list takes this place while the mode has rows or works: it enters late,
            // growing from a little smaller, and leaves with a quick fade.
            ResultsList {
                id: resultsArea
                objectName: "resultsArea"
                anchors.fill: parent
                anchors.leftMargin: state.mainLeading
                anchors.rightMargin: state.mainTrailing
                anchors.topMargin: state.mainTop
                anchors.bottomMargin: state.mainBottom
                viewState: state
                // The rows begin below the picker's band and scroll under it.
                topInset: modePicker.y + modePicker.height
                visible: state.showsResults || opacity > 0
                readonly property real enteringScale: 0.97
                readonly property bool isMoving: enter.running || leave.running
                // The window opens showing the list or not, without a transition.
                property bool ready: false
                Component.onCompleted: ready = true

                states: State {
                    name: "hidden"
                    when: !state.showsResults
                    PropertyChanges { target: resultsArea; opacity: 0; scale: resultsArea.enteringScale }
                }
                transitions: [
                    Transition {
                        id: leave
                        to: "hidden"
                        enabled: resultsArea.ready
                        NumberAnimation { property: "opacity"; duration: 200; easing.type: Easing.InQuad }
                        PropertyAction { property: "scale" }
                    },
                    Transition {
                        id: enter
                        from: "hidden"
                        enabled: resultsArea.ready
                        SequentialAnimation {
                            PropertyAction { property: "opacity"; value: 0 }
                            PropertyAction { property: "scale"; value: resultsArea.enteringScale }
                            PauseAnimation { duration: 600 }
                            ParallelAnimation {
                                NumberAnimation { property: "opacity"; duration: 450; easing.type: Easing.OutQuad }
                                NumberAnimation { property: "scale"; duration: 450; easing.type: Easing.OutQuad }
                            }
                        }
                    }
                ]
            }

            // The drop target: the main area inside its insets takes files, and only files.
            DropArea {
                id: dropTarget
                objectName: "dropTarget"
                anchors.fill: parent
                anchors.leftMargin: state.mainLeading
                anchors.rightMargin: state.mainTrailing
                anchors.topMargin: state.mainTop
                anchors.bottomMargin: state.mainBottom
                keys: ["text/uri-list"]

                function location(drag) {
                    return dropTarget.mapToItem(root, drag.x, drag.y)
                }
                onEntered: drag => {
                    // A drag that carries no file here is refused and never targets.
                    if (!state.dragEntered(drag.urls, location(drag))) {
                        drag.accepted = false
                        return
                    }
                    drag.accept(Qt.CopyAction)
                }
                onPositionChanged: drag => {
                    state.dragMoved(location(drag))
                    drag.accept(Qt.CopyAction)
                }
                onExited: state.dragExited()
                onDropped: drop => {
                    if (state.dropped(drop.urls))
                        drop.accept(Qt.CopyAction)
                    else
                        drop.accepted = false
                }
            }

            AlertsState {
                id: alertsState
                objectName: "alertsState"
                model: root.model
            }

            // A held-back drop's question, then a failed revert's news, over the padded area.
            AlertDialog {
                objectName: "pendingDropAlert"
                name: "pendingDrop"
                alerts: alertsState
                parent: dropTarget
                shown: alertsState.showsPendingDrop
                heading: alertsState.pendingDropTitle
                message: alertsState.pendingDropMessage
                buttons: alertsState.pendingDropButtons
                onButtonPressed: index => alertsState.pressPendingDropButton(index)
                onDismissed: alertsState.pendingDropAlertClosed()
            }

            AlertDialog {
                objectName: "revertFailureAlert"
                name: "revertFailure"
                alerts: alertsState
                parent: dropTarget
                shown: alertsState.showsRevertFailure
                heading: alertsState.revertFailureTitle
                message: alertsState.revertFailureMessage
                buttons: [alertsState.okTitle]
                onButtonPressed: alertsState.dismissRevertFailure()
                onDismissed: alertsState.dismissRevertFailure()
            }
        }

        // Placed anew whenever the drop zone returns, so it reads the menu's state again.
        Loader {
            id: finderMenuHint
            objectName: "finderMenuHintLoader"
            width: parent.width
            height: item ? item.implicitHeight : 0
            active: !state.showsResults
            sourceComponent: FinderMenuHint {
                objectName: "finderMenuHint"
                isConvert: root.viewState.isConvert
                integration: root.fileManagerIntegration
                settings: root.settings
            }
        }

        BottomBar {
            id: bottomBar
            objectName: "bottomBar"
            view: state
            width: parent.width
            height: state.bottomBarHeight
            transform: Translate { y: -state.bottomBarLift }
        }
    }

    // The level menu over everything but the mode picker, while open in compress mode; a click
    // anywhere else closes it and reaches nothing behind.
    Item {
        id: levelMenuLayer
        objectName: "levelMenuLayer"
        anchors.fill: parent
        property real presence: state.isLevelMenuShown ? 1 : 0
        Behavior on presence {
            NumberAnimation { duration: levelMenuMotion.springMilliseconds; easing.type: Easing.OutCubic }
        }
        visible: presence > 0

        LevelMenuState {
            id: levelMenuMotion
        }

        MouseArea {
            objectName: "levelMenuCatcher"
            anchors.fill: parent
            enabled: state.isLevelMenuShown
            acceptedButtons: Qt.AllButtons
            onClicked: state.isLevelMenuOpen = false
        }

        Loader {
            id: levelMenu
            objectName: "levelMenuLoader"
            active: levelMenuLayer.visible
            anchors.left: parent.left
            anchors.leftMargin: levelMenuMotion.leadingPadding
            anchors.bottom: parent.bottom
            anchors.bottomMargin: levelMenuMotion.bottomPadding
            opacity: levelMenuLayer.presence
            scale: levelMenuMotion.enterScale + (1 - levelMenuMotion.enterScale) * levelMenuLayer.presence
            transformOrigin: Item.BottomLeft
            transform: Translate { y: levelMenuMotion.enterOffset * (1 - levelMenuLayer.presence) }
            sourceComponent: LevelMenu {
                objectName: "levelMenu"
                view: root.viewState
            }
            onLoaded: if (state.isLevelMenuShown) item.present()
        }

        Connections {
            target: state
            function onLevelMenuShownChanged() {
                if (state.isLevelMenuShown && levelMenu.item)
                    levelMenu.item.present()
            }
        }
    }

    HoverHandler {
        onPointChanged: {
            if (hovered)
                state.pointerMoved(point.position)
        }
        onHoveredChanged: {
            if (hovered)
                state.pointerMoved(point.position)
            else
                state.pointerLeft()
        }
    }
}
