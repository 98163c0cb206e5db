import QtQuick
import Brimvaler.Views

// A downward chevron stroked in ink.
Canvas {
    id: chevron

    property real lineWidth: 1.5

    onPaint: {
        const context = getContext("2d")
        context.reset()
        context.strokeStyle = Colors.ink
        context.lineWidth = lineWidth
        context.lineCap = "round"
        context.lineJoin = "round"
        const inset = lineWidth
        context.beginPath()
        context.moveTo(inset, height * 0.3)
        context.lineTo(width / 2, height * 0.72)
        context.lineTo(width - inset, height * 0.3)
        context.stroke()
    }

    Connections {
        target: Colors
        function onChanged() { chevron.requestPaint() }
    }
}
