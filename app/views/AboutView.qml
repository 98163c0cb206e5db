import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brimvaler.Views

// The About window's content: the header with the logo, the version and the running total over
// the animated field; a dotted rule; then a scrolling column with the update controls, the formats
// and the acknowledgements.
Rectangle {
    id: about

    property Settings settings: null
    // The folder of licence files; the build's own unless given.
    property string resourceRoot: ""
    readonly property AboutViewState aboutState: aboutState

    AboutViewState {
        id: aboutState
        objectName: "aboutViewState"
        settings: about.settings
        Component.onCompleted: if (about.resourceRoot.length > 0) resourceRoot = about.resourceRoot
    }

    SharedFieldMotion {
        id: motion
    }

    // Without an update channel the update controls are left out.
    UpdateCheckState {
        id: updatesOffer
        objectName: "aboutUpdatesOffer"
    }

    implicitWidth: aboutState.windowWidth
    implicitHeight: aboutState.windowHeight
    color: Colors.paper

    readonly property color muted: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, aboutState.mutedOpacity)

    Column {
        anchors.fill: parent

        Item {
            id: header
            objectName: "aboutHeader"
            width: parent.width
            height: aboutState.headerHeight
            clip: true

            FunnelField {
                objectName: "aboutField"
                width: parent.width
                height: aboutState.fieldHeight
                anchors.centerIn: parent
                motion: motion
            }

            Column {
                anchors.centerIn: parent
                spacing: aboutState.headerSpacing

                Logo {
                    objectName: "aboutLogo"
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: aboutState.logoHeight
                }
                TextEdit {
                    objectName: "versionLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: aboutState.versionLine
                    readOnly: true
                    selectByMouse: true
                    font.pixelSize: aboutState.smallPixelSize
                    color: about.muted
                    selectionColor: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, aboutState.selectionOpacity)
                    selectedTextColor: Colors.ink
                }
                Text {
                    objectName: "savedLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: aboutState.showsSavedLine
                    text: aboutState.savedLine
                    font.pixelSize: aboutState.smallPixelSize
                    color: about.muted
                }
            }
        }

        DottedRule {
            objectName: "aboutRule"
            width: parent.width
            height: implicitHeight > 0 ? implicitHeight : 3
        }

        Flickable {
            id: scroller
            objectName: "aboutScroller"
            width: parent.width
            height: parent.height - header.height - 3
            clip: true
            contentWidth: width
            contentHeight: column.implicitHeight + 2 * aboutState.columnInset
            boundsBehavior: Flickable.StopAtBounds
            // A control the keys reach is scrolled into view.
            function reveal(item) {
                for (let up = item; up; up = up.parent) {
                    if (up === scroller.contentItem) {
                        const top = item.mapToItem(scroller.contentItem, 0, 0).y - aboutState.columnInset
                        const bottom = top + item.height + 2 * aboutState.columnInset
                        if (top < scroller.contentY)
                            scroller.contentY = Math.max(0, top)
                        else if (bottom > scroller.contentY + scroller.height)
                            scroller.contentY = Math.min(scroller.contentHeight - scroller.height,
                                                         bottom - scroller.height)
                        return
                    }
                }
            }
            Connections {
                target: about.Window.window
                function onActiveFocusItemChanged() {
                    if (about.Window.activeFocusItem)
                        scroller.reveal(about.Window.activeFocusItem)
                }
            }
            ScrollBar.vertical: ScrollBar {
                objectName: "aboutScrollBar"
                policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }

            ColumnLayout {
                id: column
                x: aboutState.columnInset
                y: aboutState.columnInset
                width: scroller.width - 2 * aboutState.columnInset
                spacing: aboutState.columnSpacing

                RowLayout {
                    objectName: "updatesHeading"
                    visible: updatesOffer.offered
                    Layout.fillWidth: true
                    Text {
                        text: aboutState.updatesTitle
                        font.pixelSize: aboutState.headlinePixelSize
                        font.bold: true
                        color: Colors.ink
                        Layout.alignment: Qt.AlignBaseline
                    }
                    Item { Layout.fillWidth: true }
                    CheckForUpdatesLink {
                        objectName: "checkForUpdatesLink"
                    }
                }

                AutomaticUpdatesToggle {
                    objectName: "automaticUpdatesToggle"
                    visible: updatesOffer.offered
                    Layout.fillWidth: true
                    Layout.bottomMargin: aboutState.sectionGap
                }

                Text {
                    text: aboutState.formatsTitle
                    font.pixelSize: aboutState.headlinePixelSize
                    font.bold: true
                    color: Colors.ink
                }

                GridLayout {
                    objectName: "formatsGrid"
                    columns: 2
                    columnSpacing: aboutState.gridColumnSpacing
                    rowSpacing: aboutState.gridRowSpacing
                    Layout.bottomMargin: aboutState.sectionGap

                    Repeater {
                        model: aboutState.formats
                        delegate: Text {
                            required property var modelData
                            text: modelData.kind
                            font.pixelSize: aboutState.calloutPixelSize
                            color: Colors.ink
                            Layout.row: index
                            Layout.column: 0
                            required property int index
                        }
                    }
                    Repeater {
                        model: aboutState.formats
                        delegate: Text {
                            required property var modelData
                            required property int index
                            text: modelData.formats
                            font.pixelSize: aboutState.calloutPixelSize
                            color: about.muted
                            Layout.row: index
                            Layout.column: 1
                        }
                    }
                }

                Text {
                    text: aboutState.acknowledgementsTitle
                    font.pixelSize: aboutState.headlinePixelSize
                    font.bold: true
                    color: Colors.ink
                }

                Text {
                    text: aboutState.jpegNotice
                    font.pixelSize: aboutState.calloutPixelSize
                    color: about.muted
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                Repeater {
                    model: aboutState.libraries
                    delegate: AcknowledgementRow {
                        required property var modelData
                        required property int index
                        objectName: "acknowledgement-" + modelData.name
                        Layout.fillWidth: true
                        aboutState: about.aboutState
                        libraryIndex: index
                        name: modelData.name
                        license: modelData.license
                        muted: about.muted
                    }
                }
            }
        }
    }
}
