#pragma once

// Full animation canvases turned into the frames the APNG writer takes: the first whole, every
// later one cropped to what changed since the canvas before it.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/images/png/png_encoder.h"

namespace zorvane {

// Canvases of width × height RGBA with their delays (numerator, denominator); a canvas equal to the
// one before it becomes the single pixel at the origin. Every raster carries greyscaleSource and
// lostPrecision. Checks the task for cancellation before each frame.
std::vector<PNGEncoder::AnimationFrame> croppedAnimationFrames(
    std::span<const std::span<const std::uint8_t>> canvases,
    std::span<const std::pair<std::uint16_t, std::uint16_t>> delays, int width, int height,
    bool greyscaleSource, bool lostPrecision);

}  // namespace zorvane
