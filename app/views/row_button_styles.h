/*
 * Declares three QML singletons that publish the row controls' fixed metrics as constant
 * properties QML reads by name, along with static helpers for plate opacity and the strip's
 * labels. None of them holds state, since every value is a static constant or a static function,
 * so any instance answers alike.
 */
#pragma once

// The row's controls: the square icon buttons (stop, reveal), the format chips of rows that await a
// target, and the conversion suggestion's strip. Each draws with ink, its plate's opacity saying
// whether it is pressed, hovered or idle.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

// Square icon button: a 28-unit plate with 6-unit corners around a 15-unit symbol, with the hover
// change lasting 150 ms.
class AccessoryButtonStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double size MEMBER size CONSTANT)
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(double symbolSize MEMBER symbolSize CONSTANT)
    Q_PROPERTY(int hoverMilliseconds MEMBER hoverMilliseconds CONSTANT)
public:
    static constexpr double size = 28;
    static constexpr double radius = 6;
    static constexpr double symbolSize = 15;
    static constexpr int hoverMilliseconds = 150;

    // QML calls this to make the singleton and takes ownership of the returned object; the engine
    // arguments are unused.
    static AccessoryButtonStyle* create(QQmlEngine*, QJSEngine*) { return new AccessoryButtonStyle; }

    // The plate's ink opacity: pressed before hovered before idle.
    Q_INVOKABLE static double fillOpacity(bool pressed, bool hovered);
};

// A format chip is 23 units tall and as wide as its label plus 7 on each side, with 4 between
// neighbouring chips and a thin 0.5 border at 0.12 opacity.
class FormatButtonStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int fontPixelSize MEMBER fontPixelSize CONSTANT)
    Q_PROPERTY(double inset MEMBER inset CONSTANT)
    Q_PROPERTY(double height MEMBER height CONSTANT)
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(double borderOpacity MEMBER borderOpacity CONSTANT)
    Q_PROPERTY(double borderWidth MEMBER borderWidth CONSTANT)
    Q_PROPERTY(int hoverMilliseconds MEMBER hoverMilliseconds CONSTANT)
public:
    static constexpr int fontPixelSize = 11;
    static constexpr double inset = 7;  // left and right of the label
    static constexpr double height = 23;
    static constexpr double radius = 6;
    static constexpr double spacing = 4;  // between chips
    static constexpr double borderOpacity = 0.12;
    static constexpr double borderWidth = 0.5;
    static constexpr int hoverMilliseconds = 120;

    static FormatButtonStyle* create(QQmlEngine*, QJSEngine*) { return new FormatButtonStyle; }

    // Pressed before hovered before idle, like the icon buttons, except that an idle chip keeps a
    // faint plate.
    Q_INVOKABLE static double fillOpacity(bool pressed, bool hovered);
};

// Metrics of the conversion suggestion's strip: its padding, its fill, the dismiss button and the
// convert button's inset and fill.
class ConversionStripStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(double leading MEMBER leading CONSTANT)
    Q_PROPERTY(double trailing MEMBER trailing CONSTANT)
    Q_PROPERTY(double vertical MEMBER vertical CONSTANT)
    Q_PROPERTY(double fill MEMBER fill CONSTANT)
    Q_PROPERTY(double dismissSize MEMBER dismissSize CONSTANT)
    Q_PROPERTY(double dismissSymbol MEMBER dismissSymbol CONSTANT)
    Q_PROPERTY(double convertInset MEMBER convertInset CONSTANT)
    Q_PROPERTY(double convertVertical MEMBER convertVertical CONSTANT)
    Q_PROPERTY(double convertFill MEMBER convertFill CONSTANT)
    Q_PROPERTY(double minimumGap MEMBER minimumGap CONSTANT)
    Q_PROPERTY(QString convertTitle READ convertTitle CONSTANT)
    Q_PROPERTY(QString dismissTitle READ dismissTitle CONSTANT)
public:
    static constexpr double spacing = 8;
    static constexpr double leading = 8;
    static constexpr double trailing = 4;
    static constexpr double vertical = 4;
    static constexpr double fill = 0.04;
    static constexpr double dismissSize = 16;
    static constexpr double dismissSymbol = 7;
    static constexpr double convertInset = 10;
    static constexpr double convertVertical = 3;
    static constexpr double convertFill = 0.08;
    static constexpr double minimumGap = 8;

    static ConversionStripStyle* create(QQmlEngine*, QJSEngine*) { return new ConversionStripStyle; }

    // These back READ properties, so the translation is looked up each time QML reads them rather
    // than being stored.
    static QString convertTitle();
    static QString dismissTitle();
};

}  // namespace brimvaler
