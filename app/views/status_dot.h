#pragma once

// The small dot on a row's thumbnail: the outcome's tone as a colour, breathing between full and a
// quarter strength while the row has no outcome yet.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

#include <memory>
#include <optional>

#include "app/views/outcome_presentation.h"
#include "app/views/view_clock.h"

namespace brimvaler {

// No tone: the primary colour; saved: green; unchanged and problem alike: orange.
QColor statusDotColor(std::optional<OutcomePresentation::Tone> tone, QColor primary);

// The dot's opacity over time: a breath of 0.8 s each way while breathing (or a still 0.25 with
// reduce motion); when breathing stops it eases back to full.
class DotBreath {
public:
    static constexpr double breathSeconds = 0.8;
    static constexpr double settleSeconds = 0.35;
    static constexpr double faintest = 0.25;

    // Breathing starts or stops at a moment.
    void setBreathing(bool breathing, double now, bool reduceMotion);
    double opacityAt(double now, bool reduceMotion) const;
    // Whether the opacity still changes after now.
    bool isMoving(double now, bool reduceMotion) const;
    bool isBreathing() const { return breathing_; }

private:
    bool breathing_ = false;
    double since_ = 0;
    double from_ = 1;  // where settling started
};

class StatusDot : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // -1 for none, else the tone's index.
    Q_PROPERTY(int tone READ toneIndex WRITE setToneIndex NOTIFY toneChanged)
    Q_PROPERTY(QColor primary READ primary WRITE setPrimary NOTIFY toneChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY toneChanged)
    Q_PROPERTY(bool isMoving READ isMoving NOTIFY movingChanged)
    Q_PROPERTY(double dotOpacity READ dotOpacity NOTIFY toneChanged)
public:
    explicit StatusDot(QQuickItem* parent = nullptr);

    int toneIndex() const { return tone_ ? static_cast<int>(*tone_) : -1; }
    void setToneIndex(int index);
    QColor primary() const { return primary_; }
    void setPrimary(QColor color);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    void setClock(std::shared_ptr<ViewClock> clock) { clock_ = std::move(clock); }
    bool isMoving() const { return moving_; }
    double dotOpacity() const { return breath_.opacityAt(now_, reduceMotion_); }
    bool isBreathing() const { return breath_.isBreathing(); }

    Q_INVOKABLE void step();
    void paint(QPainter* painter) override;
    void componentComplete() override;

signals:
    void toneChanged();
    void movingChanged();

private:
    void followTone();
    void refreshMoving();

    std::shared_ptr<ViewClock> clock_ = ViewClock::standard();
    std::optional<OutcomePresentation::Tone> tone_;
    QColor primary_;
    bool reduceMotion_ = false;
    DotBreath breath_;
    double now_ = 0;
    bool moving_ = false;
};

}  // namespace brimvaler
