/*
 * Gives the plate opacity for icon buttons, which drop to zero when idle, and for format chips,
 * which keep 0.08 when idle, and the strip's two labels translated in the ConversionStrip context.
 */
#include "app/views/row_button_styles.h"

#include <QCoreApplication>

namespace brimvaler {

double AccessoryButtonStyle::fillOpacity(bool pressed, bool hovered) {
    if (pressed) return 0.14;
    return hovered ? 0.07 : 0;
}

double FormatButtonStyle::fillOpacity(bool pressed, bool hovered) {
    if (pressed) return 0.2;
    return hovered ? 0.14 : 0.08;
}

QString ConversionStripStyle::convertTitle() {
    return QCoreApplication::translate("ConversionStrip", "Convert");
}

QString ConversionStripStyle::dismissTitle() {
    return QCoreApplication::translate("ConversionStrip", "Dismiss suggestion");
}

}  // namespace brimvaler
