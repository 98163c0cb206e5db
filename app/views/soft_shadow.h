#pragma once

// A soft shadow of a rounded rectangle: the item's rectangle less blurRadius on every side, blurred
// over that margin; callers make the item that much larger than what casts it. Qt Quick has no
// blur of its own here.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace brimvaler {

class SoftShadow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double cornerRadius MEMBER cornerRadius_ NOTIFY changed)
    Q_PROPERTY(double blurRadius MEMBER blurRadius_ NOTIFY changed)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
public:
    explicit SoftShadow(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    double cornerRadius_ = 0;
    double blurRadius_ = 0;
    QColor color_ = Qt::black;
};

}  // namespace brimvaler
