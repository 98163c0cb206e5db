/*
 * Turns a run of full-size RGBA canvases into APNG frames. The first canvas is copied whole. Each
 * later canvas is compared with the one before it, cut down to the smallest rectangle holding
 * every differing pixel, and copied out by rows. Pixels are compared as whole 4-byte words, so a
 * change in any channel counts. A canvas equal to its predecessor still yields a frame, so the
 * frames and delays stay one-for-one with the input.
 */
#include "engine/images/png/apng_frames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Reads pixel index (row-major, 4 bytes each) as one 32-bit word through memcpy, which avoids an
// unaligned load. Callers only test equality, so byte order does not matter.
std::uint32_t pixelAt(std::span<const std::uint8_t> canvas, std::size_t index) {
    std::uint32_t value;
    std::memcpy(&value, canvas.data() + index * 4, 4);
    return value;
}

// The smallest rectangle holding every pixel that differs, none when the canvases are equal.
std::optional<Rect> changedRectangle(std::span<const std::uint8_t> previous,
                                     std::span<const std::uint8_t> current, int width, int height) {
    // The bounds start inverted, left and top past the far edges and right and bottom at -1, so
    // the first changed row sets all four. If right is still -1 after the loop, no row changed.
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const std::size_t row = std::size_t(y) * width;
        int first = 0;
        while (first < width && pixelAt(current, row + first) == pixelAt(previous, row + first)) ++first;
        if (first == width) continue;
        int last = width - 1;
        while (pixelAt(current, row + last) == pixelAt(previous, row + last)) --last;
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        // Rows are visited top to bottom, so the latest changed row is always the bottom.
        bottom = y;
    }
    if (right < 0) return std::nullopt;
    // Example: on a 4 × 3 canvas where only pixel (1, 1) differs, row 1 gives first = last = 1, so
    // the result is Rect{1, 1, 1, 1}.
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

PNGRaster cropped(std::span<const std::uint8_t> canvas, int canvasWidth, const Rect& rect) {
    PNGRaster raster;
    raster.width = rect.width;
    raster.height = rect.height;
    raster.pixels.resize(std::size_t(rect.width) * rect.height * 4);
    const std::size_t rowBytes = std::size_t(rect.width) * 4;
    for (int row = 0; row < rect.height; ++row) {
        // Byte offset of this crop row inside the full canvas. Each crop row is contiguous there,
        // so one memcpy per row suffices.
        const std::size_t from = (std::size_t(rect.y + row) * canvasWidth + rect.x) * 4;
        std::memcpy(raster.pixels.data() + row * rowBytes, canvas.data() + from, rowBytes);
    }
    return raster;
}

}  // namespace

std::vector<PNGEncoder::AnimationFrame> croppedAnimationFrames(
    std::span<const std::span<const std::uint8_t>> canvases,
    std::span<const std::pair<std::uint16_t, std::uint16_t>> delays, int width, int height,
    bool greyscaleSource, bool lostPrecision) {
    std::vector<PNGEncoder::AnimationFrame> frames;
    frames.reserve(canvases.size());
    for (std::size_t i = 0; i < canvases.size(); ++i) {
        platform::checkCancellation();
        // The first canvas has no predecessor, so it keeps the whole canvas.
        std::optional<Rect> rect = Rect{0, 0, width, height};
        if (i > 0) rect = changedRectangle(canvases[i - 1], canvases[i], width, height);
        // An unchanged canvas still needs a frame to carry its delay. It becomes the top-left
        // pixel, which already holds the same value on screen.
        if (!rect) rect = Rect{0, 0, 1, 1};
        PNGEncoder::AnimationFrame frame;
        frame.raster = cropped(canvases[i], width, *rect);
        frame.raster.greyscaleSource = greyscaleSource;
        frame.raster.lostPrecision = lostPrecision;
        frame.x = rect->x;
        frame.y = rect->y;
        // delays is indexed without a check, so it must have at least as many entries as canvases.
        frame.delayNumerator = delays[i].first;
        frame.delayDenominator = delays[i].second;
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace zorvane
