#pragma once

// A row of 1-point dots, 5 points apart and centred, in ink at 0.28: a quiet separator that takes
// the width offered and is 3 points high.

#include <QtQml/qqmlregistration.h>
#include <QPointF>
#include <QQuickPaintedItem>

#include <vector>

namespace brimvaler {

class DottedRule : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
public:
    static constexpr double spacing = 5;
    static constexpr double ruleHeight = 3;
    static constexpr double dotDiameter = 1;
    static constexpr double opacity = 0.28;

    explicit DottedRule(QQuickItem* parent = nullptr);

    // The dots' centres in a rule of this size: none when it is narrower than one spacing.
    static std::vector<QPointF> dotCentres(double width, double height);

    void paint(QPainter* painter) override;
};

}  // namespace brimvaler
