#pragma once

// The engine's PNG encoder: picks colour type and depth from the pixels, filters the rows several
// ways, deflates every variant with several strategies at once and can give the winner a zopfli
// pass. It writes no file: callers lay out the header chunks, data chunks and IEND themselves (or
// let encodeAnimation do it for an APNG).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/formats/images/png_chunk.h"
#include "engine/images/png/png_raster.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane::PNGEncoder {

using Bytes = std::vector<std::uint8_t>;

// The header fields of the winning encoding.
struct Header {
    std::uint8_t colourType = 6;  // 0 grey, 2 truecolour, 3 indexed, 4 grey + alpha, 6 truecolour + alpha
    int bitDepth = 8;
    std::optional<Bytes> paletteChunk;       // PLTE data
    std::optional<Bytes> transparencyChunk;  // tRNS data

    bool operator==(const Header&) const = default;
};

// What the search cost, for benchmarks.
struct Statistics {
    int trials = 0;                                    // zlib compressions run
    std::chrono::steady_clock::duration zopfliTime{};  // spent in zopfli passes
};

struct Encoding {
    Header header;
    std::vector<Bytes> streams;  // one zlib stream per input raster, in input order
    std::int64_t total = 0;      // the streams plus the PLTE and tRNS chunks
    Statistics statistics;
};

// A frame of an animation, cropped to its changed rectangle at (x, y) on the canvas.
struct AnimationFrame {
    PNGRaster raster;
    int x = 0;
    int y = 0;
    std::uint16_t delayNumerator = 0;
    std::uint16_t delayDenominator = 0;
};

// The smallest encoding found for rasters that share one header (a still image, or every frame of
// an animation), or none when there is nothing to encode or nothing compresses. Zopfli runs at
// maximum effort when preferZopfli is set or the leanest raw size is at most zopfliLimit. Blocks
// the caller while its trials run on the worker pool; a stop of the current task is seen between
// trials and between zopfli's master blocks and throws platform::Cancelled.
std::optional<Encoding> encode(std::span<const PNGRaster> rasters, CompressionEffort effort,
                               std::int64_t zopfliLimit, bool preferZopfli);
std::optional<Encoding> encode(std::span<const PNGRaster* const> rasters, CompressionEffort effort,
                               std::int64_t zopfliLimit, bool preferZopfli);

// The chunks before the first data chunk: IHDR, the kept colour chunks, PLTE and tRNS, then the
// other kept chunks, each group in kept order.
std::vector<PNGChunk> headerChunks(const Header& header, int width, int height,
                                   std::span<const PNGChunk> kept);

// Whether an indexed file's palette (with its tRNS alphas) is free of duplicates and already in
// the encoder's canonical order, so that quantising it again would gain nothing.
bool hasCanonicalPalette(std::span<const PNGChunk> chunks);

// An APNG of frames already cropped to their changed rectangles, all encoded together (with the
// hidden default image first, when there is one) so they share one header and palette. Every
// frame replaces its rectangle and stays (dispose none, blend source). None when there are no
// frames or the encoder finds nothing. Throws platform::Cancelled as encode does.
std::optional<Bytes> encodeAnimation(int width, int height, std::uint32_t plays,
                                     std::span<const AnimationFrame> frames,
                                     const std::optional<PNGRaster>& hiddenDefault,
                                     std::span<const PNGChunk> kept, CompressionEffort effort,
                                     std::int64_t zopfliLimit, bool preferZopfli);

}  // namespace zorvane::PNGEncoder
