/*
 * Draws an overlay scroll thumb that can be dragged. The list pushes its scroll metrics in through
 * setters, ScrollGeometry turns them into a range, a track and a thumb, and a drag maps the
 * thumb's top back to a contentY sent out as scrollRequested. The strip shows on scrolling or
 * hover and hides after fadeDelay through a clock timer that hover and dragging hold off. Hover
 * counts only while the window is active.
 */
#include "app/views/scroll_indicator.h"

#include <QHoverEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace brimvaler {

// The range runs from the top inset above originY to the content's bottom plus bottom inset, less
// one view height. For example, origin 0, no insets, content 1000 and view 400 give 0..600. Travel
// of one unit or less, or NaN, counts as not scrollable.
std::optional<ScrollRange> ScrollGeometry::scrollableRange(const ScrollMetrics& metrics) {
    const double lowest = metrics.originY - metrics.topInset;
    const double highest = metrics.originY + metrics.contentHeight + metrics.bottomInset - metrics.height;
    if (!(highest - lowest > 1)) return std::nullopt;
    return ScrollRange{lowest, highest};
}

QRectF ScrollGeometry::trackRect(const ScrollMetrics& metrics, double stripHeight) {
    const double top = metrics.topInset;
    // The track starts below the top inset plus trackEnds and keeps trackEnds clear at the bottom;
    // its height never goes negative.
    return QRectF(0, top + trackEnds, stripWidth, std::max(0.0, stripHeight - top - 2 * trackEnds));
}

std::optional<QRectF> ScrollGeometry::thumbRect(const ScrollMetrics& metrics, double stripHeight) {
    const auto range = scrollableRange(metrics);
    if (!range) return std::nullopt;
    const double span = range->highest - range->lowest;
    // Continuing the example with a 200-unit track and contentY 300: visible fraction 0.4,
    // progress 0.5, length 80 unless minimumThumb is larger, so the top is 60 below the track's
    // top. The clamp keeps overscroll inside the track.
    const double visibleFraction = metrics.height / (span + metrics.height);
    const double progress = (metrics.contentY - range->lowest) / span;
    const QRectF track = trackRect(metrics, stripHeight);
    const double length = std::max(minimumThumb, track.height() * visibleFraction);
    const double y = track.top() + (track.height() - length) * std::clamp(progress, 0.0, 1.0);
    return QRectF(stripWidth - thumbWidth - thumbEdge, y, thumbWidth, length);
}

// This is the inverse of thumbRect. In the example, travel is 120 and a top at 60 gives fraction
// 0.5, which maps to contentY 300. A thumb that fills the track has no travel and gives nothing.
std::optional<double> ScrollGeometry::contentYForThumbTop(const ScrollMetrics& metrics, double stripHeight,
                                                          double y) {
    const auto range = scrollableRange(metrics);
    const auto thumb = thumbRect(metrics, stripHeight);
    if (!range || !thumb) return std::nullopt;
    const QRectF track = trackRect(metrics, stripHeight);
    const double travel = track.height() - thumb->height();
    if (!(travel > 0)) return std::nullopt;
    const double fraction = std::clamp((y - track.top()) / travel, 0.0, 1.0);
    return range->lowest + (range->highest - range->lowest) * fraction;
}

ScrollIndicator::ScrollIndicator(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    setOpacity(0);
}

// Writes one field through a pointer to member and signals only on an actual change, so repeated
// equal values cause no signal and no repaint.
bool ScrollIndicator::storeMetric(double ScrollMetrics::*field, double value) {
    if (metrics_.*field == value) return false;
    metrics_.*field = value;
    emit metricsChanged();
    return true;
}

// Only contentY counts as scrolling and reveals the strip; the other setters just repaint.
void ScrollIndicator::setContentY(double y) {
    if (storeMetric(&ScrollMetrics::contentY, y)) scrolled();
}

void ScrollIndicator::setOriginY(double y) {
    if (storeMetric(&ScrollMetrics::originY, y)) resized();
}

void ScrollIndicator::setContentHeight(double height) {
    if (storeMetric(&ScrollMetrics::contentHeight, height)) resized();
}

void ScrollIndicator::setViewHeight(double height) {
    if (storeMetric(&ScrollMetrics::height, height)) resized();
}

void ScrollIndicator::setTopInset(double inset) {
    if (storeMetric(&ScrollMetrics::topInset, inset)) resized();
}

