/*
 * Composes animation frames on a canvas kept between calls, so frame N is made by drawing frames
 * in order and applying each one's disposal. advance does the work for compose and composeInto,
 * which differ only in where the copy of the requested frame goes. blendAPNGFrame picks a
 * blendFrame instance for two- or four-component pixels of 8 or 16 bits and applies APNG source or
 * over blending.
 */
#include "platform/image/animation_canvas.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::image {
namespace {

template <class T, int C>
void blendFrame(std::vector<std::uint8_t>& canvasBytes, std::uint64_t canvasWidth,
                std::span<const std::uint8_t> frame, const APNGFrameControl& c) {
    // All sums are 64-bit: for 16-bit samples, a*top*from[k] nears 2^48.
    constexpr std::uint64_t top = std::numeric_limits<T>::max();
    auto* canvas = reinterpret_cast<T*>(canvasBytes.data());
    const auto* source = reinterpret_cast<const T*>(frame.data());
    for (std::uint32_t row = 0; row < c.height; ++row) {
        const T* from = source + std::size_t{row} * c.width * C;
        T* to = canvas + ((std::size_t{c.y} + row) * canvasWidth + c.x) * C;
        if (c.blend == 0) {
            std::memcpy(to, from, std::size_t{c.width} * C * sizeof(T));
            continue;
        }
        for (std::uint32_t column = 0; column < c.width; ++column, from += C, to += C) {
            const std::uint64_t a = from[C - 1];
            // Opaque source pixels are copied; fully transparent ones leave the canvas pixel
            // untouched.
            if (a == top) {
                std::memcpy(to, from, C * sizeof(T));
            } else if (a != 0) {
                // Integer over-compositing, 8-bit example: a=128 on canvas alpha 255 gives
                // o=255*127=32385 and t=128*255+32385=65025. The new alpha is (65025+127)/255=255,
                // and each channel is (32512+32640*src+32385*dst)/65025.
                const std::uint64_t o = to[C - 1] * (top - a);
                const std::uint64_t t = a * top + o;
                for (int k = 0; k < C - 1; ++k)
                    to[k] = static_cast<T>((t / 2 + a * top * from[k] + o * to[k]) / t);
                to[C - 1] = static_cast<T>((t + top / 2) / top);
            }
        }
    }
}

}  // namespace

FrameDisposal apngDisposal(const APNGFrameControl& c, std::size_t index) {
    // Dispose 1 clears; dispose 2 restores the canvas from before the frame, except on frame 0,
    // where it clears; any other value keeps.
    const Disposal disposal = c.dispose == 1 || (c.dispose == 2 && index == 0) ? Disposal::clear
                              : c.dispose == 2                                 ? Disposal::restorePrevious
                                                                               : Disposal::keep;
    return FrameDisposal{disposal, c.x, c.y, c.width, c.height};
}

void blendAPNGFrame(std::vector<std::uint8_t>& canvas, const Image& layout,
                    std::span<const std::uint8_t> frame, const APNGFrameControl& control) {
    const auto width = static_cast<std::uint64_t>(layout.width);
    const bool wide = layout.bitsPerComponent == 16;
    if (layout.componentsPerPixel == 2) {
        wide ? blendFrame<std::uint16_t, 2>(canvas, width, frame, control)
             : blendFrame<std::uint8_t, 2>(canvas, width, frame, control);
    } else {
        wide ? blendFrame<std::uint16_t, 4>(canvas, width, frame, control)
             : blendFrame<std::uint8_t, 4>(canvas, width, frame, control);
    }
}

template <class HandOut>
bool AnimationCanvas::advance(std::size_t index, std::uint64_t byteLimit, const Draw& draw,
                              const std::function<FrameDisposal(std::size_t)>& disposalOf, HandOut handOut) {
    const std::uint64_t canvasBytes =
        std::uint64_t{layout_.bytesPerRow} * static_cast<std::uint64_t>(layout_.height);
    // canvas_, previous_ and the handed-out copy can each hold a full canvas, and this keeps all
    // three within byteLimit; an empty canvas is refused.
    if (canvasBytes == 0 || canvasBytes > byteLimit / 3) return false;
    // Going back, or a first call, redraws from frame 0 on a zeroed canvas; otherwise it continues
    // from next_, so asking for 5 after 3 draws only 4 and 5.
    if (index < next_ || canvas_.empty()) {
        canvas_.assign(static_cast<std::size_t>(canvasBytes), 0);
        next_ = 0;
        damaged_ = false;
    }
    for (; next_ <= index; ++next_) {
        const FrameDisposal disposal = disposalOf(next_);
        // The snapshot precedes drawing, so a restore returns to the canvas as it was before this
        // frame.
        if (disposal.disposal == Disposal::restorePrevious) previous_ = canvas_;
        // One failed draw marks every later frame incomplete until the canvas is reset.
        if (!draw(next_, canvas_)) damaged_ = true;
        // The frame is handed out before its own disposal, which shapes only the frames after it.
        if (next_ == index) handOut(canvas_);
        if (disposal.disposal == Disposal::clear) {
            clear(disposal);
        } else if (disposal.disposal == Disposal::restorePrevious) {
            canvas_.swap(previous_);
            previous_.clear();
        }
    }
    return true;
}

std::optional<DecodedFrame> AnimationCanvas::compose(
    std::size_t index, std::uint64_t byteLimit, const Draw& draw,
    const std::function<FrameDisposal(std::size_t)>& disposalOf) {
    std::optional<DecodedFrame> result;
    const auto handOut = [&](const std::vector<std::uint8_t>& canvas) {
        DecodedFrame frame;
        frame.image = layout_;
        assignBytes(frame.image.data, canvas.data(), canvas.data() + canvas.size());
        frame.complete = !damaged_;
        result = std::move(frame);
    };
    if (!advance(index, byteLimit, draw, disposalOf, handOut)) return std::nullopt;
    return result;
}

std::optional<bool> AnimationCanvas::composeInto(std::size_t index, std::uint64_t byteLimit, const Draw& draw,
                                                 const std::function<FrameDisposal(std::size_t)>& disposalOf,
                                                 std::vector<std::uint8_t>& frame) {
    bool complete = false;
    const auto handOut = [&](const std::vector<std::uint8_t>& canvas) {
        frame.assign(canvas.begin(), canvas.end());
        complete = !damaged_;
    };
    if (!advance(index, byteLimit, draw, disposalOf, handOut)) return std::nullopt;
    return complete;
}

void AnimationCanvas::clear(const FrameDisposal& r) {
    const auto canvasWidth = static_cast<std::uint64_t>(layout_.width);
    const auto canvasHeight = static_cast<std::uint64_t>(layout_.height);
    // A region starting off the canvas clears nothing; one running past an edge is cut at it.
    if (r.x >= canvasWidth || r.y >= canvasHeight) return;
    // For example, 800-byte rows on a 100-pixel-wide canvas give 8 bytes per pixel.
    const std::uint64_t pixelBytes = layout_.bytesPerRow / canvasWidth;
    const std::uint64_t width = std::min(r.width, canvasWidth - r.x);
    const std::uint64_t height = std::min(r.height, canvasHeight - r.y);
    for (std::uint64_t row = 0; row < height; ++row) {
        std::memset(canvas_.data() + (r.y + row) * layout_.bytesPerRow + r.x * pixelBytes, 0,
                    static_cast<std::size_t>(width * pixelBytes));
    }
}

}  // namespace platform::image
