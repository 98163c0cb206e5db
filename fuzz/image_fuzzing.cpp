/*
 * Decides whether an input is worth image work, then reads it the way the engine would. Every
 * check uses one shared budget, built once for fuzzMemory on first use. admitted and
 * readImageSource each open a fresh source over a copy of the bytes, capped at that budget's
 * single-image limit, and ask the budget's estimate before any decoding.
 */
#include "fuzz/image_fuzzing.h"

#include <algorithm>
#include <vector>

#include "platform/image/image_properties.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"

namespace fuzzing {

namespace {

using platform::image::ImageSource;

std::unique_ptr<ImageSource> sourceOf(std::span<const std::uint8_t> bytes) {
    return ImageSource::createWithData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                       {.byteLimit = imageByteLimit()});
}

bool fits(const ImageSource& source, std::optional<zorvane::ImageMemoryBudget::Kind> output) {
    try {
        // estimate signals a refusal only by throwing Failure; its result is not needed.
        imageBudget().estimate(source, output);
        return true;
    } catch (const zorvane::ImageMemoryBudget::Failure&) {
        return false;
    }
}

// A frame's canvas pixels; none when its properties cannot be read.
std::uint64_t pixelsOf(const std::optional<platform::image::FrameProperties>& properties) {
    // Missing properties or a side of zero or less count as no pixels, so such a frame adds
    // nothing to the work sum.
    if (!properties || properties->pixelWidth <= 0 || properties->pixelHeight <= 0) return 0;
    // Both sides are widened before multiplying, so the product cannot wrap as a narrower product
    // could.
    return static_cast<std::uint64_t>(properties->pixelWidth) *
           static_cast<std::uint64_t>(properties->pixelHeight);
}

}  // namespace

const zorvane::ImageMemoryBudget::Permits& imageBudget() {
    // Function-local static: built on the first call and shared by every later one.
    static const zorvane::ImageMemoryBudget::Permits permits(fuzzMemory);
    return permits;
}

std::uint64_t imageByteLimit() {
    return static_cast<std::uint64_t>(imageBudget().singleImageLimit());
}

bool admitted(std::span<const std::uint8_t> bytes, std::optional<zorvane::ImageMemoryBudget::Kind> output) {
    const auto source = sourceOf(bytes);
    // An unreadable source is let through, so the decoders still meet the input.
    if (!source) return true;
    if (!fits(*source, output)) return false;
    // The engine's decoders draw every frame onto a canvas of the first frame's size.
    const std::uint64_t frames = std::max<std::size_t>(source->count(), 1);
    const std::uint64_t pixels = pixelsOf(source->properties(0));
    // Dividing instead of multiplying avoids overflow. For example, a 1024×1024 first frame is
    // 1048576 pixels, so 2097152 / 1048576 = 2 frames pass, and a third frame is refused.
    return pixels == 0 || frames <= pixelWorkLimit / pixels;
}

void readImageSource(std::span<const std::uint8_t> bytes) {
    const auto source = sourceOf(bytes);
    if (!source || !fits(*source, std::nullopt)) return;
    (void)source->type();
    const std::size_t count = source->count();
    std::uint64_t work = 0;
    // index reaches count, one past the last frame, so the source is also asked about an index it
    // does not hold.
    for (std::size_t index = 0; index <= count; ++index) {
        const auto properties = source->properties(index);
        if (properties) {
            for (const auto& kind : properties->auxiliaryDataTypes)
                (void)source->auxiliaryDataInfo(index, kind);
        }
        (void)source->auxiliaryDataInfo(index, platform::image::auxiliary::depth);
        // A frame's pixels are added before it is decoded, so the frame that pushes the sum over
        // pixelWorkLimit is never decoded.
        work += pixelsOf(properties);
        if (work > pixelWorkLimit) break;
        const auto frame = source->decodeFrame(index);
        // The engine draws only frames that decoded whole; it refuses the others first.
        if (!frame || !frame->complete) continue;
        (void)platform::image::renderRGBA8(frame->image, platform::image::ColorSpace::sRGB(),
                                           platform::image::RGBAAlpha::premultipliedLast);
    }
}

}  // namespace fuzzing
