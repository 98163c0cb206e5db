#pragma once

// RGB rows to full-range BT.601 luma and chroma in place, as JPEG encoders convert them, so that a
// lossless round trip through a JPEG file compares equal. Each sample is the formula's value rounded
// to the nearest, halves up, and clamped to 0 … 255: what std::lround and a clamp give.

#include <cstddef>
#include <cstdint>

namespace platform::image {

void toYCbCr(std::uint8_t* row, std::size_t width);

}  // namespace platform::image
