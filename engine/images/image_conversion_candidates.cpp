/*
 * Decides conversion targets for PNG and TIFF files and builds a pixel-identical PNG from a TIFF.
 * The photo test renders a picture to 8-bit sRGB RGBA and counts its distinct colours in a bitset
 * of all 2^24 RGB values. isPhotoPNG and tiffConversionTarget check file structure first, then
 * decode through ImageSource and leave the final call to looksLikePhoto. The lossless path writes
 * a bridge PNG with the platform encoder, checks it with pixelsIdentical, and re-encodes it with
 * PNGEncoder plus the metadata chunks the policy keeps; a stripe sample may refuse before the
 * whole encode. Long loops poll checkCancellation.
 */
#include "engine/images/image_conversion_candidates.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/tiff_directory.h"
#include "engine/images/conversion_support.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_file_bytes.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/images/png/png_encoder.h"
#include "engine/images/png/png_metadata_chunks.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_rendering.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

namespace image = platform::image;
using Path = std::filesystem::path;

constexpr int photoSide = 128;
// Pixels processed between cancellation polls in looksLikePhoto.
constexpr std::uint64_t cancellationStride = 1024;
// Stripe geometry for sampleStripes: 32 rows copied out of every 256, and only for rasters of at
// least 1,024 rows.
constexpr int stripeRows = 32;
constexpr int stripeSpacing = 256;
constexpr int sampledHeight = 1024;
// How far above the limit a sampled estimate may lie before the full encode is skipped.
constexpr double sampleMargin = 1.03;
// Temporary PNG of the lossless road, in the conversion's own folder.
constexpr const char* bridgeName = "imageio.png";

// Every ImageSource opened here gets the single-image memory budget as its byte limit.
image::ImageSource::Options sourceOptions() {
    return {.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit())};
}

// Layouts match when depth, alpha, row stride and component count agree. Only then can raw data be
// compared byte for byte, because a different stride puts the padding in different places.
bool sameLayout(const image::Image& a, const image::Image& b) {
    return a.bitsPerPixel() == b.bitsPerPixel() && a.alphaInfo == b.alphaInfo &&
           a.bytesPerRow == b.bytesPerRow && a.componentsPerPixel == b.componentsPerPixel;
}

// Profiles match when neither has ICC data, or both have it and the bytes are equal. One with and
// one without is a mismatch.
bool sameProfileBytes(const image::ColorSpace& a, const image::ColorSpace& b) {
    const auto* x = a.iccData();
    const auto* y = b.iccData();
    if (!x || !y) return !x && !y;
    return *x == *y;
}

}  // namespace

// Chunk parsing comes first, so a non-PNG throws its PNG error and an animation is ruled out
// before any decode. A source with more than one image, or an incomplete first frame, is no photo.
bool isPhotoPNG(const Path& url) {
    const auto chunks = PNGChunk::parse(readImageFile(url));
    if (APNGDecoder::isAnimated(chunks)) return false;
    auto source = image::ImageSource::createWithFile(url, sourceOptions());
    if (!source || source->count() != 1) return false;
    // Shared: the PNG's own compression checks the same picture.
    const auto frame = source->frame(0);
    if (!frame || !frame->complete) return false;
    return looksLikePhoto(frame->image, *source);
}

