#pragma once

// The faces of the menu-bar item, drawn here: the idle glyph (two arrows meeting), the progress
// ring, the spinning quarter arc and the done check. Linux trays do not tint icons, so each face is
// drawn in the ink of the desktop's colour scheme.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

namespace brimvaler {

struct StatusFace {
    enum class Kind { idle, ring, spinning, done };

    Kind kind = Kind::idle;
    std::optional<double> progress;  // the ring's
    double phase = 0;                // the spinning arc's, in turns

    // "Brimvaler", "Compressing" or "Files compressed".
    QString description() const;
    bool operator==(const StatusFace&) const = default;
};

// The arc over the track, in degrees counter-clockwise from 3 o'clock, drawn clockwise from start
// to end. With progress p it starts at 12 o'clock and ends 360° × q further on, q being 0.03 up to
// p = 0.03 (a running job always shows some of the ring) and min(p, 1) above; without progress it is
// the quarter that starts 360° × phase before 12 o'clock.
struct RingArc {
    double start = 0;
    double end = 0;
};
RingArc ringArc(std::optional<double> progress, double phase);

// The face on a square of logicalSize points (laid out on an 18-point grid) at the device pixel
// ratio, transparent around the drawing.
QImage drawStatusFace(const StatusFace& face, int logicalSize, qreal devicePixelRatio, const QColor& ink);
// The face at the sizes trays ask for.
QIcon statusFaceIcon(const StatusFace& face, qreal devicePixelRatio, const QColor& ink);

}  // namespace brimvaler
