#pragma once

// The application's mark, drawn from its vector artwork as a template: only the artwork's alpha
// counts, tinted with ink. The width follows the height in the artwork's proportions.

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>
#include <QString>

namespace brimvaler {

class LogoImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)
public:
    explicit LogoImage(QQuickItem* parent = nullptr);

    static QString artworkPath();
    // Width over height of the artwork.
    static double widthPerHeight();

    QString accessibleName() const { return tr("Brimvaler"); }

    void paint(QPainter* painter) override;
};

}  // namespace brimvaler
