/*
 * Implements a painted QML item that draws the word, then three dots whose opacities come from
 * compressingDotOpacity at the stored time time_. step, invoked from QML, advances time_ from the
 * clock at most about thirty times a second and asks for a repaint. The setters change only on a
 * real change, remeasure when the word or font size changes, notify, and repaint.
 */
#include "app/views/compressing_label.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brimvaler {

double compressingDotOpacity(double t, int index, bool reduceMotion) {
    if (reduceMotion) return 1;
    // Each cycle lasts 1.2 s, and each dot lags 0.18 of a cycle behind the one before. At p = 0
    // the opacity is 1; at p = 0.1 it is 0.25 + 0.75·0.84·0.81, about 0.76; from p = 0.25 on it
    // stays at the 0.25 floor.
    const double p = std::fmod(t / 1.2 - 0.18 * index, 1.0);
    return 0.25 + 0.75 * std::max(0.0, 1 - 1.6 * p) * std::max(0.0, std::cos(2 * std::numbers::pi * p));
}

CompressingLabel::CompressingLabel(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The font needs its size before measure runs.
    font_.setPixelSize(11);
    measure();
}

QString CompressingLabel::text() const {
    return isConverting_ ? QCoreApplication::translate("CompressingLabel", "Converting")
                         : QCoreApplication::translate("CompressingLabel", "Compressing");
}

QString CompressingLabel::accessibleText() const {
    return isConverting_ ? QCoreApplication::translate("CompressingLabel", "Converting\u2026")
                         : QCoreApplication::translate("CompressingLabel", "Compressing\u2026");
}

void CompressingLabel::setIsConverting(bool converting) {
    if (converting == isConverting_) return;
    isConverting_ = converting;
    measure();
    emit textChanged();
    update();
}

void CompressingLabel::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    emit reduceMotionChanged();
    update();
}

void CompressingLabel::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void CompressingLabel::setPixelSize(int size) {
    // Sizes of zero or less are ignored.
    if (size <= 0 || size == font_.pixelSize()) return;
    font_.setPixelSize(size);
    measure();
    emit textChanged();
    update();
}

void CompressingLabel::measure() {
    const QFontMetricsF metrics(font_);
    // The width counts three dots, matching the three "." glyphs that paint draws after the word.
    setImplicitWidth(std::ceil(metrics.horizontalAdvance(text() + QStringLiteral("..."))));
    setImplicitHeight(std::ceil(metrics.height()));
}

void CompressingLabel::step() {
    // With reduce motion time_ stands still; the dots draw fully opaque anyway.
    if (reduceMotion_) return;
    const double now = clock_->now();
    // The 0.9 lets a tick that comes slightly early still count. At 30 fps the gap must reach 0.03
    // s.
    if (now - time_ < 0.9 / framesPerSecond) return;
    time_ = now;
    update();
}

void CompressingLabel::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(font_);
    const QFontMetricsF metrics(font_);
    // Centres the line box vertically and sets the baseline one ascent below its top.
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter->setPen(color_);
    const QString word = text();
    painter->drawText(QPointF(0, baseline), word);
    double x = metrics.horizontalAdvance(word);
    const QString dot = QStringLiteral(".");
    for (int i = 0; i < dots; ++i) {
        painter->setOpacity(dotOpacity(i));
        painter->drawText(QPointF(x, baseline), dot);
        x += metrics.horizontalAdvance(dot);
    }
    // Restores full opacity for whatever the painter draws next.
    painter->setOpacity(1);
}

}  // namespace brimvaler
