import QtQuick
import Brimvaler.Views

// The empty main area: an invisible target that opens the file chooser when clicked, and for
// assistive technologies the one element that stands for the zone.
Item {
    id: zone

    property bool isConvert: false

    signal choose

    DropZoneTexts {
        id: texts
        isConvert: zone.isConvert
    }

    TapHandler {
        onTapped: zone.choose()
    }

    Accessible.role: Accessible.Button
    Accessible.name: texts.label
    Accessible.description: texts.hint
    Accessible.onPressAction: zone.choose()
}
