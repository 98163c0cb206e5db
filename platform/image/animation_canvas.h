#pragma once

// The canvas an animation's frames are drawn on, for the GIF and APNG readers: frames are
// composed in order, each handed out as the whole canvas after it was drawn, then disposed as the
// format says. The canvas after the last frame handed out is kept, so frames asked for in order
// cost one draw each. Internal to the image layer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/image/image_source.h"

namespace platform::image::detail {

enum class Disposal : std::uint8_t { keep, clear, restorePrevious };

struct FrameDisposal {
    Disposal disposal = Disposal::keep;
    // The rectangle cleared, in pixels; clipped to the canvas.
    std::uint64_t x = 0, y = 0, width = 0, height = 0;
};

class AnimationCanvas {
public:
    // Draws frame index onto the canvas; false when the frame did not decode completely.
    using Draw = std::function<bool(std::size_t index, std::vector<std::uint8_t>& canvas)>;

    // layout: what every composed frame is (size, samples, colour space), without data.
    explicit AnimationCanvas(Image layout) : layout_(std::move(layout)) {}
    const Image& layout() const { return layout_; }

    // The canvas after frame index, complete when it and every frame before it decoded. None when
    // the canvas, its copy for restoring and the frame handed out would pass the byte limit.
    std::optional<DecodedFrame> compose(std::size_t index, std::uint64_t byteLimit, const Draw& draw,
                                        const std::function<FrameDisposal(std::size_t)>& disposalOf);

private:
    void clear(const FrameDisposal& rectangle);

    Image layout_;
    std::vector<std::uint8_t> canvas_;
    std::vector<std::uint8_t> previous_;
    std::size_t next_ = 0;
    bool damaged_ = false;
};

}  // namespace platform::image::detail
