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
            const r = Math.min(w, h) / 2 - lineWidth
            context.beginPath()
            context.arc(w / 2, h / 2, r, -Math.PI * 0.35, Math.PI * 1.45, false)
            context.stroke()
            // The head at the open end, pointing on round.
            const endX = w / 2 + r * Math.cos(-Math.PI * 0.35)
            const endY = h / 2 + r * Math.sin(-Math.PI * 0.35)
            context.beginPath()
            context.moveTo(endX - r * 0.7, endY - r * 0.25)
            context.lineTo(endX + r * 0.15, endY + r * 0.05)
            context.lineTo(endX + r * 0.05, endY - r * 0.85)
            context.stroke()
        } else {
            context.beginPath()
            context.moveTo(w * 0.18, h * 0.55)
            context.lineTo(w * 0.42, h * 0.78)
            context.lineTo(w * 0.84, h * 0.24)
            context.stroke()
        }
    }
}
