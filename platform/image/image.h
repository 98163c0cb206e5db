#pragma once

// A decoded image: pixels in memory with their layout and colour space.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image/color_space.h"

namespace platform::image {

// Where the alpha sample sits and what it means. none: no alpha sample; last: straight alpha after
// the colour samples; premultipliedLast: colour samples multiplied by alpha; skipLast: a padding
// sample after the colour samples.
enum class AlphaInfo : std::uint8_t { none, last, premultipliedLast, skipLast };

struct Image {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // 8, or 16 with samples in the machine's byte order.
    int bitsPerComponent = 8;
    // Samples per pixel, the alpha or padding sample included.
    int componentsPerPixel = 4;
    AlphaInfo alphaInfo = AlphaInfo::none;
    ColorSpace colorSpace = ColorSpace::sRGB();
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> data;

    int bitsPerPixel() const { return bitsPerComponent * componentsPerPixel; }
    bool hasAlphaChannel() const {
        return alphaInfo == AlphaInfo::last || alphaInfo == AlphaInfo::premultipliedLast;
    }
    int colorComponents() const {
        return alphaInfo == AlphaInfo::none ? componentsPerPixel : componentsPerPixel - 1;
    }
};

}  // namespace platform::image
