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
        // A click outside closes the menu and does nothing else, on its own button too: nothing
        // behind it is pressed by the click that only meant to close it.
        modal: true
        dim: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        // The command chosen, run once the menu has closed: a box it opens never comes over a live
        // menu. Opened from the keys, the keys come back to the button.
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

        // The items belong to the button: made without an owner, the script engine's collector
        // would take them whenever it runs, and the menu would open empty for good.
        Component.onCompleted: {
            if (!button.commands)
                return
            const entries = button.commands.menuEntries
            for (let i = 0; i < entries.length; ++i) {
                const entry = entries[i]
                if (entry.kind === "separator")
                    addItem(separator.createObject(button))
                else if (entry.kind === "checkForUpdates")
                    addItem(checkItem.createObject(button))
                else
                    addItem(commandItem.createObject(button, { name: entry.name, text: entry.title,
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
