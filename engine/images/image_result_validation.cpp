#include "engine/images/image_result_validation.h"

#include <algorithm>
#include <memory>

#include "engine/formats/documents/office_failure.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/core/image_opacity.h"
#include "engine/images/gif/gif_frame_comparison.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/bounded_read.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using platform::image::Image;
using platform::image::ImageSource;

std::uint64_t byteLimit() {
    return static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
}

std::unique_ptr<ImageSource> open(const Path& path) {
    ImageSource::Options options;
    options.byteLimit = byteLimit();
    return ImageSource::createWithFile(path, options);
}

// The file's chunks; a file past the memory limit is read no further than it, and then fails.
std::vector<PNGChunk> chunksOf(const Path& path) {
    return PNGChunk::parse(platform::fs::readFileUpTo(path, static_cast<std::size_t>(byteLimit())));
}

int orientationOf(const ImageSource& source) {
    const auto properties = source.properties(0);
    return properties && properties->orientation ? *properties->orientation : 1;
}

int depthOf(const ImageSource& source) {
    const auto properties = source.properties(0);
    return properties ? properties->depth : 8;
}

bool sameColour(const Image& original, const Image& result) {
    if (original.colorSpace.model() != result.colorSpace.model()) return false;
    const auto* a = original.colorSpace.iccData();
    const auto* b = result.colorSpace.iccData();
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
}

bool opaque(const Image& image) {
    return !image.hasAlphaChannel() || ImageOpacity::isOpaque(image);
}

// Delays as fractions of a second; a denominator of 0 means 100.
bool sameDelay(const APNGAnimation::Frame& a, const APNGAnimation::Frame& b) {
    const std::uint64_t denominatorA = a.delayDenominator == 0 ? 100 : a.delayDenominator;
    const std::uint64_t denominatorB = b.delayDenominator == 0 ? 100 : b.delayDenominator;
    return a.delayNumerator * denominatorB == b.delayNumerator * denominatorA;
}

void compareAPNG(const Path& url, const Path& candidate) {
    const auto original = chunksOf(url);
    const auto result = chunksOf(candidate);
    const bool animated = APNGDecoder::isAnimated(original);
    if (animated != APNGDecoder::isAnimated(result)) throw CompressionError::resultAnimationChanged(url);
    if (!animated) return;
    const auto before = APNGDecoder::decode(original, true);
    const auto after = APNGDecoder::decode(result, true);
    if (before.plays != after.plays || before.frames.size() != after.frames.size() ||
        before.hiddenDefault.has_value() != after.hiddenDefault.has_value()) {
        throw CompressionError::resultAnimationChanged(url);
    }
    for (std::size_t i = 0; i < before.frames.size(); ++i) {
        if (!sameDelay(before.frames[i], after.frames[i]))
            throw CompressionError::resultAnimationChanged(url);
    }
}

void compareGIF(const Path& url, const Path& candidate, CompressionLevel level) {
    const auto original = GIFRaster::decode(url);
    const auto result = GIFRaster::decode(candidate);
    // A still GIF is written without a loop extension; only an animation must keep its count.
    if ((mergedGIFFrames(original).size() > 1 || mergedGIFFrames(result).size() > 1) &&
        original.loopCount != result.loopCount) {
        throw CompressionError::resultAnimationChanged(url);
    }
    if (!sameGIFAnimation(original, result, level == CompressionLevel::light)) {
        throw CompressionError::resultAnimationChanged(url);
    }
}

}  // namespace

bool heifStatesStoredSize(const platform::image::FrameProperties& properties, std::int64_t width,
                          std::int64_t height) {
    if (!properties.heif || width <= 0 || height <= 0) return false;
    const auto& heif = *properties.heif;
    const std::pair<std::uint64_t, std::uint64_t> size{static_cast<std::uint64_t>(width),
                                                       static_cast<std::uint64_t>(height)};
    return heif.storedSize == size && heif.storedSizeFirst && heif.codedSize == size &&
           heif.descriptionsFirst;
}

void validateImageResult(const Path& url, const Path& candidate, ImageFormat expected,
                         CompressionLevel level) {
    const auto original = open(url);
    const auto result = open(candidate);
    if (!original || !result) throw CompressionError::resultUnreadable(url);
    if (orientationOf(*original) != orientationOf(*result)) throw CompressionError::resultUnreadable(url);
    if (!auxiliaryImageDataMatches(*original, *result)) throw CompressionError::resultUnreadable(url);
    if (expected == ImageFormat::heic) {
        // The original's size as stored is what our reader reports for it, whatever order its own
        // properties stand in.
        const auto before = original->properties(0);
        const auto after = result->properties(0);
        if (original->count() != result->count() || depthOf(*result) < depthOf(*original) || !before ||
            !after || !heifStatesStoredSize(*after, before->pixelWidth, before->pixelHeight)) {
            throw CompressionError::resultUnreadable(url);
        }
    }

    const auto before = original->frame(0);
    const auto after = result->frame(0);
    if (!before || !after) throw CompressionError::resultUnreadable(url);
    if (!sameColour(before->image, after->image)) throw CompressionError::resultUnreadable(url);
    if (opaque(before->image) != opaque(after->image)) {
        throw OfficeFailure::invalidMedia();
    }

    switch (expected) {
        case ImageFormat::png:
            compareAPNG(url, candidate);
            break;
        case ImageFormat::gif:
            compareGIF(url, candidate, level);
            break;
        default:
            if (original->count() != result->count()) throw CompressionError::resultAnimationChanged(url);
            break;
    }
}

}  // namespace zorvane
