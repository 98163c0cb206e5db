#pragma once

// How two decodings of a GIF animation are told apart: by what a viewer sees, not by how the frames
// were cut. Frames of no delay are never shown; a frame equal to the one shown before it only
// lengthens it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/images/gif/gif_raster.h"

namespace zorvane {

// One picture a viewer shows: the first frame that shows it and for how long.
struct GIFMergedFrame {
    std::size_t first = 0;
    std::int64_t delayCentiseconds = 0;

    bool operator==(const GIFMergedFrame&) const = default;
};

// The frames with a delay, each merged into an equal predecessor with their delays summed.
std::vector<GIFMergedFrame> mergedGIFFrames(std::span<const std::span<const std::uint8_t>> pixels,
                                            std::span<const int> delays);

// Whether two frame lists show the same animation: the same merged frames with the same delays, and
// in each the same alpha bytes (with samePixels, the same RGBA bytes). When neither list has a frame
// with a delay, their last frames stand for them. Checks the task for cancellation per frame.
bool sameGIFAnimation(std::span<const std::span<const std::uint8_t>> before,
                      std::span<const int> beforeDelays, std::span<const std::span<const std::uint8_t>> after,
                      std::span<const int> afterDelays, bool samePixels);

// The same for decoded GIFs, which must also have the same canvas size.
std::vector<GIFMergedFrame> mergedGIFFrames(const GIFRaster& raster);
bool sameGIFAnimation(const GIFRaster& before, const GIFRaster& after, bool samePixels);

}  // namespace zorvane
