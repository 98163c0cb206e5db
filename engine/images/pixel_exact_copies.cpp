/*
 * Produces pixel-exact WebP and PNG copies of a decoded image frame, then verifies them. Each
 * encoder takes its pixels from one of three sources: a direct PNG or WebP decode, an RGBA render
 * in an export colour space, or a lossless PNG bridge that the common re-encoder writes into the
 * scratch directory. Before encoding, the raster's size must match the expected width and height.
 * Colour profile and orientation go in as metadata chunks, and the encoded bytes are decoded again
 * and compared with the source pixels before they are accepted. Failures surface as
 * CompressionError export failures, while cancellation passes through unchanged.
 */
#include "engine/images/pixel_exact_copies.h"

#include <algorithm>
#include <array>

#include "engine/formats/images/png_error.h"
#include "engine/images/conversion_support.h"
#include "engine/images/core/deflate.h"
#include "engine/images/core/exif_sanitizer.h"
#include "engine/images/core/image_file_bytes.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/images/image_conversion_candidates.h"
#include "engine/images/image_result_validation.h"
#include "engine/images/png/png_encoder.h"
#include "engine/images/png/png_metadata_chunks.h"
#include "engine/images/png/png_raster.h"
#include "engine/images/webp/webp_codec.h"
#include "engine/images/webp/webp_container.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_properties.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

namespace image = platform::image;
using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;
using Failure = CompressionError::ExportFailure;

// gAMA 45455: the sRGB curve's approximation, which needs no profile.
constexpr std::array<std::uint8_t, 4> sRGBGamma{0x00, 0x00, 0xB1, 0x8F};

// Caps the bytes an image source may use when reading back a bridge or an exported file; the cap
// comes from the per-image memory budget.
std::uint64_t byteLimit() {
    return static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
}

// Wide-gamut target for high-bit-depth and high-dynamic-range renders; falls back to sRGB when
// Display P3 can't be created.
image::ColorSpace displayP3OrSRGB() {
    if (auto p3 = image::ColorSpace::displayP3()) return *p3;
    return image::ColorSpace::sRGB();
}

// Decides by the colour space's name alone, so any space that reports sRGB gets no embedded
// profile in either container.
bool isSRGB(const image::ColorSpace& space) {
    return space.name() == image::ColorSpace::Name::sRGB;
}

// Copies the orientation EXIF block into a vector so it can become chunk data in either container.
Bytes orientationBlock(int orientation) {
    const auto block = orientationExifBlock(orientation);
    return Bytes(block.begin(), block.end());
}

// A PNG profile chunk: name "ICC", compression method 0, the profile deflated; none when
// compression gives nothing.
std::optional<PNGChunk> profileChunk(const image::ColorSpace& space) {
    const auto* icc = space.iccData();
    // A missing profile or an sRGB space yields no chunk at all.
    if (!icc || isSRGB(space)) return std::nullopt;
    // Level 9 with the standard strategy; a failed compression drops only the chunk, not the
    // export.
    const auto compressed = Deflate::compress(*icc, 9, Deflate::Strategy::standard);
    if (!compressed) return std::nullopt;
    // Profile name, its null terminator, then compression method 0, followed by the deflated
    // profile.
    Bytes data{'I', 'C', 'C', 0, 0};
    data.insert(data.end(), compressed->begin(), compressed->end());
    return PNGChunk{"iCCP", std::move(data)};
}

// A lossless PNG of the frame as the common re-encoder writes it: orientation and capture
// information kept, location and ancillary metadata dropped.
void writeBridge(const Path& source, const Path& bridge, std::size_t frameIndex) {
    try {
        ImageIOEncoder::encode(source, bridge, image::types::png, 1.0, true, true, true, false, false,
                               frameIndex, ImageIOEncoder::AuxiliaryImages::leaveOut);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw Failure(Failure::cannotConvert);
    }
}

// A TIFF's pixels must survive the bridge unchanged.
void requireIdenticalBridge(const Path& bridge, const image::Image& original) {
    // Reads the bridge back under the memory limit and compares its first frame with the original;
    // a missing source, a failed or partial decode, or any pixel difference rejects the export.
    const auto written = image::ImageSource::createWithFile(bridge, {.byteLimit = byteLimit()});
    const auto decoded = written ? written->decodeFrame(0) : std::nullopt;
    if (!decoded || !decoded->complete || !pixelsIdentical(original, decoded->image)) {
        throw Failure(Failure::cannotConvert);
    }
}

}  // namespace

