/*
 * Draws each face with QPainter on a transparent, antialiased square image. Its pixel count
 * follows the device pixel ratio, and the 18-unit drawing grid is scaled to the requested point
 * size. ringArc turns a progress or a spinner phase into start and end angles, which drawRing
 * hands to QPainter and the tests check. statusFaceIcon packs one image per tray size into a
 * QIcon, and description gives each kind its translated label.
 */
#include "app/shell/status_item_faces.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace brimvaler {

namespace {

// The drawing grid: an 18 × 18 square with the ring's radius and stroke on it.
constexpr double grid = 18;
constexpr double ringRadius = 6.5;
constexpr double strokeWidth = 2;
constexpr double trackOpacity = 0.25;
// The least share of the ring a known progress draws, so a job at 0 % still shows an arc.
constexpr double leastShare = 0.03;

void drawRing(QPainter& painter, const StatusFace& face, const QColor& ink) {
    // The ring's bounding square, 13 units wide, centred on (9, 9) in the 18-unit grid.
    const QRectF circle(grid / 2 - ringRadius, grid / 2 - ringRadius, 2 * ringRadius, 2 * ringRadius);
    QColor track = ink;
    track.setAlphaF(static_cast<float>(trackOpacity));
    painter.setPen(QPen(track, strokeWidth));
    painter.drawEllipse(circle);

    // The spinning kind passes no progress, so ringArc gives it the quarter arc at face.phase
    // instead of a share.
    const RingArc arc =
        ringArc(face.kind == StatusFace::Kind::ring ? face.progress : std::nullopt, face.phase);
    painter.setPen(QPen(ink, strokeWidth, Qt::SolidLine, Qt::RoundCap));
    // QPainter's angles run counter-clockwise from 3 o'clock in sixteenths of a degree; a negative
    // span runs clockwise.
    painter.drawArc(circle, static_cast<int>(std::lround(arc.start * 16)),
                    static_cast<int>(std::lround((arc.end - arc.start) * 16)));
}

// Two arrows meeting in the middle, from the top left and the bottom right.
void drawIdle(QPainter& painter, const QColor& ink) {
    painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const auto arrow = [&](QPointF from, QPointF tip, double dx, double dy) {
        painter.drawLine(from, tip);
        // The head's two strokes run back from the tip along the axes.
        painter.drawLine(tip, tip + QPointF(-dx * 4, 0));
        painter.drawLine(tip, tip + QPointF(0, -dy * 4));
    };
    arrow({3, 3}, {8, 8}, 1, 1);
    arrow({15, 15}, {10, 10}, -1, -1);
}

// A filled circle with the check knocked out of it.
void drawDone(QPainter& painter, const QColor& ink) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(QRectF(1.5, 1.5, 15, 15));
    // Clear mode erases whatever the check's stroke covers down to transparency, so the pen's
    // colour does not matter and the background shows through the filled circle.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(QPen(Qt::black, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    QPainterPath check;
    check.moveTo(5.6, 9.3);
    check.lineTo(7.9, 11.6);
    check.lineTo(12.4, 6.6);
    painter.drawPath(check);
}

}  // namespace

QString StatusFace::description() const {
    switch (kind) {
        case Kind::ring:
        case Kind::spinning:
            return QCoreApplication::translate("StatusItemController", "Compressing");
        case Kind::done:
            return QCoreApplication::translate("StatusItemController", "Files compressed");
        case Kind::idle:
            break;
    }
    // Idle breaks out to here, as would any value outside the enum.
    return QCoreApplication::translate("StatusItemController", "Brimvaler");
}

RingArc ringArc(std::optional<double> progress, double phase) {
    if (progress) {
        const double p = *progress;
        // NaN reads as no share yet.
        const double share = !(p > leastShare) ? leastShare : std::min(p, 1.0);
        return {90, 90 - 360 * share};
    }
    // Phase is in turns: 0.25 starts the quarter at 0° (3 o'clock) and ends it at −90° (6
    // o'clock).
    const double start = 90 - 360 * phase;
    return {start, start - 90};
}

QImage drawStatusFace(const StatusFace& face, int logicalSize, qreal devicePixelRatio, const QColor& ink) {
    // Rounded up so a fractional ratio still covers the drawing: 18 points at ratio 1.25 gives 23
    // pixels.
    const int pixels = static_cast<int>(std::ceil(logicalSize * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // With the image's pixel ratio set, QPainter already works in logical points; this scale maps
    // the 18-unit grid onto them, e.g. at 24 points each unit spans 24/18 points.
    painter.scale(logicalSize / grid, logicalSize / grid);
    switch (face.kind) {
        case StatusFace::Kind::ring:
        case StatusFace::Kind::spinning:
            drawRing(painter, face, ink);
            break;
        case StatusFace::Kind::done:
            drawDone(painter, ink);
            break;
        case StatusFace::Kind::idle:
            drawIdle(painter, ink);
            break;
    }
    return image;
}

QIcon statusFaceIcon(const StatusFace& face, qreal devicePixelRatio, const QColor& ink) {
    QIcon icon;
    for (int size : {16, 18, 22, 24, 32, 48})
        icon.addPixmap(QPixmap::fromImage(drawStatusFace(face, size, devicePixelRatio, ink)));
    return icon;
}

}  // namespace brimvaler
