#pragma once

// Animated PNG files decoded to full-canvas RGBA frames: every frame is decoded as a small PNG of
// its own, drawn onto the canvas with its blend operation, recorded, then disposed as its frame
// control says.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/formats/images/png_chunk.h"

namespace zorvane {

struct APNGAnimation {
    struct Frame {
        std::vector<std::uint8_t> pixels;  // the whole canvas after this frame was drawn, RGBA
        std::uint16_t delayNumerator = 0;
        std::uint16_t delayDenominator = 0;

        bool operator==(const Frame&) const = default;
    };

    int width = 0;  // the IHDR canvas
    int height = 0;
    std::uint32_t plays = 0;  // 0 = forever
    std::vector<Frame> frames;
    std::optional<std::vector<std::uint8_t>>
        hiddenDefault;  // RGBA canvas of a default image outside the animation
    bool greyscaleSource = false;
    bool lostPrecision = false;
};

namespace APNGDecoder {

// Whether an acTL chunk comes before the first IDAT.
bool isAnimated(std::span<const PNGChunk> chunks);

// Decodes every frame onto the canvas. Throws PNGError::malformed for a missing IHDR or acTL, a
// bad acTL, a canvas outside 1 … 65,535, a bad fcTL, a misplaced or short fdAT, a default-image
// frame that is not the whole canvas, and a frame that does not decode; PNGError::unsupported
// over the single-image memory limit (tested first), when the frame count disagrees with acTL, a
// frame has no data, or a frame is of a kind the raster decoder refuses; platform::Cancelled
// between frames.
APNGAnimation decode(std::span<const PNGChunk> chunks, bool allowPrecisionLoss);

}  // namespace APNGDecoder
}  // namespace zorvane
