#pragma once

// The canvas an animation's frames are drawn on, for the GIF and APNG readers of the image layer
// and the engine's own APNG decoder: frames are composed in order, each handed out as the whole
// canvas after it was drawn, then disposed as the format says. The canvas after the last frame
// handed out is kept, so frames asked for in order cost one draw each. How a frame is decoded is
// the caller's: it is passed in as the draw function.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/image_source.h"

namespace platform::image {

enum class Disposal : std::uint8_t { keep, clear, restorePrevious };

struct FrameDisposal {
    Disposal disposal = Disposal::keep;
    // The rectangle cleared, in pixels; clipped to the canvas.
    std::uint64_t x = 0, y = 0, width = 0, height = 0;
};

class AnimationCanvas {
public:
    // Draws frame index onto the canvas; false when the frame did not decode completely. What it
    // throws passes out of compose.
    using Draw = std::function<bool(std::size_t index, std::vector<std::uint8_t>& canvas)>;

    // layout: what every composed frame is (size, samples, colour space), without data.
    explicit AnimationCanvas(Image layout) : layout_(std::move(layout)) {}
    const Image& layout() const { return layout_; }

    // The canvas after frame index, complete when it and every frame before it decoded. None when
    // the canvas, its copy for restoring and the frame handed out would pass the byte limit.
    std::optional<DecodedFrame> compose(std::size_t index, std::uint64_t byteLimit, const Draw& draw,
                                        const std::function<FrameDisposal(std::size_t)>& disposalOf);
    // compose into plain bytes of the caller's: whether the canvas is complete, none as above.
    std::optional<bool> composeInto(std::size_t index, std::uint64_t byteLimit, const Draw& draw,
                                    const std::function<FrameDisposal(std::size_t)>& disposalOf,
                                    std::vector<std::uint8_t>& frame);

private:
    // Draws up to frame index and hands the canvas after it to handOut; false when over the limit.
    template <class HandOut>
    bool advance(std::size_t index, std::uint64_t byteLimit, const Draw& draw,
                 const std::function<FrameDisposal(std::size_t)>& disposalOf, HandOut handOut);
    void clear(const FrameDisposal& rectangle);

    Image layout_;
    std::vector<std::uint8_t> canvas_;
    std::vector<std::uint8_t> previous_;
    std::size_t next_ = 0;
    bool damaged_ = false;
};

// An APNG frame control (fcTL) as stored.
struct APNGFrameControl {
    std::uint32_t width = 0, height = 0, x = 0, y = 0;
    std::uint16_t delayNumerator = 0, delayDenominator = 0;
    std::uint8_t dispose = 0;  // 0 none, 1 background, 2 previous
    std::uint8_t blend = 0;    // 0 source, 1 over
};

// The disposal of an APNG frame: "previous" on the first frame means the background.
FrameDisposal apngDisposal(const APNGFrameControl& control, std::size_t index);

// Draws an APNG frame onto a canvas of the layout (8- or 16-bit samples, 2 or 4 channels, alpha
// last): source replaces the rectangle, alpha included; over composites by the frame's alpha. The
// frame's pixels have the control's size and the canvas's sample layout, rows without padding; the
// control lies inside the canvas.
void blendAPNGFrame(std::vector<std::uint8_t>& canvas, const Image& layout,
                    std::span<const std::uint8_t> frame, const APNGFrameControl& control);

}  // namespace platform::image
