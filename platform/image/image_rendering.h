#pragma once

// Drawing a decoded image into RGBA pixels of a target colour space, as the comparisons, the
// exact copies and the application's thumbnails need them. Pixels are transformed by the colour
// engine only when the image's profile differs from the target's.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/color_space.h"
#include "platform/image/image.h"

namespace platform::image {

// What the fourth byte holds: alpha with the colour premultiplied by it, or 255 (the image's
// alpha ignored).
enum class RGBAAlpha : std::uint8_t { premultipliedLast, skipLast };

// 8-bit RGBA, 4 × width bytes a row, rows top to bottom. None when the image's layout or either
// colour space cannot be rendered (the target must be an RGB space).
std::optional<std::vector<std::uint8_t>> renderRGBA8(const Image& image, const ColorSpace& target,
                                                     RGBAAlpha alpha);

// 32-bit floating-point RGBA in 0...1, alpha premultiplied, 4 values a pixel.
std::optional<std::vector<float>> renderRGBAFloat(const Image& image, const ColorSpace& target);

}  // namespace platform::image
