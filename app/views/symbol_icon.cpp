#include "app/views/symbol_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace brimvaler {

SymbolIcon::SymbolIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SymbolIcon::setSymbol(const QString& symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    emit changed();
    update();
}

void SymbolIcon::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    emit changed();
    update();
}

void SymbolIcon::setLineWidth(double width) {
    if (width == lineWidth_) return;
    lineWidth_ = width;
    emit changed();
    update();
}

void SymbolIcon::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // Drawn on a square of side s centred in the item.
    const double s = std::min(width(), height());
    painter->translate((width() - s) / 2, (height() - s) / 2);
    QPen pen(color_, lineWidth_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    const double inset = lineWidth_ / 2 + s * 0.06;
    const QRectF box(inset, inset, s - 2 * inset, s - 2 * inset);
    if (symbol_ == QLatin1String("stop.circle")) {
        painter->drawEllipse(box);
        const double side = box.width() * 0.34;
        painter->setPen(Qt::NoPen);
        painter->setBrush(color_);
        painter->drawRoundedRect(QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                                 side * 0.18, side * 0.18);
    } else if (symbol_ == QLatin1String("folder")) {
        const double top = box.top() + box.height() * 0.16;
        const double bottom = box.bottom() - box.height() * 0.1;
        const double tab = box.left() + box.width() * 0.38;
        QPainterPath outline;
        outline.moveTo(box.left(), bottom);
        outline.lineTo(box.left(), top);
        outline.lineTo(tab, top);
        outline.lineTo(tab + box.width() * 0.1, top + box.height() * 0.12);
        outline.lineTo(box.right(), top + box.height() * 0.12);
        outline.lineTo(box.right(), bottom);
        outline.closeSubpath();
        painter->drawPath(outline);
        painter->drawLine(QPointF(box.left(), top + box.height() * 0.26),
                          QPointF(box.right(), top + box.height() * 0.26));
    } else if (symbol_ == QLatin1String("xmark")) {
        painter->drawLine(box.topLeft(), box.bottomRight());
        painter->drawLine(box.topRight(), box.bottomLeft());
    } else if (symbol_ == QLatin1String("arrow.uturn.backward")) {
        QPainterPath turn;
        const double y = box.top() + box.height() * 0.35;
        turn.moveTo(box.left() + box.width() * 0.3, box.top() + box.height() * 0.1);
        turn.lineTo(box.left(), y);
        turn.lineTo(box.left() + box.width() * 0.3, y + box.height() * 0.25);
        turn.moveTo(box.left(), y);
        turn.lineTo(box.left() + box.width() * 0.62, y);
        turn.arcTo(QRectF(box.right() - box.width() * 0.6, y, box.width() * 0.6, box.bottom() - y), 90, -180);
        turn.lineTo(box.left() + box.width() * 0.3, box.bottom());
        painter->drawPath(turn);
    } else if (symbol_ == QLatin1String("info.circle")) {
        painter->drawEllipse(box);
        const QPointF centre = box.center();
        const double r = box.width() / 2;
        painter->drawLine(QPointF(centre.x(), centre.y() - r * 0.05), QPointF(centre.x(), centre.y() + r * 0.5));
        painter->setPen(Qt::NoPen);
        painter->setBrush(color_);
        const double dot = std::max(lineWidth_ * 0.75, r * 0.1);
        painter->drawEllipse(QPointF(centre.x(), centre.y() - r * 0.4), dot, dot);
    } else if (symbol_ == QLatin1String("line.3.horizontal")) {
        for (const double at : {0.2, 0.5, 0.8}) {
            const double y = box.top() + box.height() * at;
            painter->drawLine(QPointF(box.left() + box.width() * 0.05, y), QPointF(box.right() - box.width() * 0.05, y));
        }
    }
}

}  // namespace brimvaler
