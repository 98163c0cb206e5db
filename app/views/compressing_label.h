#pragma once

// "Compressing" or "Converting" with three dots that flash in turn, each settling back to a
// quarter strength; drawn in the secondary style at most thirty times a second. With reduce motion
// the dots stand fully opaque.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QQuickPaintedItem>
#include <QString>

#include <memory>

#include "app/views/view_clock.h"

namespace brimvaler {

// The opacity of dot index (0, 1, 2) at t seconds.
double compressingDotOpacity(double t, int index, bool reduceMotion);

class CompressingLabel : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isConverting READ isConverting WRITE setIsConverting NOTIFY textChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(int pixelSize READ pixelSize WRITE setPixelSize NOTIFY textChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    // What a screen reader says: the word with an ellipsis.
    Q_PROPERTY(QString accessibleText READ accessibleText NOTIFY textChanged)
public:
    static constexpr double framesPerSecond = 30;
    static constexpr int dots = 3;

    explicit CompressingLabel(QQuickItem* parent = nullptr);

    bool isConverting() const { return isConverting_; }
    void setIsConverting(bool converting);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    QColor color() const { return color_; }
    void setColor(QColor color);
    int pixelSize() const { return font_.pixelSize(); }
    void setPixelSize(int size);
    void setClock(std::shared_ptr<ViewClock> clock) { clock_ = std::move(clock); }

    QString text() const;
    QString accessibleText() const;
    double dotOpacity(int index) const { return compressingDotOpacity(time_, index, reduceMotion_); }

    Q_INVOKABLE void step();
    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void reduceMotionChanged();
    void colorChanged();

private:
    void measure();

    std::shared_ptr<ViewClock> clock_ = ViewClock::standard();
    bool isConverting_ = false;
    bool reduceMotion_ = false;
    QColor color_;
    QFont font_;
    double time_ = 0;
};

}  // namespace brimvaler
