#pragma once

// Checks on the pictures inside documents that the image result checks share: whether a decoded
// picture is fully opaque.

#include <cstdint>
#include <exception>

#include "platform/image/image.h"

namespace zorvane {

class OfficeMedia {
public:
    OfficeMedia() = delete;

    // Why a media member may not stand in for its original.
    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { invalidMedia };

        Failure(Value v = invalidMedia) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override { return "invalidMedia"; }

        Value value;
    };

    // Whether every pixel's alpha is at its maximum (255, or 65,535 for 16-bit samples); an image
    // without an alpha sample is opaque. Rows are tested in bands of opacityBandHeight rows with a
    // cancellation check before each (platform::Cancelled); false when the pixel data are shorter
    // than the layout says. Throws Failure::invalidMedia for a zero width or height, or a width
    // whose row of float pixels no size can express.
    static bool isOpaque(const platform::image::Image& image);

    // The rows per band: 4,194,304 / (width × 16), at least 1 and at most 128.
    static std::int64_t opacityBandHeight(std::int64_t width);
};

}  // namespace zorvane
