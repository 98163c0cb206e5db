import QtQuick
import Brimvaler.Views

// "Check Now" as a bar button; enabled only while the updater may check.
BarButton {
    id: link

    property alias updater: checking.updater

    UpdateCheckState {
        id: checking
        objectName: "linkCheckState"
    }

    text: checking.linkTitle
    enabled: checking.canCheck
    onClicked: checking.check()
}
