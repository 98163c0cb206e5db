#include "app/views/bar_button_style.h"

namespace brimvaler {

double BarButtonStyle::fillOpacity(bool pressed, bool hovered) {
    if (pressed) return 0.2;
    if (hovered) return 0.13;
    return 0.07;
}

double BarButtonStyle::plateOpacity(bool enabled) {
    return enabled ? 1.0 : 0.4;
}

}  // namespace brimvaler