// A structural read of the TIFF directories decides first. More than one directory, a tag outside
// the accepted set, or any failure to read (a missing file included) gives none, while Cancelled
// is rethrown so cancellation still propagates.
std::optional<ImageFormat> tiffConversionTarget(const Path& url) {
    try {
        const auto directories = TIFFDirectory::read(readImageFile(url));
        if (directories.size() != 1 || !TIFFDirectory::usesOnlyAcceptedTags(directories)) return std::nullopt;
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
    // The decoded first frame must then be complete, at most 8 bits per component, grey or RGB,
    // and free of auxiliary data. A grey image always fails looksLikePhoto's RGB test, so it
    // always gets png.
    auto source = image::ImageSource::createWithFile(url, sourceOptions());
    if (!source || source->type() != image::types::tiff || source->count() != 1) return std::nullopt;
    const auto frame = source->decodeFrame(0);
    if (!frame || !frame->complete || frame->image.bitsPerComponent > 8) return std::nullopt;
    const auto model = frame->image.colorSpace.model();
    if (model != image::ColorModel::monochrome && model != image::ColorModel::rgb) return std::nullopt;
    if (!presentAuxiliaryDataTypes(*source).empty()) return std::nullopt;
    return looksLikePhoto(frame->image, *source) ? ImageFormat::jpeg : ImageFormat::png;
}

// Cheap size, depth, model and auxiliary checks run before the costly full render.
bool looksLikePhoto(const image::Image& picture, const image::ImageSource& source) {
    if (picture.width < photoSide || picture.height < photoSide || picture.bitsPerComponent != 8 ||
        picture.colorSpace.model() != image::ColorModel::rgb || !presentAuxiliaryDataTypes(source).empty()) {
        return false;
    }
    const auto pixels =
        image::renderRGBA8(picture, image::ColorSpace::sRGB(), image::RGBAAlpha::premultipliedLast);
    if (!pixels) return false;
    // One bit for each of the 2^24 colours.
    auto seen = std::make_unique<std::array<std::uint64_t, (1u << 24) / 64>>();
    seen->fill(0);
    const std::uint64_t count = pixels->size() / 4;
    const std::uint8_t* p = pixels->data();
    std::uint64_t distinct = 0;
    for (std::uint64_t start = 0; start < count; start += cancellationStride) {
        platform::checkCancellation();
        const std::uint64_t end = std::min(count, start + cancellationStride);
        for (std::uint64_t i = start; i < end; ++i, p += 4) {
            // Any pixel with alpha below 255 ends the test at once as not a photo.
            if (p[3] != 255) return false;
            const std::uint32_t colour = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
            std::uint64_t& word = (*seen)[colour >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (colour & 63);
            // Each colour is counted once, by the first pixel that sets its bit.
            distinct += (word & bit) == 0;
            word |= bit;
        }
    }
    const auto total = static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height);
    // Integer ceiling of 3 % of width × height. For 128 × 128, (16,384 × 30,000 + 999,999) /
    // 1,000,000 = 492 distinct colours are needed.
    return distinct >= (total * 30'000 + 999'999) / 1'000'000;
}

// Raster rows are width × 4 bytes and lie one after another, so each stripe is a single block copy
// of 32 rows.
std::optional<PNGRaster> sampleStripes(const PNGRaster& raster) {
    if (raster.height < sampledHeight) return std::nullopt;
    const std::size_t rowBytes = static_cast<std::size_t>(raster.width) * 4;
    PNGRaster sample;
    sample.width = raster.width;
    sample.greyscaleSource = raster.greyscaleSource;
    sample.lostPrecision = raster.lostPrecision;
    // The bound keeps all 32 rows of each stripe inside the raster. 4,000 rows give starts 0 to
    // 3,840, which is 16 stripes and 512 rows; 1,024 rows give starts 0 to 768, which is 4
    // stripes.
    for (int start = 0; start < raster.height - (stripeRows - 1); start += stripeSpacing) {
        const auto* from = raster.pixels.data() + static_cast<std::size_t>(start) * rowBytes;
        sample.pixels.insert(sample.pixels.end(), from, from + rowBytes * stripeRows);
        sample.height += stripeRows;
    }
    return sample;
}

// Size, depth, colour model and profile must all match before any pixel is looked at.
bool pixelsIdentical(const image::Image& a, const image::Image& b) {
    if (a.width != b.width || a.height != b.height || a.bitsPerComponent != b.bitsPerComponent ||
        a.colorSpace.model() != b.colorSpace.model() || !sameProfileBytes(a.colorSpace, b.colorSpace)) {
        return false;
    }
    if (sameLayout(a, b)) return a.data == b.data;
    platform::checkCancellation();
    // With differing layouts, only 8-bit RGB is compared, by drawing both into a's colour space as
    // RGBA8. Any other pair counts as different, even when its pixels agree.
    if (a.colorSpace.model() != image::ColorModel::rgb || a.bitsPerComponent != 8) return false;
    const auto first = image::renderRGBA8(a, a.colorSpace, image::RGBAAlpha::premultipliedLast);
    const auto second = image::renderRGBA8(b, a.colorSpace, image::RGBAAlpha::premultipliedLast);
    return first && second && *first == *second;
}

bool convertTIFFToLosslessPNG(const Path& sourceURL, const Path& candidate, const Path& folder,
                              const MetadataPolicy& policy, std::int64_t limit) {
    auto source = image::ImageSource::createWithFile(sourceURL, sourceOptions());
    // A missing source or an incomplete first frame fails as sourceUnreadable before anything is
    // written.
    const auto original = source ? source->decodeFrame(0) : std::nullopt;
    if (!original || !original->complete)
        throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::sourceUnreadable);

    const Path bridge = folder / bridgeName;
    // The bridge has a fixed name in folder, and removeBridge is relied on to delete it on every
    // exit, returned or thrown.
    const RemovedOnExit removeBridge(bridge);
    {
        // The destination's lifetime ends with this block, before the bridge is opened again for
        // reading.
        auto destination = image::ImageDestination::create(bridge, image::types::png, 1);
        if (!destination) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::destinationUnavailable);
        // The picture alone: its colour space and resolution go with it, no other property. A
        // candidate read as 72 dpi would fail the resolution check of every scan.
        image::DestinationOptions options;
        if (const auto* icc = original->image.colorSpace.iccData()) options.icc = *icc;
        if (const auto properties = source->properties(0)) {
            options.dpiWidth = properties->dpiWidth;
            options.dpiHeight = properties->dpiHeight;
        }
        if (!destination->addImage(original->image, options) || !destination->finalize()) {
            throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
        }
    }
    platform::checkCancellation();
    {
        // The bridge must decode completely to the same pixels as the source; otherwise the
        // conversion counts as unreadable.
        auto written = image::ImageSource::createWithFile(bridge, sourceOptions());
        const auto decoded = written ? written->decodeFrame(0) : std::nullopt;
        if (!decoded || !decoded->complete || !pixelsIdentical(original->image, decoded->image)) {
            throw CompressionError::resultUnreadable(sourceURL);
        }
    }

    // The engine's own PNG code decodes the bridge again. The resulting raster is both what gets
    // encoded and the reference for the final check.
    const auto chunks = PNGChunk::parse(readImageFile(bridge));
    const PNGRaster raster = PNGRaster::decode(chunks, false);
    platform::checkCancellation();
    const auto kept = metadataChunks(chunks, policy);

    // A tall image whose sampled stripes already say it will not fit is not encoded whole.
    if (const auto sample = sampleStripes(raster)) {
        const std::array<const PNGRaster*, 1> rasters{&*sample};
        if (const auto encoded = PNGEncoder::encode(rasters, CompressionEffort::standard, 0, true)) {
            const auto bytes = assembleEncodedPNG(*encoded, sample->width, sample->height, {});
            const double estimate =
                static_cast<double>(raster.height) * static_cast<double>(bytes.size()) / sample->height;
            if (static_cast<double>(limit) * sampleMargin < estimate) return false;
        }
        platform::checkCancellation();
    }

    const std::array<const PNGRaster*, 1> whole{&raster};
    const auto encoded = PNGEncoder::encode(whole, CompressionEffort::standard, 0, true);
    if (!encoded) throw CompressionError::resultUnreadable(sourceURL);
    const auto bytes = assembleEncodedPNG(*encoded, raster.width, raster.height, kept);
    // The assembled PNG is decoded back and must give exactly the raster's pixels before its size
    // is judged.
    if (PNGRaster::decode(PNGChunk::parse(bytes), false).pixels != raster.pixels) {
        throw CompressionError::resultUnreadable(sourceURL);
    }
    // The limit is inclusive: a PNG of exactly limit bytes is written.
    if (static_cast<std::int64_t>(bytes.size()) > limit) return false;
    platform::fs::writeNewFile(candidate, bytes);
    return true;
}

}  // namespace zorvane
