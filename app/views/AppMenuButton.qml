import QtQuick
import QtQuick.Controls
import Brimvaler.Views

// The application's menu, behind a button at the content's top-leading corner.
CornerButton {
    id: button

    required property AppCommands commands
    readonly property Menu menu: appMenu

    symbol: "line.3.horizontal"
    title: commands ? commands.menuTitle : ""
    showsToolTip: false
    onClicked: appMenu.visible ? appMenu.close() : appMenu.popup(button, 0, button.height)

    Menu {
        id: appMenu
        objectName: "appMenu"

        // The command chosen, run once the menu has closed: a box it opens must not find the menu
        // still open, which would then stay open without a height. Opened from the keys, the keys
        // come back to the button.
        property string chosenCommand
        onClosed: {
            if (FocusRing.shown && button.visible)
                button.forceActiveFocus()
            const name = chosenCommand
            chosenCommand = ""
            if (name.length > 0)
                Qt.callLater(() => button.commands.run(name))
        }

        background: Rectangle {
            implicitWidth: CornerButtonStyle.menuWidth
            color: Colors.surface
            radius: CornerButtonStyle.menuRadius
            border.width: CornerButtonStyle.menuBorderWidth
            border.color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, CornerButtonStyle.menuBorderOpacity)
        }

        Component.onCompleted: {
            if (!button.commands)
                return
            const entries = button.commands.menuEntries
            for (let i = 0; i < entries.length; ++i) {
                const entry = entries[i]
                if (entry.kind === "separator")
                    addItem(separator.createObject(null))
                else if (entry.kind === "checkForUpdates")
                    addItem(checkItem.createObject(null))
                else
                    addItem(commandItem.createObject(null, { name: entry.name, text: entry.title,
                                                             shortcutText: entry.shortcut }))
            }
        }
    }

    Component {
        id: commandItem
        AppMenuItem {
            property string name
            objectName: "menuItem-" + name
            onTriggered: {
                appMenu.chosenCommand = name
                appMenu.close()
            }
        }
    }

    Component {
        id: checkItem
        CheckForUpdatesMenuItem {
            objectName: "menuItem-checkForUpdates"
        }
    }

    Component {
        id: separator
        MenuSeparator {
            contentItem: Rectangle {
                implicitHeight: 1
                color: Qt.rgba(Colors.ink.r, Colors.ink.g, Colors.ink.b, CornerButtonStyle.menuBorderOpacity)
            }
        }
    }
}
