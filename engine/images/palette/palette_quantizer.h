#pragma once

// Colour work on palettes happens in Oklab scaled to integers: the quantiser measures distances
// there and the PNG encoder orders its palettes by Oklab lightness.

#include <array>
#include <cstdint>

namespace zorvane::PaletteQuantizer {

// Oklab L, a and b, each multiplied by 8192 (L spans 0 … 8192; a and b are signed).
struct Oklab {
    double L = 0;
    double a = 0;
    double b = 0;
};

// sRGB byte to linear light, 256 entries, built once per process on first use.
const std::array<double, 256>& linearisationTable();

// The Oklab coordinates of sRGB bytes, scaled by 8192 and not rounded (callers round where they
// need integers).
Oklab oklab(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace zorvane::PaletteQuantizer
