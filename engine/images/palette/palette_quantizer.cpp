#include "engine/images/palette/palette_quantizer.h"

#include <cmath>

namespace zorvane::PaletteQuantizer {

const std::array<double, 256>& linearisationTable() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> made{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            made[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return made;
    }();
    return table;
}

Oklab oklab(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const auto& linear = linearisationTable();
    const double r = linear[red];
    const double g = linear[green];
    const double b = linear[blue];
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    constexpr double scale = 8192;
    return {(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s) * scale,
            (1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s) * scale,
            (0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s) * scale};
}

}  // namespace zorvane::PaletteQuantizer
