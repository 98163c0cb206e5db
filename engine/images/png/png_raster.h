#pragma once

// The one in-memory form of every decoded PNG: 8-bit straight RGBA, plus whether the source was
// greyscale and whether 16-bit samples had to be rounded.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/formats/images/png_chunk.h"

namespace zorvane {

struct PNGRaster {
    int width = 0;                     // 1 … 65,535
    int height = 0;                    // 1 … 65,535
    std::vector<std::uint8_t> pixels;  // RGBA, rows top to bottom, 4 × width × height bytes
    bool greyscaleSource = false;      // IHDR colour type 0 or 4
    bool lostPrecision = false;        // some sample was rounded (or later quantised)

    // Decodes a non-interlaced PNG from its chunks: every IDAT in list order, the first PLTE and
    // tRNS. 16-bit samples that are not exact 8-bit values are rounded when allowPrecisionLoss is
    // set. Throws PNGError::malformed for a broken IHDR, dimensions outside 1 … 65,535, bad image
    // data, a bad filter type, a wrong tRNS length of a 16-bit image or an index past the palette;
    // PNGError::unsupported for interlacing, an unknown colour type or depth, an image over the
    // single-image memory limit (tested before anything is allocated) and lossy 16-bit data without
    // permission.
    static PNGRaster decode(std::span<const PNGChunk> chunks, bool allowPrecisionLoss);

    // The bit depths PNG allows for a colour type.
    static bool isValidBitDepth(int colourType, int depth);

    bool operator==(const PNGRaster&) const = default;
};

}  // namespace zorvane
