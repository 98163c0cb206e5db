import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brimvaler.Views

// The last row of the main window: the level picker in compress mode, then the status area, whose
// case and words come from BottomBarState.
Item {
    id: bar

    required property ContentViewState view
    readonly property BottomBarState barState: barState

    BottomBarState {
        id: barState
        objectName: "bottomBarState"
        view: bar.view
    }

    // The status area is a layout of its own, not one nested in another: a nested layout is laid
    // out only through its parent's pass, and a change of which of its items show that comes while
    // that pass is under way can be lost, leaving Stop where the last state's first item stood.
    Item {
        anchors.fill: parent
        anchors.leftMargin: bar.view.bottomBarPadding
        anchors.rightMargin: bar.view.bottomBarPadding

        LevelPicker {
            id: picker
            objectName: "levelPicker"
            view: bar.view
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            opacity: barState.showsLevelPicker ? 1 : 0
            visible: opacity > 0
            Behavior on opacity {
                NumberAnimation { duration: barState.pickerFadeMilliseconds; easing.type: Easing.InOutQuad }
            }
        }

        RowLayout {
            id: statusArea
            objectName: "statusArea"
            readonly property int kind: barState.statusCase
            anchors.left: picker.visible ? picker.right : parent.left
            anchors.leftMargin: picker.visible ? bar.view.bottomBarSpacing : 0
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            height: barState.statusHeight
            spacing: barState.statusSpacing

            SpinningIndicator {
                visible: statusArea.kind === 1
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                objectName: "statusText"
                visible: statusArea.kind === 1 || statusArea.kind === 4
                text: barState.statusText
                font.pixelSize: barState.calloutPixelSize
                color: statusArea.kind === 4 ? barState.foundNothingColor : barState.secondaryColor
                elide: Text.ElideRight
                Layout.fillWidth: statusArea.kind === 4
            }
            // The whole sentence where it fits, else its first half: never a sentence cut at a
            // random letter. The slot's size does not follow the text shown, so the choice
            // cannot feed back into the layout.
            Item {
                visible: statusArea.kind === 3 && barState.failureSummary.length > 0
                implicitWidth: Math.ceil(wholeSummary.advanceWidth)
                implicitHeight: failureSummary.implicitHeight
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth

                TextMetrics {
                    id: wholeSummary
                    font.pixelSize: barState.calloutPixelSize
                    text: barState.failureSummary
                }
                Text {
                    id: failureSummary
                    objectName: "failureSummary"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: parent.width + 0.5 >= wholeSummary.advanceWidth ? barState.failureSummary
                                                                           : barState.shortFailureSummary
                    font.pixelSize: barState.calloutPixelSize
                    color: barState.failureColor
                    elide: Text.ElideRight
                }
            }
            Item {
                // Pushes what follows to the trailing edge.
                Layout.fillWidth: true
            }
            BarButton {
                Layout.minimumWidth: implicitWidth
                objectName: "clearSelectionButton"
                visible: statusArea.kind === 0
                text: barState.clearSelectionTitle
                onClicked: barState.clearSelection()
            }
            BarButton {
                Layout.minimumWidth: implicitWidth
                objectName: "stopButton"
                visible: statusArea.kind === 1 || statusArea.kind === 2
                text: barState.stopTitle
                onClicked: barState.stop()
            }
            BarButton {
                Layout.minimumWidth: implicitWidth
                id: recompressButton
                objectName: "recompressButton"
                visible: statusArea.kind === 3 && barState.showsRecompress
                text: barState.recompressTitle
                onClicked: barState.recompress()
                ToolTip.text: barState.recompressHelp
                ToolTip.visible: hovered
                ToolTip.delay: 800
            }
            BarButton {
                Layout.minimumWidth: implicitWidth
                objectName: "clearButton"
                visible: statusArea.kind === 3
                text: barState.clearTitle
                onClicked: barState.clear()
            }

            // Idle: the update chip while an update downloads or waits, else the signature, then
            // the agent-prompt button.
            Row {
                id: idleRow
                objectName: "idleRow"
                visible: statusArea.kind === 5
                Layout.alignment: Qt.AlignVCenter
                spacing: barState.idleSpacing

                Item {
                    id: idleSlot
                    objectName: "idleSlot"
                    anchors.verticalCenter: parent.verticalCenter
                    height: barState.statusHeight
                    width: barState.showsUpdateChip ? chip.implicitWidth : signature.implicitWidth
                    visible: width > 0

                    UpdateStatusChip {
                        id: chip
                        objectName: "updateStatusChip"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        opacity: barState.showsUpdateChip ? 1 : 0
                        visible: opacity > 0
                        Behavior on opacity {
                            NumberAnimation { duration: barState.idleFadeMilliseconds; easing.type: Easing.InOutQuad }
                        }
                    }
                    Signature {
                        id: signature
                        objectName: "signature"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        opacity: barState.showsUpdateChip ? 0 : 1
                        visible: isShown && opacity > 0
                        Behavior on opacity {
                            NumberAnimation { duration: barState.idleFadeMilliseconds; easing.type: Easing.InOutQuad }
                        }
                    }
                }

                AgentPromptButton {
                    objectName: "agentPromptButton"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
