#include "app/views/status_dot.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "app/views/palette.h"

namespace brimvaler {

namespace {

double easeInOut(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x < 0.5 ? 4 * x * x * x : 1 - std::pow(-2 * x + 2, 3) / 2;
}

}  // namespace

QColor statusDotColor(std::optional<OutcomePresentation::Tone> tone, QColor primary) {
    if (!tone) return primary;
    return *tone == OutcomePresentation::Tone::saved ? savedGreen() : attentionOrange();
}

void DotBreath::setBreathing(bool breathing, double now, bool reduceMotion) {
    if (breathing == breathing_) return;
    from_ = opacityAt(now, reduceMotion);
    breathing_ = breathing;
    since_ = now;
}

double DotBreath::opacityAt(double now, bool reduceMotion) const {
    const double elapsed = std::max(0.0, now - since_);
    if (breathing_) {
        if (reduceMotion) return faintest;
        // Down from full, then back up, forever.
        const double phase = std::fmod(elapsed / breathSeconds, 2.0);
        const double depth = phase <= 1 ? phase : 2 - phase;
        return 1 - (1 - faintest) * easeInOut(depth);
    }
    if (reduceMotion || elapsed >= settleSeconds) return 1;
    return from_ + (1 - from_) * easeInOut(elapsed / settleSeconds);
}

bool DotBreath::isMoving(double now, bool reduceMotion) const {
    if (reduceMotion) return false;
    return breathing_ || now - since_ < settleSeconds;
}

StatusDot::StatusDot(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void StatusDot::componentComplete() {
    QQuickPaintedItem::componentComplete();
    followTone();
}

void StatusDot::setToneIndex(int index) {
    std::optional<OutcomePresentation::Tone> tone;
    if (index >= 0 && index <= static_cast<int>(OutcomePresentation::Tone::problem)) {
        tone = static_cast<OutcomePresentation::Tone>(index);
    }
    if (tone == tone_) return;
    tone_ = tone;
    if (isComponentComplete()) followTone();
    emit toneChanged();
    update();
}

void StatusDot::setPrimary(QColor color) {
    if (color == primary_) return;
    primary_ = color;
    emit toneChanged();
    update();
}

void StatusDot::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    refreshMoving();
    emit toneChanged();
    update();
}

// Breathing follows whether there is a tone: on appearing, and whenever a tone comes or goes.
void StatusDot::followTone() {
    now_ = clock_->now();
    breath_.setBreathing(!tone_, now_, reduceMotion_);
    refreshMoving();
}

void StatusDot::refreshMoving() {
    const bool moving = breath_.isMoving(now_, reduceMotion_);
    if (moving == moving_) return;
    moving_ = moving;
    emit movingChanged();
}

void StatusDot::step() {
    now_ = clock_->now();
    refreshMoving();
    update();
}

void StatusDot::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    QColor fill = statusDotColor(tone_, primary_);
    fill.setAlphaF(static_cast<float>(fill.alphaF() * dotOpacity()));
    painter->setBrush(fill);
    painter->drawEllipse(QRectF(0, 0, width(), height()));
}

}  // namespace brimvaler
