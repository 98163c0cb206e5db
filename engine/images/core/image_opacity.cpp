/*
 * Decides whether a decoded image is fully opaque by reading the alpha sample of every pixel, band
 * by band, with a cancellation check before each band. drawable rejects empty images and widths
 * whose row size at 16 bytes per pixel would overflow. isOpaque then checks that the sample depth
 * is 8 or 16 bits and that rows and data are long enough for the stated width and height before
 * any pixel is read. bandHeight sizes the bands from the width alone.
 */
#include "engine/images/core/image_opacity.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// Bytes per pixel assumed when sizing bands and bounding the width.
constexpr std::int64_t kFloatPixelBytes = 16;

// Takes the last sample of each pixel as its alpha and compares it with the largest value the
// sample type holds: 255 or 65,535.
template <class Sample>
bool bandIsOpaque(const platform::image::Image& image, std::int64_t firstRow, std::int64_t rows) {
    constexpr Sample opaque = std::numeric_limits<Sample>::max();
    const auto components = static_cast<std::size_t>(image.componentsPerPixel);
    for (std::int64_t y = firstRow; y < firstRow + rows; ++y) {
        const std::uint8_t* row = image.data.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
        for (std::int64_t x = 0; x < image.width; ++x) {
            Sample alpha;
            // Offset of pixel x's last sample: for 8-bit RGBA and x = 2, (2 × 4 + 3) × 1 = byte
            // 11. memcpy reads 16-bit samples that may not be aligned.
            std::memcpy(&alpha,
                        row + (static_cast<std::size_t>(x) * components + components - 1) * sizeof(Sample),
                        sizeof(Sample));
            if (alpha != opaque) return false;
        }
    }
    return true;
}

}  // namespace

std::int64_t ImageOpacity::bandHeight(std::int64_t width) {
    // Width 1 gives 262,144, clamped to 128; width 32,768 gives 4,194,304 / 524,288 = 8; width
    // 262,144 or more gives 1. Callers must pass a width of at least 1, which drawable checks.
    return std::clamp<std::int64_t>(4'194'304 / (width * kFloatPixelBytes), 1, 128);
}

bool ImageOpacity::drawable(const platform::image::Image& image) {
    // Bounding the width by max / 16 keeps width × 16 in bandHeight from overflowing.
    return image.width >= 1 && image.height >= 1 &&
           image.width <= std::numeric_limits<std::int64_t>::max() / kFloatPixelBytes;
}

bool ImageOpacity::isOpaque(const platform::image::Image& image) {
    if (!drawable(image)) return false;
    const bool sixteen = image.bitsPerComponent == 16;
    const bool layoutKnown = (image.bitsPerComponent == 8 || sixteen) && image.componentsPerPixel >= 1;
    const std::uint64_t sampleBytes = sixteen ? 2 : 1;
    // Division instead of multiplication avoids overflow: 5 RGBA pixels of 8 bits in a 20-byte row
    // give 20 / 4 = 5 ≥ 5. bytesPerRow > 0 is checked first, so the divisions here and below are
    // safe.
    const bool rowsFit =
        layoutKnown && image.bytesPerRow > 0 &&
        static_cast<std::uint64_t>(image.width) <=
            image.bytesPerRow / (sampleBytes * static_cast<std::uint64_t>(image.componentsPerPixel));
    const bool dataFits =
        rowsFit && image.data.size() / image.bytesPerRow >= static_cast<std::uint64_t>(image.height);
    const std::int64_t band = bandHeight(image.width);
    // The loop runs even for an image without alpha so that cancellation is still checked once per
    // band; such an image is opaque however its layout looks.
    for (std::int64_t first = 0; first < image.height; first += band) {
        platform::checkCancellation();
        if (!image.hasAlphaChannel()) continue;
        if (!dataFits) return false;
        // The last band may be shorter, e.g. 300 rows in bands of 128 end with 44.
        const std::int64_t rows = std::min(band, image.height - first);
        if (!(sixteen ? bandIsOpaque<std::uint16_t>(image, first, rows)
                      : bandIsOpaque<std::uint8_t>(image, first, rows)))
            return false;
    }
    return true;
}

}  // namespace zorvane
