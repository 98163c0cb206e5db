#include "platform/image/animation_canvas.h"

#include <algorithm>
#include <cstring>

namespace platform::image::detail {

std::optional<DecodedFrame> AnimationCanvas::compose(
    std::size_t index, std::uint64_t byteLimit, const Draw& draw,
    const std::function<FrameDisposal(std::size_t)>& disposalOf) {
    const std::uint64_t canvasBytes =
        std::uint64_t{layout_.bytesPerRow} * static_cast<std::uint64_t>(layout_.height);
    if (canvasBytes == 0 || canvasBytes > byteLimit / 3) return std::nullopt;
    if (index < next_ || canvas_.empty()) {
        canvas_.assign(static_cast<std::size_t>(canvasBytes), 0);
        next_ = 0;
        damaged_ = false;
    }
    std::optional<DecodedFrame> result;
    for (; next_ <= index; ++next_) {
        const FrameDisposal disposal = disposalOf(next_);
        if (disposal.disposal == Disposal::restorePrevious) previous_ = canvas_;
        if (!draw(next_, canvas_)) damaged_ = true;
        if (next_ == index) {
            DecodedFrame frame;
            frame.image = layout_;
            frame.image.data = canvas_;
            frame.complete = !damaged_;
            result = std::move(frame);
        }
        if (disposal.disposal == Disposal::clear) {
            clear(disposal);
        } else if (disposal.disposal == Disposal::restorePrevious) {
            canvas_.swap(previous_);
            previous_.clear();
        }
    }
    return result;
}

void AnimationCanvas::clear(const FrameDisposal& r) {
    const auto canvasWidth = static_cast<std::uint64_t>(layout_.width);
    const auto canvasHeight = static_cast<std::uint64_t>(layout_.height);
    if (r.x >= canvasWidth || r.y >= canvasHeight) return;
    const std::uint64_t pixelBytes = layout_.bytesPerRow / canvasWidth;
    const std::uint64_t width = std::min(r.width, canvasWidth - r.x);
    const std::uint64_t height = std::min(r.height, canvasHeight - r.y);
    for (std::uint64_t row = 0; row < height; ++row) {
        std::memset(canvas_.data() + (r.y + row) * layout_.bytesPerRow + r.x * pixelBytes, 0,
                    static_cast<std::size_t>(width * pixelBytes));
    }
}

}  // namespace platform::image::detail