void ScrollIndicator::setBottomInset(double inset) {
    if (storeMetric(&ScrollMetrics::bottomInset, inset)) resized();
}

void ScrollIndicator::setWindowActive(bool active) {
    if (active == windowActive_) return;
    windowActive_ = active;
    emit windowActiveChanged();
    // The pointer is followed only in the active window.
    if (!active && pointerInside_) pointerExited();
}

void ScrollIndicator::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

// Only the flag and its signal change here; opacity is not touched.
void ScrollIndicator::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    emit shownChanged();
}

void ScrollIndicator::scrolled() {
    update();
    reveal();
}

void ScrollIndicator::resized() {
    update();
}

void ScrollIndicator::reveal() {
    if (!ScrollGeometry::scrollableRange(metrics_)) return;
    fadeOut_.reset();
    setShown(true);
    scheduleFadeOut();
}

void ScrollIndicator::scheduleFadeOut() {
    // While the pointer is over the strip or a drag is on, no fade-out is pending; exit and
    // release schedule one.
    if (pointerInside_ || dragOffset_) return;
    // Replacing the pending fade-out cancels it, so an older one never hides the strip under the
    // pointer.
    fadeOut_ = clock_->after(fadeDelay, [this] { setShown(false); });
}

void ScrollIndicator::pointerEntered() {
    if (!windowActive_) return;
    pointerInside_ = true;
    update();
    reveal();
}

void ScrollIndicator::pointerExited() {
    if (!pointerInside_) return;
    pointerInside_ = false;
    update();
    scheduleFadeOut();
}

bool ScrollIndicator::press(double y) {
    // A hidden indicator lets the click through to the list.
    if (!(opacity() > 0) && !shown_) return false;
    // A press still lands while the strip is fading, when opacity is above zero and shown is
    // false.
    const auto thumb = thumbRect();
    if (!thumb) return false;
    // A grab on the thumb keeps its offset so the thumb does not jump; a press on the track
    // centres the thumb at the pointer. For example, with a thumb at 60 and 80 long, a press at
    // 150 puts its top at 110.
    dragOffset_ = y >= thumb->top() && y <= thumb->bottom() ? y - thumb->top() : thumb->height() * 0.5;
    scrollThumb(y - *dragOffset_);
    update();
    return true;
}

void ScrollIndicator::drag(double y) {
    if (dragOffset_) scrollThumb(y - *dragOffset_);
}

void ScrollIndicator::release() {
    dragOffset_.reset();
    update();
    scheduleFadeOut();
}

void ScrollIndicator::scrollThumb(double y) {
    const auto target = ScrollGeometry::contentYForThumbTop(metrics_, height(), y);
    if (target) emit scrollRequested(*target);
}

bool ScrollIndicator::contains(const QPointF& point) const {
    // Without a thumb no point counts as inside, so Qt Quick passes pointer events to the items
    // below; with a thumb, the whole item counts.
    if (!thumbRect()) return false;
    return QRectF(0, 0, width(), height()).contains(point);
}

void ScrollIndicator::hoverEnterEvent(QHoverEvent* event) {
    pointerEntered();
    event->accept();
}

void ScrollIndicator::hoverLeaveEvent(QHoverEvent* event) {
    pointerExited();
    event->accept();
}

void ScrollIndicator::mousePressEvent(QMouseEvent* event) {
    if (!press(event->position().y())) {
        event->ignore();
        return;
    }
    event->accept();
}

void ScrollIndicator::mouseMoveEvent(QMouseEvent* event) {
    drag(event->position().y());
    event->accept();
}

void ScrollIndicator::mouseReleaseEvent(QMouseEvent* event) {
    release();
    event->accept();
}

void ScrollIndicator::mouseUngrabEvent() {
    // A grab lost during a drag ends the drag as a release would.
    if (dragOffset_) release();
}

// Only the thumb is drawn, in the colour with thumbAlpha applied; the track is never painted.
void ScrollIndicator::paint(QPainter* painter) {
    const auto thumb = thumbRect();
    if (!thumb) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    QColor fill = color_;
    fill.setAlphaF(static_cast<float>(thumbAlpha()));
    painter->setBrush(fill);
    painter->drawRoundedRect(*thumb, 2, 2);
}

}  // namespace brimvaler
