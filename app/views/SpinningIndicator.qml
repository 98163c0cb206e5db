import QtQuick
import Brimvaler.Views

// An indeterminate activity indicator in ink: spokes whose brightest goes round. Still while the
// desktop asks for reduced motion.
Item {
    id: indicator

    property bool mini: false
    property int lead: 0

    implicitWidth: mini ? SpinningIndicatorStyle.miniSize : SpinningIndicatorStyle.smallSize
    implicitHeight: implicitWidth

    NumberAnimation on lead {
        from: 0
        to: SpinningIndicatorStyle.spokes
        duration: SpinningIndicatorStyle.periodMilliseconds
        loops: Animation.Infinite
        running: indicator.visible && !Appearance.reduceMotion
    }

    Repeater {
        model: SpinningIndicatorStyle.spokes
        Rectangle {
            required property int index
            x: (indicator.width - width) / 2
            y: 0
            width: Math.max(1, indicator.width / 8)
            height: indicator.height * 0.3
            radius: width / 2
            color: Colors.ink
            opacity: SpinningIndicatorStyle.spokeOpacity(index, Math.floor(indicator.lead) % SpinningIndicatorStyle.spokes)
            transform: Rotation {
                origin.x: width / 2
                origin.y: indicator.height / 2
                angle: index * 360 / SpinningIndicatorStyle.spokes
            }
        }
    }

    Accessible.ignored: true
}
