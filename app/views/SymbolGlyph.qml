import QtQuick
import Brimvaler.Views

// A small line symbol stroked in a colour: "arrow.clockwise" or "checkmark".
Canvas {
    id: glyph

    property string symbol: "checkmark"
    property color color: Colors.ink
    property real lineWidth: 1.5

    onColorChanged: requestPaint()
    onSymbolChanged: requestPaint()

    onPaint: {
        const context = getContext("2d")
        context.reset()
        context.strokeStyle = glyph.color
        context.fillStyle = glyph.color
        context.lineWidth = lineWidth
        context.lineCap = "round"
        context.lineJoin = "round"
        const w = width, h = height
        if (symbol === "arrow.clockwise") {
            // An open ring, its head at the top pointing on round.
            const r = Math.min(w, h) / 2 - lineWidth / 2 - 0.5
            const cx = w / 2, cy = h / 2 + 0.5
            const start = -Math.PI / 2 + 0.55
            const end = -Math.PI / 2 + 2 * Math.PI - 0.2
            context.beginPath()
            context.arc(cx, cy, r, start, end, false)
            context.stroke()
            const tipX = cx + r * Math.cos(end) + r * 0.8
            const tipY = cy + r * Math.sin(end)
            context.beginPath()
            context.moveTo(tipX, tipY)
            context.lineTo(tipX - r * 1.1, tipY - r * 0.75)
            context.lineTo(tipX - r * 1.1, tipY + r * 0.75)
            context.closePath()
            context.fill()
        } else {
            context.beginPath()
            context.moveTo(w * 0.18, h * 0.55)
            context.lineTo(w * 0.42, h * 0.78)
            context.lineTo(w * 0.84, h * 0.24)
            context.stroke()
        }
    }
}