// Checks every fourth byte, starting at index 3, for an alpha below 255; an empty span gives
// false.
bool anyTransparent(std::span<const std::uint8_t> rgba) {
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) return true;
    }
    return false;
}

// A PNGError marked unsupported becomes unsupportedVariant and any other PNGError becomes the
// caller's failure, so source and bridge problems can be reported differently; other exceptions
// pass through.
PNGRaster decodeExportRaster(std::span<const PNGChunk> chunks, Failure otherwise) {
    try {
        return PNGRaster::decode(chunks, false);
    } catch (const PNGError& error) {
        if (error.kind() == PNGError::Case::unsupported) throw Failure(Failure::unsupportedVariant);
        throw Failure(otherwise);
    }
}

// Keeps an RGB space only when it carries an ICC profile and no BT.2100 transfer function, so the
// profile can be embedded as is; everything else, including profile-less RGB, is treated as sRGB.
image::ColorSpace exportColorSpace(const image::ColorSpace& space) {
    if (space.model() == image::ColorModel::rgb && !space.usesBT2100TransferFunction() && space.iccData()) {
        return space;
    }
    return image::ColorSpace::sRGB();
}

image::ColorSpace pngExportColorSpace(const image::ColorSpace& space, std::span<const PNGChunk> chunks) {
    switch (space.model()) {
        case image::ColorModel::rgb:
            return exportColorSpace(space);
        // Grey PNGs are exported as sRGB, so any chunk that gives them another colour meaning is
        // refused: a profile, chromaticities, cICP, or a gamma other than the sRGB approximation.
        case image::ColorModel::monochrome:
            for (const auto& chunk : chunks) {
                if (chunk.type == "iCCP" || chunk.type == "cHRM" || chunk.type == "cICP" ||
                    (chunk.type == "gAMA" &&
                     !std::equal(chunk.data.begin(), chunk.data.end(), sRGBGamma.begin(), sRGBGamma.end()))) {
                    throw Failure(Failure::unsupportedVariant);
                }
            }
            return image::ColorSpace::sRGB();
        // Other colour models have no export path.
        default:
            throw Failure(Failure::unsupportedVariant);
    }
}

// Renders 8-bit RGBA, premultiplied when the frame has alpha, and then undoes the
// premultiplication with rounding.
Bytes renderRGBA(const image::Image& picture, const image::ColorSpace& space) {
    const bool alpha = picture.hasAlphaChannel();
    auto pixels = image::renderRGBA8(
        picture, space, alpha ? image::RGBAAlpha::premultipliedLast : image::RGBAAlpha::skipLast);
    if (!pixels) throw Failure(Failure::unreadable);
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        std::uint8_t* p = pixels->data() + i;
        // Without alpha the renderer skips the fourth byte, so it is forced to 255 here.
        const unsigned a = alpha ? p[3] : 255;
        p[3] = static_cast<std::uint8_t>(a);
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c) {
            // Example: colour 64 at alpha 128 gives (64*255 + 64) / 128 = 128; the min clamps
            // colours above their alpha, and alpha 0 clears the colour to 0.
            p[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
        }
    }
    return std::move(*pixels);
}

Bytes renderOpaqueRGBA(const image::Image& picture, const image::ColorSpace& space) {
    // Accepts only frames without alpha; the skipped fourth byte is overwritten with 255 so the
    // buffer reads as fully opaque.
    if (picture.hasAlphaChannel()) throw Failure(Failure::unsupportedVariant);
    auto pixels = image::renderRGBA8(picture, space, image::RGBAAlpha::skipLast);
    if (!pixels) throw Failure(Failure::unreadable);
    for (std::size_t i = 3; i < pixels->size(); i += 4) (*pixels)[i] = 255;
    return std::move(*pixels);
}

