#pragma once

// The results list's own scroll indicator: a 12-pt strip along the list's right edge with a 4-pt
// thumb, hidden until the list scrolls or the pointer comes near (only while the window is
// active), fading out a second after activity ends; the thumb can be dragged and the track
// clicked. Hidden, or over content that fits, it lets clicks through to the list.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QRectF>

#include <memory>
#include <optional>

#include "app/views/view_clock.h"

namespace brimvaler {

// Where the list stands, as a flickable tells it.
struct ScrollMetrics {
    double contentY = 0;
    double originY = 0;
    double contentHeight = 0;
    double height = 0;  // of the visible part
    double topInset = 0;
    double bottomInset = 0;
};

// The span of content positions the list can take.
struct ScrollRange {
    double lowest = 0;
    double highest = 0;
};

class ScrollGeometry {
public:
    static constexpr double stripWidth = 12;
    static constexpr double thumbWidth = 4;
    static constexpr double thumbEdge = 3;  // from the strip's right edge
    static constexpr double trackEnds = 6;
    static constexpr double minimumThumb = 28;

    // None when the content does not scroll (a span of 1 pt or less).
    static std::optional<ScrollRange> scrollableRange(const ScrollMetrics& metrics);
    // In the strip's coordinates; the bottom inset is not taken off.
    static QRectF trackRect(const ScrollMetrics& metrics, double stripHeight);
    static std::optional<QRectF> thumbRect(const ScrollMetrics& metrics, double stripHeight);
    // The content position that puts the thumb's top at y; none when the thumb cannot travel.
    static std::optional<double> contentYForThumbTop(const ScrollMetrics& metrics, double stripHeight,
                                                     double y);
};

class ScrollIndicator : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double contentY READ contentY WRITE setContentY NOTIFY metricsChanged)
    Q_PROPERTY(double originY READ originY WRITE setOriginY NOTIFY metricsChanged)
    Q_PROPERTY(double contentHeight READ contentHeight WRITE setContentHeight NOTIFY metricsChanged)
    Q_PROPERTY(double viewHeight READ viewHeight WRITE setViewHeight NOTIFY metricsChanged)
    Q_PROPERTY(double topInset READ topInset WRITE setTopInset NOTIFY metricsChanged)
    Q_PROPERTY(double bottomInset READ bottomInset WRITE setBottomInset NOTIFY metricsChanged)
    Q_PROPERTY(bool windowActive READ windowActive WRITE setWindowActive NOTIFY windowActiveChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // Shown: the item's opacity eases to 1 in 0.1 s; hidden: to 0 in 0.4 s.
    Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)
    Q_PROPERTY(int showMilliseconds MEMBER showMilliseconds CONSTANT)
    Q_PROPERTY(int hideMilliseconds MEMBER hideMilliseconds CONSTANT)
    Q_PROPERTY(double stripWidth MEMBER stripWidth CONSTANT)
public:
    static constexpr int showMilliseconds = 100;
    static constexpr int hideMilliseconds = 400;
    static constexpr double fadeDelay = 1.0;
    static constexpr double stripWidth = ScrollGeometry::stripWidth;

    explicit ScrollIndicator(QQuickItem* parent = nullptr);

    double contentY() const { return metrics_.contentY; }
    void setContentY(double y);
    double originY() const { return metrics_.originY; }
    void setOriginY(double y);
    double contentHeight() const { return metrics_.contentHeight; }
    void setContentHeight(double height);
    double viewHeight() const { return metrics_.height; }
    void setViewHeight(double height);
    double topInset() const { return metrics_.topInset; }
    void setTopInset(double inset);
    double bottomInset() const { return metrics_.bottomInset; }
    void setBottomInset(double inset);
    bool windowActive() const { return windowActive_; }
    void setWindowActive(bool active);
    QColor color() const { return color_; }
    void setColor(QColor color);
    void setClock(std::shared_ptr<ViewClock> clock) { clock_ = std::move(clock); }

    bool isShown() const { return shown_; }
    bool isPointerInside() const { return pointerInside_; }
    bool isDragging() const { return dragOffset_.has_value(); }
    const ScrollMetrics& metrics() const { return metrics_; }
    std::optional<QRectF> thumbRect() const { return ScrollGeometry::thumbRect(metrics_, height()); }
    // The thumb's ink alpha: stronger under the pointer or in a drag.
    double thumbAlpha() const { return pointerInside_ || dragOffset_ ? 0.55 : 0.35; }

    // What the pointer does, in the strip's coordinates.
    void pointerEntered();
    void pointerExited();
    // False when the press is not the indicator's and goes on to the list.
    bool press(double y);
    void drag(double y);
    void release();

    bool contains(const QPointF& point) const override;
    void paint(QPainter* painter) override;

signals:
    void metricsChanged();
    void windowActiveChanged();
    void colorChanged();
    void shownChanged();
    // The list is to scroll to this content position.
    void scrollRequested(double contentY);

protected:
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverLeaveEvent(QHoverEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;

private:
    // False when the value is the one stored.
    bool storeMetric(double ScrollMetrics::*field, double value);
    void scrolled();
    void resized();
    void reveal();
    void scheduleFadeOut();
    void setShown(bool shown);
    void scrollThumb(double y);

    std::shared_ptr<ViewClock> clock_ = ViewClock::standard();
    ScrollMetrics metrics_;
    bool windowActive_ = true;
    QColor color_;
    bool shown_ = false;
    bool pointerInside_ = false;
    std::optional<double> dragOffset_;
    std::unique_ptr<ViewClock::Timer> fadeOut_;
};

}  // namespace brimvaler
