#include "app/views/appearance.h"

#include <QJSEngine>

namespace brimvaler {

Appearance& Appearance::shared() {
    static Appearance* const instance = new Appearance;  // lives as long as the process
    return *instance;
}

Appearance* Appearance::create(QQmlEngine*, QJSEngine*) {
    QJSEngine::setObjectOwnership(&shared(), QJSEngine::CppOwnership);
    return &shared();
}

void Appearance::setColorScheme(ColorScheme scheme) {
    if (scheme == scheme_) return;
    scheme_ = scheme;
    emit colorSchemeChanged();
}

void Appearance::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    emit reduceMotionChanged();
}

}  // namespace brimvaler
