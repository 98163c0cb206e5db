#include "engine/documents/media/office_media.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/video/formats/video_format.h"
#include "engine/video/video_validation.h"
#include "engine/vocabulary/image_format.h"
#include "platform/fs/private_folder.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::span<const std::uint8_t>;
using platform::image::FrameProperties;
using platform::image::ImageSource;

constexpr std::int64_t kFloatPixelBytes = 16;
// Kinds are told from at most this many leading bytes.
constexpr std::size_t kHeadLength = 1024;

template <class Sample>
bool bandIsOpaque(const platform::image::Image& image, std::int64_t firstRow, std::int64_t rows) {
    constexpr Sample opaque = std::numeric_limits<Sample>::max();
    const auto components = static_cast<std::size_t>(image.componentsPerPixel);
    for (std::int64_t y = firstRow; y < firstRow + rows; ++y) {
        const std::uint8_t* row = image.data.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
        for (std::int64_t x = 0; x < image.width; ++x) {
            Sample alpha;
            std::memcpy(&alpha,
                        row + (static_cast<std::size_t>(x) * components + components - 1) * sizeof(Sample),
                        sizeof(Sample));
            if (alpha != opaque) return false;
        }
    }
    return true;
}

[[noreturn]] void refuse() {
    throw OfficeMedia::Failure::invalidMedia();
}

Bytes head(Bytes bytes) {
    return bytes.first(std::min(bytes.size(), kHeadLength));
}

std::unique_ptr<ImageSource> openImage(Bytes bytes) {
    ImageSource::Options options;
    options.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
    auto source = ImageSource::createWithData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), options);
    if (!source) refuse();
    return source;
}

bool sameColour(const FrameProperties& a, const FrameProperties& b) {
    if (a.colorSpace.model() != b.colorSpace.model()) return false;
    const auto* first = a.colorSpace.iccData();
    const auto* second = b.colorSpace.iccData();
    return (first == nullptr && second == nullptr) ||
           (first != nullptr && second != nullptr && *first == *second);
}

// A frame that cannot carry transparency is opaque without decoding it.
bool frameIsOpaque(ImageSource& source, const FrameProperties& properties, std::size_t index) {
    if (!properties.hasAlpha) return true;
    try {
        return ImageMemoryBudget::withFramePermit(source, index, [&] {
            const auto frame = source.decodeFrame(index);
            if (!frame || !frame->complete) refuse();
            return OfficeMedia::isOpaque(frame->image);
        });
    } catch (const ImageMemoryBudget::Failure&) {
        refuse();
    }
}

void compareImages(Bytes original, Bytes candidate) {
    const auto before = openImage(original);
    const auto after = openImage(candidate);
    const std::size_t count = before->count();
    if (count < 1 || after->count() != count) refuse();
    if (!auxiliaryImageDataMatches(*before, *after)) refuse();
    for (std::size_t index = 0; index < count; ++index) {
        platform::checkCancellation();
        const auto a = before->properties(index);
        const auto b = after->properties(index);
        if (!a || !b || a->pixelWidth != b->pixelWidth || a->pixelHeight != b->pixelHeight) refuse();
        if (!sameColour(*a, *b) || a->orientation.value_or(1) != b->orientation.value_or(1)) refuse();
        if (frameIsOpaque(*before, *a, index) != frameIsOpaque(*after, *b, index)) refuse();
    }
}

void compareVideos(Bytes original, Bytes candidate) {
    const auto container = VideoFormat::detect(head(original));
    if (!container || VideoFormat::detect(head(candidate)) != container) refuse();
    const auto folder = platform::fs::PrivateFolder::temporary("brimvaler-media-");
    const std::string extension(container->rawValue());
    const auto before = folder.createFile("before." + extension, original);
    const auto after = folder.createFile("after." + extension, candidate);
    const auto described = VideoInspector::inspect(before);
    if (described.changeExplanation(VideoInspector::inspect(after))) refuse();
}

}  // namespace

void OfficeMedia::compareMedia(Bytes original, Bytes candidate) {
    if (const auto format = ImageFormat::detect(head(original))) {
        if (ImageFormat::detect(head(candidate)) != format) refuse();
        compareImages(original, candidate);
        return;
    }
    compareVideos(original, candidate);
}

std::int64_t OfficeMedia::opacityBandHeight(std::int64_t width) {
    return std::clamp<std::int64_t>(4'194'304 / (width * kFloatPixelBytes), 1, 128);
}

bool OfficeMedia::isOpaque(const platform::image::Image& image) {
    if (image.width < 1 || image.height < 1 ||
        image.width > std::numeric_limits<std::int64_t>::max() / kFloatPixelBytes) {
        throw Failure::invalidMedia();
    }
    const bool sixteen = image.bitsPerComponent == 16;
    const bool layoutKnown = (image.bitsPerComponent == 8 || sixteen) && image.componentsPerPixel >= 1;
    const std::uint64_t sampleBytes = sixteen ? 2 : 1;
    const bool rowsFit =
        layoutKnown &&
        static_cast<std::uint64_t>(image.width) <=
            image.bytesPerRow / (sampleBytes * static_cast<std::uint64_t>(image.componentsPerPixel));
    const bool dataFits =
        rowsFit && image.data.size() / image.bytesPerRow >= static_cast<std::uint64_t>(image.height);
    const std::int64_t band = opacityBandHeight(image.width);
    for (std::int64_t first = 0; first < image.height; first += band) {
        platform::checkCancellation();
        if (!image.hasAlphaChannel()) continue;
        if (!dataFits) return false;
        const std::int64_t rows = std::min(band, image.height - first);
        if (!(sixteen ? bandIsOpaque<std::uint16_t>(image, first, rows)
                      : bandIsOpaque<std::uint8_t>(image, first, rows)))
            return false;
    }
    return true;
}

}  // namespace zorvane
