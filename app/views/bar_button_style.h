#pragma once

// The quiet rounded buttons of bars and cards: a label on a plate of ink whose opacity says whether
// the button is pressed, hovered or idle.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

class BarButtonStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int fontPixelSize MEMBER fontPixelSize CONSTANT)
    Q_PROPERTY(double inset MEMBER inset CONSTANT)
    Q_PROPERTY(double height MEMBER height CONSTANT)
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(int hoverMilliseconds MEMBER hoverMilliseconds CONSTANT)
public:
    static constexpr int fontPixelSize = 12;
    static constexpr double inset = 10;  // left and right of the label
    static constexpr double height = 22;
    static constexpr double radius = 6;
    static constexpr int hoverMilliseconds = 150;  // hover eases; a press switches at once

    static BarButtonStyle* create(QQmlEngine*, QJSEngine*) { return new BarButtonStyle; }

    // The plate's ink opacity: pressed before hovered before idle.
    Q_INVOKABLE static double fillOpacity(bool pressed, bool hovered);
    // The whole plate, label and fill together.
    Q_INVOKABLE static double plateOpacity(bool enabled);
};

}  // namespace brimvaler
