/*
 * Proves a file is an image that decodes in full and returns the first frame's size. The source is
 * opened under the process-wide memory budget. The budget's estimate is checked before any frame
 * is decoded. Then every frame is decoded in turn with a cancellation check before each, so damage
 * in a later frame also fails.
 */
#include "engine/images/core/image_size_reader.h"

#include "engine/images/core/image_memory_budget.h"
#include "platform/image/image_source.h"

namespace zorvane {

PixelSize ImageIOInspector::inspect(const std::filesystem::path& url) const {
    ImageMemoryBudget::Permits& budget = ImageMemoryBudget::permits();
    const auto source = platform::image::ImageSource::createWithFile(
        url, {.byteLimit = static_cast<std::uint64_t>(budget.singleImageLimit())});
    if (!source || source->count() == 0) throw Failure(Failure::notAnImage);
    // An image the budget would refuse is never decoded.
    budget.estimate(*source, std::nullopt);
    PixelSize size;
    // All frames are decoded, though only frame 0's size is kept, so a file cut inside a later
    // frame fails too.
    for (std::size_t i = 0; i < source->count(); ++i) {
        platform::checkCancellation();
        const auto frame = source->frame(i);
        if (!frame || !frame->complete) throw Failure(Failure::doesNotDecode);
        if (i == 0) size = {frame->image.width, frame->image.height};
    }
    return size;
}

}  // namespace zorvane