Bytes encodeWebPCopy(const Path& source, ImageSourceKind kind, const image::Image& picture,
                     std::int64_t width, std::int64_t height, int orientation, bool highDynamicRange,
                     const std::optional<std::vector<PNGChunk>>& chunks, std::size_t frameIndex,
                     const Path& scratch) {
    // Lossless WebP applies only to standard-range frames of at most 8 bits from these source
    // kinds; every other case is encoded lossy, and its verification checks size and alpha rather
    // than colour.
    const bool lossless =
        !highDynamicRange && picture.bitsPerComponent <= 8 &&
        (kind == ImageSourceKind::png || kind == ImageSourceKind::tiff || kind == ImageSourceKind::bmp ||
         kind == ImageSourceKind::ico || kind == ImageSourceKind::psd);
    Bytes pixels;
    image::ColorSpace space = image::ColorSpace::sRGB();
    if (highDynamicRange) {
        space = displayP3OrSRGB();
        pixels = renderRGBA(picture, space);
    } else if (kind == ImageSourceKind::png) {
        const std::vector<PNGChunk> none;
        const auto& list = chunks ? *chunks : none;
        PNGRaster raster = decodeExportRaster(list, Failure::unreadable);
        if (raster.width != width || raster.height != height) throw Failure(Failure::unreadable);
        space = pngExportColorSpace(picture.colorSpace, list);
        pixels = std::move(raster.pixels);
    } else if (picture.bitsPerComponent > 8) {
        space = displayP3OrSRGB();
        pixels = renderRGBA(picture, space);
    } else if (kind != ImageSourceKind::tiff && !picture.hasAlphaChannel()) {
        if (picture.bitsPerComponent != 8) throw Failure(Failure::unsupportedVariant);
        space = exportColorSpace(picture.colorSpace);
        pixels = renderOpaqueRGBA(picture, space);
    } else {
        const auto model = picture.colorSpace.model();
        if (model != image::ColorModel::rgb && model != image::ColorModel::monochrome) {
            throw Failure(Failure::unsupportedVariant);
        }
        const Path bridge = scratch / "bridge.png";
        const RemovedOnExit removeBridge(bridge);
        writeBridge(source, bridge, frameIndex);
        platform::checkCancellation();
        if (kind == ImageSourceKind::tiff) requireIdenticalBridge(bridge, picture);
        const auto bridgeChunks = PNGChunk::parse(readImageFile(bridge));
        PNGRaster raster = decodeExportRaster(bridgeChunks, Failure::cannotConvert);
        if (raster.width != width || raster.height != height) throw Failure(Failure::cannotConvert);
        space = exportColorSpace(picture.colorSpace);
        pixels = std::move(raster.pixels);
    }

    platform::checkCancellation();
    const bool transparency = anyTransparent(pixels);
    std::vector<WebPContainer::Chunk> metadata;
    // A non-sRGB space must supply ICC data to embed; otherwise the export is refused.
    if (!isSRGB(space)) {
        const auto* icc = space.iccData();
        if (!icc) throw Failure(Failure::unsupportedVariant);
        metadata.push_back({"ICCP", *icc});
    }
    // Orientation 1 is the upright default and needs no EXIF chunk.
    if (orientation != 1) metadata.push_back({"EXIF", orientationBlock(orientation)});

    try {
        const Bytes encoded =
            WebPCodec::encodeAdvanced(static_cast<int>(width), static_cast<int>(height), pixels, lossless);
        Bytes file = WebPContainer::assembleStill(encoded, metadata, width, height, transparency);
        // The assembled file is decoded again, and size, transparency flag and buffer length must
        // all match. Lossless output must match byte for byte, and any alpha channel must survive
        // exactly even when colour is lossy.
        const auto decoded = WebPCodec::decodeRGBA(file);
        if (!decoded || decoded->width != width || decoded->height != height ||
            decoded->hasTransparency != transparency || decoded->pixels.size() != pixels.size()) {
            throw Failure(Failure::cannotConvert);
        }
        if (lossless && decoded->pixels != pixels) throw Failure(Failure::cannotConvert);
        if (transparency) {
            for (std::size_t i = 3; i < pixels.size(); i += 4) {
                if (decoded->pixels[i] != pixels[i]) throw Failure(Failure::cannotConvert);
            }
        }
        return file;
    } catch (const WebPContainer::Failure&) {
        throw Failure(Failure::cannotConvert);
    }
}

