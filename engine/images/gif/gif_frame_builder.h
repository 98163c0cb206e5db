#pragma once

// The engine's GIF encoder. The builder turns fully composed RGBA frames into the fewest GIF frames
// that replay them exactly: each covers only the rectangle that changed, unchanged pixels are
// transparent, frames that change nothing lengthen their predecessor, pixels that must turn
// transparent are cleared by restore-to-background disposal, and a region with too many colours
// for one palette is cut into tiles with exact palettes of their own. It never changes a colour.
// The writer serialises its frames as a minimal GIF89a stream with its own LZW coder.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvane {

struct GIFRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    bool operator==(const GIFRect&) const = default;
};

namespace GIFFrameBuilder {

using Bytes = std::vector<std::uint8_t>;
using RGB = std::array<std::uint8_t, 3>;

struct OutputFrame {
    GIFRect rect;
    std::vector<RGB> palette;                      // 1 … 256 entries
    Bytes indices;                                 // one per pixel of rect, rows top to bottom
    std::optional<std::uint8_t> transparentIndex;  // present when some pixels are transparent
    std::uint8_t disposal = 1;                     // 1 leave in place, 2 restore to background
    int delayCentiseconds = 0;                     // 0 … 65,535 once built

    bool operator==(const OutputFrame&) const = default;
};

// The GIF frames that replay frames (RGBA canvases of width × height) with their delays; loops
// tells whether the last frame is followed by the first again. Both lists hold the same number of
// entries, at least one. Throws GIFError::unsupported when a frame that must clear pixels for its
// successor holds more than 255 colours in its rectangle.
std::vector<OutputFrame> build(std::span<const std::span<const std::uint8_t>> frames,
                               std::span<const int> delays, int width, int height, bool loops);

// The tiles of rect whose colours fit one palette: halves of the longer side, recursively. A pixel
// with alpha 0, or equal to the canvas when there is one, is transparent and takes no colour.
std::vector<GIFRect> tiles(const GIFRect& rect, std::span<const std::uint8_t> frame,
                           std::optional<std::span<const std::uint8_t>> canvas, int canvasWidth,
                           bool reserveTransparent);

// One output frame of a tile: its colours in first-seen order, then the transparent entry when one
// is needed.
OutputFrame makeFrame(const GIFRect& rect, std::span<const std::uint8_t> frame,
                      std::optional<std::span<const std::uint8_t>> canvas, std::uint8_t disposal,
                      int canvasWidth, int delay);

// The GIF89a stream of the frames: no global colour table, a local one and a graphic control
// extension per frame, the loop extension only when a loop count is given.
Bytes write(int width, int height, std::optional<int> loopCount, std::span<const OutputFrame> frames);

// One frame's graphic control extension, image descriptor, colour table and image data.
void appendFrame(Bytes& data, const OutputFrame& frame);

// The variable-width LZW code stream of the indices, least significant bit first, starting with a
// clear code and ending with the end code.
Bytes encodeLZW(std::span<const std::uint8_t> indices, int minimumCodeSize);

}  // namespace GIFFrameBuilder
}  // namespace zorvane
