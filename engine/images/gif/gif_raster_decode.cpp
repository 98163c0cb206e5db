// Decoding a GIF file through the image layer: frames composed by the layer, delays from its frame
// properties, the loop count from the engine's own block walk.

#include <cmath>

#include "engine/formats/images/gif_error.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/gif/gif_raster.h"
#include "platform/fs/bounded_read.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using platform::image::ImageSource;

bool withinLimit(std::int64_t width, std::int64_t height, std::size_t frames) {
    const double bytes =
        static_cast<double>(width) * static_cast<double>(height) * 4 * static_cast<double>(frames);
    return ImageMemoryBudget::cost(ImageMemoryBudget::Kind::gif, bytes) <=
           ImageMemoryBudget::singleImageLimit();
}

int delayCentiseconds(const std::optional<platform::image::FrameProperties>& properties) {
    double seconds = 0.1;
    if (properties && properties->gif) {
        if (properties->gif->unclampedDelayTime) {
            seconds = *properties->gif->unclampedDelayTime;
        } else if (properties->gif->delayTime) {
            seconds = *properties->gif->delayTime;
        }
    }
    const double centiseconds = std::round(seconds * 100);  // halves away from zero
    return centiseconds > 0 ? static_cast<int>(std::min(centiseconds, 2'147'483'647.0)) : 0;
}

}  // namespace

GIFRaster GIFRaster::decode(const std::filesystem::path& url) {
    ImageSource::Options options;
    options.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
    const auto source = ImageSource::createWithFile(url, options);
    if (!source || source->type() != platform::image::types::gif || source->count() < 1)
        throw GIFError::malformed();
    const auto first = source->properties(0);
    if (!first || first->pixelWidth <= 0 || first->pixelHeight <= 0) throw GIFError::unsupported();
    const std::size_t count = source->count();
    if (!withinLimit(first->pixelWidth, first->pixelHeight, count)) throw GIFError::unsupported();

    GIFRaster raster;
    raster.colorProfile = first->colorSpace.iccData() != nullptr;
    // A file larger than any image the budget admits is read no further than that: its block walk
    // then fails.
    raster.loopCount =
        readLoopCount(platform::fs::readFileUpTo(url, static_cast<std::size_t>(options.byteLimit)));

    raster.frames.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        platform::checkCancellation();
        auto decoded = source->decodeFrame(index);
        // A frame whose data do not decode whole is refused rather than carried over damaged.
        if (!decoded || !decoded->complete) throw GIFError::malformed();
        const auto& image = decoded->image;
        if (image.width <= 0 || image.height <= 0 || !withinLimit(image.width, image.height, count)) {
            throw GIFError::unsupported();
        }
        if (index > 0 && (image.width != raster.width || image.height != raster.height))
            throw GIFError::unsupported();
        auto pixels = platform::image::renderRGBA8(image, platform::image::ColorSpace::sRGB(),
                                                   platform::image::RGBAAlpha::premultipliedLast);
        if (!pixels) throw GIFError::malformed();
        for (std::size_t i = 0; i < pixels->size(); i += 4) {
            if ((*pixels)[i + 3] == 0) (*pixels)[i] = (*pixels)[i + 1] = (*pixels)[i + 2] = 0;
        }
        if (index == 0) {
            raster.width = static_cast<int>(image.width);
            raster.height = static_cast<int>(image.height);
        }
        raster.frames.push_back(
            {raster.width, raster.height, std::move(*pixels), delayCentiseconds(source->properties(index))});
    }
    return raster;
}

}  // namespace zorvane
