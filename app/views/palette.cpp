/*
 * Fixed colours picked by colour scheme, plus one shared Palette object that hands them to QML.
 * Palette passes Appearance's colorSchemeChanged on as its own changed signal, so QML bindings on
 * ink, paper and surface read the colours again, while saved and attention stay constant.
 */
#include "app/views/palette.h"

#include <QJSEngine>

namespace brimvaler {

QColor inkColor(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? QColor::fromRgbF(0.96f, 0.93f, 0.88f)
                                       : QColor::fromRgbF(0.12f, 0.11f, 0.10f);
}

QColor paperColor(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? QColor::fromRgbF(0.035f, 0.032f, 0.03f)
                                       : QColor::fromRgbF(0.97f, 0.96f, 0.94f);
}

QColor surfaceColor(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? QColor::fromRgbF(0.085f, 0.08f, 0.075f)
                                       : QColor::fromRgbF(0.995f, 0.99f, 0.98f);
}

QColor savedGreen() {
    return QColor::fromRgbF(0.24f, 0.75f, 0.38f);
}

QColor attentionOrange() {
    return QColor::fromRgbF(0.96f, 0.6f, 0.13f);
}

// Works on a copy passed by value, so the caller's colour is left as it was; opacity is narrowed
// to float for setAlphaF.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

Palette::Palette() {
    // Connects signal to signal, so every scheme change re-emits changed with no slot of its own
    // in between.
    connect(&Appearance::shared(), &Appearance::colorSchemeChanged, this, &Palette::changed);
}

Palette& Palette::shared() {
    static Palette* const instance = new Palette;  // lives as long as the process
    return *instance;
}

Palette* Palette::create(QQmlEngine*, QJSEngine*) {
    // Tells the QML engine that C++ owns the shared instance, so the engine never deletes the
    // object that shared() keeps handing out.
    QJSEngine::setObjectOwnership(&shared(), QJSEngine::CppOwnership);
    return &shared();
}

}  // namespace brimvaler
