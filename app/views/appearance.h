#pragma once

// The desktop's appearance as the views follow it: the colour scheme and whether to reduce motion.
// One per process; the shell keeps it up to date from the desktop's settings, and tests set it.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

enum class ColorScheme { light, dark };

class Appearance final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool isDark READ isDark NOTIFY colorSchemeChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)
public:
    static Appearance& shared();
    static Appearance* create(QQmlEngine*, QJSEngine*);

    ColorScheme colorScheme() const { return scheme_; }
    bool isDark() const { return scheme_ == ColorScheme::dark; }
    void setColorScheme(ColorScheme scheme);

    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);

signals:
    void colorSchemeChanged();
    void reduceMotionChanged();

private:
    Appearance() = default;

    ColorScheme scheme_ = ColorScheme::light;
    bool reduceMotion_ = false;
};

}  // namespace brimvaler
