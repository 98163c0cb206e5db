import QtQuick
import Brimvaler.Views

// Whether updates install by themselves: shows what the updater stored and stores a change.
InkCheckbox {
    id: toggle

    property alias updater: automatic.updater

    AutomaticUpdatesState {
        id: automatic
        objectName: "automaticUpdatesState"
    }

    checked: automatic.isOn
    title: automatic.title
    detail: automatic.detail
    onToggled: on => { automatic.isOn = on }
}
