#include "app/views/dotted_rule.h"

#include <QPainter>

#include <cmath>

#include "app/views/palette.h"

namespace brimvaler {

DottedRule::DottedRule(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setImplicitHeight(ruleHeight);
    setAntialiasing(true);
    connect(&Appearance::shared(), &Appearance::colorSchemeChanged, this, [this] { update(); });
}

std::vector<QPointF> DottedRule::dotCentres(double width, double height) {
    std::vector<QPointF> centres;
    if (!(width > 0)) return centres;
    const auto count = static_cast<long>(std::floor(width / spacing));
    if (count <= 0) return centres;
    const double start = (width - spacing * static_cast<double>(count - 1)) / 2;
    centres.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i)
        centres.emplace_back(start + spacing * static_cast<double>(i), height / 2);
    return centres;
}

void DottedRule::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(withOpacity(inkColor(Appearance::shared().colorScheme()), opacity));
    const double radius = dotDiameter / 2;
    for (const QPointF& centre : dotCentres(width(), height())) painter->drawEllipse(centre, radius, radius);
}

}  // namespace brimvaler