// Returns the byte size of the PNG written to the temporary path.
std::int64_t encodePNGCopy(const Path& source, ImageSourceKind kind, const image::Image& picture,
                           int orientation, bool highDynamicRange, std::size_t frameIndex, std::int64_t width,
                           std::int64_t height, const Path& scratch, const Path& temporary) {
    const auto model = picture.colorSpace.model();
    if (model != image::ColorModel::rgb && model != image::ColorModel::monochrome) {
        throw Failure(Failure::unsupportedVariant);
    }
    PNGRaster raster;
    std::vector<PNGChunk> kept;
    auto addOrientation = [&] {
        if (orientation != 1) kept.push_back({"eXIf", orientationBlock(orientation)});
    };
    const Path bridge = scratch / "imageio-export.png";
    const RemovedOnExit removeBridge(bridge);
    // WebP sources are decoded from the file itself rather than from the frame, and an RGB frame's
    // non-sRGB profile is attached as iCCP.
    if (kind == ImageSourceKind::webp) {
        const auto decoded = WebPCodec::decodeRGBA(readImageFile(source));
        if (!decoded) throw Failure(Failure::unreadable);
        platform::checkCancellation();
        raster.width = decoded->width;
        raster.height = decoded->height;
        raster.pixels = decoded->pixels;
        if (model == image::ColorModel::rgb) {
            if (auto chunk = profileChunk(picture.colorSpace)) kept.push_back(std::move(*chunk));
        }
        addOrientation();
    } else if (highDynamicRange || picture.bitsPerComponent > 8) {
        const image::ColorSpace space = displayP3OrSRGB();
        raster.width = static_cast<int>(width);
        raster.height = static_cast<int>(height);
        raster.pixels = renderRGBA(picture, space);
        platform::checkCancellation();
        if (auto chunk = profileChunk(space)) kept.push_back(std::move(*chunk));
        addOrientation();
    } else {
        writeBridge(source, bridge, frameIndex);
        platform::checkCancellation();
        if (kind == ImageSourceKind::tiff) requireIdenticalBridge(bridge, picture);
        platform::checkCancellation();
        const auto chunks = PNGChunk::parse(readImageFile(bridge));
        raster = decodeExportRaster(chunks, Failure::cannotConvert);
        MetadataPolicy policy;
        policy.keepColorProfile = policy.keepOrientation = policy.keepCaptureInfo = true;
        policy.keepLocation = policy.keepAncillary = false;
        kept = metadataChunks(chunks, policy);
        platform::checkCancellation();
    }
    // Every path must yield exactly the expected dimensions before encoding.
    if (raster.width != width || raster.height != height) throw Failure(Failure::cannotConvert);

    const std::array<const PNGRaster*, 1> rasters{&raster};
    const auto encoding = PNGEncoder::encode(rasters, CompressionEffort::standard, 0, false);
    if (!encoding) throw Failure(Failure::cannotConvert);
    const Bytes bytes = assembleEncodedPNG(*encoding, raster.width, raster.height, kept);
    try {
        // The assembled PNG is parsed and decoded again and must reproduce the raster's pixels
        // exactly; a decode error counts as a failed conversion.
        if (PNGRaster::decode(PNGChunk::parse(bytes), false).pixels != raster.pixels) {
            throw Failure(Failure::cannotConvert);
        }
    } catch (const PNGError&) {
        throw Failure(Failure::cannotConvert);
    }
    // The bridge is deleted before the copy is written.
    removeItemQuietly(bridge);
    try {
        // A filesystem error while writing the file maps to cannotSave.
        platform::fs::writeNewFile(temporary, bytes);
    } catch (const std::system_error&) {
        throw Failure(Failure::cannotSave);
    }
    // The written file is then read back through the generic verifier.
    verifyExportedImage(width, height, temporary, ImageFormat::png);
    return static_cast<std::int64_t>(bytes.size());
}

// Checks the header's format, the inspected pixel size and a complete decode of the first frame;
// HEIC files must also state the expected stored size in their properties.
void verifyExportedImage(std::int64_t width, std::int64_t height, const Path& file, ImageFormat expected) {
    try {
        if (ImageFormat::detect(platform::fs::readPrefix(file, ImageFormat::headerLength)) != expected) {
            throw Failure(Failure::cannotConvert);
        }
        const PixelSize size = ImageIOInspector().inspect(file);
        if (size.width != width || size.height != height) throw Failure(Failure::cannotConvert);
        const auto source = image::ImageSource::createWithFile(file, {.byteLimit = byteLimit()});
        const auto frame = source ? source->decodeFrame(0) : std::nullopt;
        if (!frame || !frame->complete) throw Failure(Failure::cannotConvert);
        if (expected == ImageFormat::heic) {
            const auto properties = source->properties(0);
            if (!properties || !heifStatesStoredSize(*properties, width, height))
                throw Failure(Failure::cannotConvert);
        }
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw Failure(Failure::cannotConvert);
    }
}

std::int64_t exportedFileSize(const Path& file) {
    // Stats without following links; a missing file or a size of zero or less counts as a failed
    // conversion.
    const auto status = platform::fs::tryStatNoFollow(file);
    if (!status || status->size <= 0) throw Failure(Failure::cannotConvert);
    return status->size;
}

}  // namespace zorvane
