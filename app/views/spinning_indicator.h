#pragma once

// The indeterminate activity indicators of the bars: spokes in ink, the brightest going round.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

class SpinningIndicatorStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double smallSize MEMBER smallSize CONSTANT)
    Q_PROPERTY(double miniSize MEMBER miniSize CONSTANT)
    Q_PROPERTY(int spokes MEMBER spokes CONSTANT)
    Q_PROPERTY(int periodMilliseconds MEMBER periodMilliseconds CONSTANT)
    Q_PROPERTY(double faintestOpacity MEMBER faintestOpacity CONSTANT)
public:
    static constexpr double smallSize = 16;
    static constexpr double miniSize = 10;
    static constexpr int spokes = 8;
    static constexpr int periodMilliseconds = 800;
    static constexpr double faintestOpacity = 0.2;

    // The opacity of spoke i while spoke `lead` is the brightest.
    Q_INVOKABLE static double spokeOpacity(int spoke, int lead);
};

}  // namespace brimvaler
