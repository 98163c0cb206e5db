/*
 * Computes and paints the spinner's dots. spinnerDots is a pure function of time and size, and
 * FunnelSpinner passes it the time it last took from its clock. step() is meant to be called once
 * per display frame: it reads the clock, keeps that time only when a new picture is due, and asks
 * for a repaint. paint() then draws each visible dot, multiplying the dot's opacity into the
 * colour's own alpha. Turning reduce motion on resets the stored time to 0 and stops step from
 * advancing it.
 */
#include "app/views/funnel_spinner.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brimvaler {

std::vector<SpinnerDot> spinnerDots(double t, double width, double height) {
    std::vector<SpinnerDot> dots;
    dots.reserve(FunnelSpinner::rings * FunnelSpinner::dotsPerRing);
    const double outer = std::min(width, height) / 2;
    const double inner = 0.32 * outer;
    for (int g = 0; g < FunnelSpinner::rings; ++g) {
        // u grows 0.35 per second, and each ring starts a quarter cycle after the previous one. h
        // = 1 - frac(u) falls from 1 (the rim) towards 0 (the inner radius) and then jumps back to
        // 1. For example, with g = 1 and t = 1, u = 0.6 and h = 0.4, so rho lies 40% of the way
        // from the inner radius to the rim.
        const double u = 0.25 * g + 0.35 * t;
        const double h = 1 - (u - std::trunc(u));
        const double rho = (outer - inner) * h + inner;
        // The dot fades in over the first quarter of its travel (h above 0.75) and fades out over
        // the last 40% (h below 0.4). It peaks at 0.75, and it is 0 at both h = 1 and h = 0.
        const double alpha = 0.75 * std::min(1.0, 4 * (1 - h)) * std::min(1.0, 2.5 * h);
        // Dots shrink from 0.8 px at the rim to 0.35 px at the inner radius.
        const double radius = 0.45 * h + 0.35;
        // Odd rings are shifted by half a dot spacing, so neighbouring rings interleave.
        const double offset = g % 2 == 1 ? 0.5 : 0;
        // The extra turn grows to 0.6 radians as a ring moves inward, which gives the funnel its
        // twist.
        const double twist = 0.6 * (1 - h);
        for (int i = 0; i < FunnelSpinner::dotsPerRing; ++i) {
            const double angle =
                (i + offset) / FunnelSpinner::dotsPerRing * 2 * std::numbers::pi + 0.5 * t + twist;
            dots.push_back(
                {width / 2 + std::cos(angle) * rho, height / 2 + std::sin(angle) * rho, radius, alpha});
        }
    }
    return dots;
}

FunnelSpinner::FunnelSpinner(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void FunnelSpinner::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void FunnelSpinner::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    if (reduce) time_ = 0;
    emit reduceMotionChanged();
    update();
}

void FunnelSpinner::step() {
    if (reduceMotion_) return;
    const double now = clock_->now();
    // Frames come at the display's pace; a faster display skips pictures.
    if (now - time_ < 0.9 / framesPerSecond) return;
    time_ = now;
    update();
}

void FunnelSpinner::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    for (const SpinnerDot& dot : spinnerDots(reduceMotion_ ? 0 : time_, width(), height())) {
        // Dots at exactly the rim or at the inner radius have zero opacity and are skipped.
        if (dot.opacity <= 0) continue;
        QColor fill = color_;
        fill.setAlphaF(static_cast<float>(dot.opacity * color_.alphaF()));
        painter->setBrush(fill);
        painter->drawEllipse(QPointF(dot.x, dot.y), dot.radius, dot.radius);
    }
}

}  // namespace brimvaler
