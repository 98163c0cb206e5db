#include "fuzz/image_fuzzing.h"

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
        imageBudget().estimate(source, output);
        return true;
    } catch (const zorvane::ImageMemoryBudget::Failure&) {
        return false;
    }
}

}  // namespace

const zorvane::ImageMemoryBudget::Permits& imageBudget() {
    static const zorvane::ImageMemoryBudget::Permits permits(fuzzMemory);
    return permits;
}

std::uint64_t imageByteLimit() {
    return static_cast<std::uint64_t>(imageBudget().singleImageLimit());
}

bool admitted(std::span<const std::uint8_t> bytes, std::optional<zorvane::ImageMemoryBudget::Kind> output) {
    const auto source = sourceOf(bytes);
    return !source || fits(*source, output);
}

void readImageSource(std::span<const std::uint8_t> bytes) {
    const auto source = sourceOf(bytes);
    if (!source || !fits(*source, std::nullopt)) return;
    (void)source->type();
    const std::size_t count = source->count();
    for (std::size_t index = 0; index <= count; ++index) {
        const auto properties = source->properties(index);
        if (properties) {
            for (const auto& kind : properties->auxiliaryDataTypes) (void)source->auxiliaryDataInfo(index, kind);
        }
        (void)source->auxiliaryDataInfo(index, platform::image::auxiliary::depth);
        const auto frame = source->decodeFrame(index);
        if (!frame) continue;
        (void)platform::image::renderRGBA8(frame->image, platform::image::ColorSpace::sRGB(),
                                           platform::image::RGBAAlpha::premultipliedLast);
    }
}

}  // namespace fuzzing
