#pragma once

// Whether a decoded picture is fully opaque: the image result checks and the checks on pictures
// inside documents both ask it.

#include <cstdint>

#include "platform/image/image.h"

namespace zorvane {

class ImageOpacity {
public:
    ImageOpacity() = delete;

    // Whether every pixel's alpha is at its maximum (255, or 65,535 for 16-bit samples); an image
    // without an alpha sample is opaque. Rows are tested in bands of bandHeight rows with a
    // cancellation check before each (platform::Cancelled). An image that cannot be drawn (a zero
    // width or height, a width whose row of float pixels no size can express, pixel data shorter
    // than the layout says) is not opaque.
    static bool isOpaque(const platform::image::Image& image);

    // The rows per band: 4,194,304 / (width × 16), at least 1 and at most 128.
    static std::int64_t bandHeight(std::int64_t width);

    // Whether width and height describe a picture whose float rows a size can express.
    static bool drawable(const platform::image::Image& image);
};

}  // namespace zorvane
