#pragma once

// The working look of a row's thumbnail: four rings of fourteen dots that travel inward from the
// rim, a quarter cycle apart, turning as they go. Drawn in ink, one picture per frame at most sixty
// times a second; with reduce motion the picture stands still at time 0.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

#include <memory>
#include <vector>

#include "app/views/view_clock.h"

namespace brimvaler {

struct SpinnerDot {
    double x = 0;  // centre, y growing downwards
    double y = 0;
    double radius = 0;
    double opacity = 0;
};

// The dots of the picture at t seconds on a surface of width × height.
std::vector<SpinnerDot> spinnerDots(double t, double width, double height);

class FunnelSpinner : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
public:
    static constexpr int rings = 4;
    static constexpr int dotsPerRing = 14;
    static constexpr double framesPerSecond = 60;

    explicit FunnelSpinner(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(QColor color);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    void setClock(std::shared_ptr<ViewClock> clock) { clock_ = std::move(clock); }
    double time() const { return time_; }

    // One display frame: takes the clock's time when a new picture is due.
    Q_INVOKABLE void step();
    void paint(QPainter* painter) override;

signals:
    void colorChanged();
    void reduceMotionChanged();

private:
    std::shared_ptr<ViewClock> clock_ = ViewClock::standard();
    QColor color_;
    bool reduceMotion_ = false;
    double time_ = 0;
};

}  // namespace brimvaler
