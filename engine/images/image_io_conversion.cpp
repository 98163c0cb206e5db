#include "engine/images/image_io_conversion.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"
#include "engine/formats/images/tiff_directory.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_file_bytes.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/jpeg/jpeg_auxiliary_images.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/jpeg/jpeg_following_images.h"
#include "engine/images/pixel_exact_copies.h"
#include "engine/images/webp/webp_codec.h"
#include "engine/images/webp/webp_container.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_properties.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

namespace image = platform::image;
using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;
using Failure = CompressionError::ExportFailure;

// The JPEG quality of a converted copy, and the HEIC encoder's quality.
constexpr int jpegCopyQuality = 75;
constexpr double heicCopyQuality = 0.6;
// Depth maps, mattes and gain maps are data a viewer computes with, not pictures: they are coded
// close to their values.
constexpr int auxiliaryJPEGQuality = 95;
constexpr double auxiliaryHEICQuality = 0.95;
// Beyond the picture's own decoded size, what the maps may take together: the fixed part of the
// memory reserved for a JPEG or HEIC copy.
constexpr std::uint64_t auxiliaryImageSlack = 32 << 20;

// An auxiliary image a copy carries: its kind, its 8-bit grey or RGB pixels, and the XMP that
// came with it.
struct CarriedImage {
    std::string kind;
    image::Image pixels;
    std::optional<Bytes> xmp;
};

struct AuxiliaryImagesOfSource {
    std::vector<CarriedImage> carried;
    // Some auxiliary image of the source is not in the copy.
    bool leftOut = false;
};

bool acceptsType(ImageSourceKind kind, std::string_view type) {
    switch (kind) {
        case ImageSourceKind::jpeg:
            return type == image::types::jpeg;
        case ImageSourceKind::png:
            return type == image::types::png;
        case ImageSourceKind::heic:
            return type == image::types::heic || type == image::types::heif;
        case ImageSourceKind::webp:
            return type == image::types::webp;
        case ImageSourceKind::tiff:
            return type == image::types::tiff;
        case ImageSourceKind::avif:
            return type == image::types::avif;
        case ImageSourceKind::bmp:
            return type == image::types::bmp;
        case ImageSourceKind::ico:
            return type == image::types::ico;
        case ImageSourceKind::psd:
            return type == image::types::psd;
        case ImageSourceKind::jpegXL:
            return type == image::types::jpegXL;
        case ImageSourceKind::raw:
            return image::conformsToCameraRaw(type);
        case ImageSourceKind::gif:
            return false;
    }
    return false;
}

// An icon's largest image by area, the first of equal ones; 0 when none states its size.
std::size_t largestIconImage(const image::ImageSource& source) {
    std::size_t best = 0;
    std::int64_t bestArea = 0;
    for (std::size_t i = 0; i < source.count(); ++i) {
        const auto properties = source.properties(i);
        if (!properties || properties->pixelWidth < 1 || properties->pixelHeight < 1) continue;
        const std::int64_t area = properties->pixelWidth * properties->pixelHeight;
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

void checkMemory(ExportFormat target, std::int64_t width, std::int64_t height) {
    if (target == ExportFormat::webp &&
        (width > WebPCodec::maximumDimension || height > WebPCodec::maximumDimension)) {
        throw Failure(Failure::tooLarge);
    }
    const double decoded = static_cast<double>(width) * static_cast<double>(height) * 4.0;
    if (ImageMemoryBudget::outputCost(ImageMemoryBudget::outputKind(target), decoded) >
        ImageMemoryBudget::singleImageLimit()) {
        throw Failure(Failure::tooLarge);
    }
}

// Reads of the source's own structure; any failure but cancellation is the given one.
template <class F>
auto readStructure(F&& read) {
    try {
        return read();
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const Failure&) {
        throw;
    } catch (...) {
        throw Failure(Failure::unreadable);
    }
}

// A "cICP" chunk whose transfer characteristics are PQ (16) or HLG (18).
bool signalsHighDynamicRange(const std::vector<PNGChunk>& chunks) {
    return std::any_of(chunks.begin(), chunks.end(), [](const PNGChunk& chunk) {
        return chunk.type == "cICP" && chunk.data.size() >= 2 && (chunk.data[1] == 16 || chunk.data[1] == 18);
    });
}

void requireRGBOrGrey(const image::Image& picture) {
    const auto model = picture.colorSpace.model();
    if (model != image::ColorModel::rgb && model != image::ColorModel::monochrome) {
        throw Failure(Failure::unsupportedVariant);
    }
}

// The common re-encoder with the copies' metadata choices; any failure of it is cannotConvert, but
// a helper missing from the installation is no fault of the picture and passes.
void encodeThroughImageLayer(const Path& source, const Path& temporary, std::string_view type, double quality,
                             std::size_t frameIndex,
                             const std::vector<image::HEIFStoredAuxiliaryImage>& auxiliary = {}) {
    try {
        ImageIOEncoder::encode(source, temporary, type, quality, false, true, true, false, false, frameIndex,
                               ImageIOEncoder::AuxiliaryImages::leaveOut, false, auxiliary);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const platform::MissingHelper&) {
        throw;
    } catch (...) {
        throw Failure(Failure::cannotConvert);
    }
}

void writeTemporary(const Path& temporary, std::span<const std::uint8_t> bytes) {
    try {
        platform::fs::writeWholeFile(temporary, bytes);
    } catch (const std::exception&) {
        throw Failure(Failure::cannotSave);
    }
}

// The kinds of the carried images, in order.
std::vector<std::string> kindsOf(const std::vector<CarriedImage>& carried) {
    std::vector<std::string> kinds;
    for (const auto& image : carried) kinds.push_back(image.kind);
    return kinds;
}

std::int64_t encodeJPEGCopy(const Path& source, ImageSourceKind kind, const image::Image& picture,
                            const std::optional<std::vector<PNGChunk>>& chunks, bool highDynamicRange,
                            std::size_t frameIndex, std::int64_t width, std::int64_t height,
                            const std::vector<CarriedImage>& carried, const Path& temporary) {
    requireRGBOrGrey(picture);
    if (hasTransparentPixels(source, kind, picture, chunks, highDynamicRange)) {
        throw Failure(Failure::transparencyUnsupported);
    }
    platform::checkCancellation();
    encodeThroughImageLayer(source, temporary, image::types::jpeg,
                            ImageIOEncoder::imageIOQuality(jpegCopyQuality), frameIndex);
    platform::checkCancellation();
    Bytes written = readImageFile(temporary);
    if (auto smaller = optimizeJPEGLosslessly(written); smaller && smaller->size() < written.size()) {
        written = std::move(*smaller);
        writeTemporary(temporary, written);
    }
    if (!carried.empty()) {
        // Each map as a further JPEG behind the first image's MPF index, its XMP naming its kind.
        std::vector<Bytes> coded;
        for (const auto& image : carried) {
            platform::checkCancellation();
            image::DestinationOptions options;
            options.jpegQuality = auxiliaryJPEGQuality;
            options.xmp = jpegAuxiliaryXMP(image.kind, image.xmp);
            auto bytes = image::encodeJPEG(image.pixels, options);
            if (!bytes) throw Failure(Failure::cannotConvert);
            coded.push_back(std::move(*bytes));
        }
        Bytes whole;
        try {
            whole = attachJPEGAuxiliaryImages(written, coded);
        } catch (const ImageIOEncoder::Failure&) {
            throw Failure(Failure::cannotConvert);
        }
        const auto readBack = readJPEGAuxiliaryImages(whole);
        std::vector<std::string> kinds;
        if (readBack) {
            for (const auto& image : *readBack) kinds.push_back(image.kind.value_or(""));
        }
        if (kinds != kindsOf(carried)) throw Failure(Failure::cannotConvert);
        writeTemporary(temporary, whole);
    }
    verifyExportedImage(width, height, temporary, ImageFormat::jpeg);
    return exportedFileSize(temporary);
}

std::int64_t encodeHEICCopy(const Path& source, const image::Image& picture, std::size_t frameIndex,
                            std::int64_t width, std::int64_t height, const std::vector<CarriedImage>& carried,
                            const Path& temporary) {
    requireRGBOrGrey(picture);
    std::vector<image::HEIFStoredAuxiliaryImage> auxiliary;
    for (const auto& image : carried) {
        platform::checkCancellation();
        auto stored =
            image::makeHEIFAuxiliaryImage(image.pixels, image.kind, image.xmp, auxiliaryHEICQuality);
        if (!stored) throw Failure(Failure::cannotConvert);
        auxiliary.push_back(std::move(*stored));
    }
    platform::checkCancellation();
    encodeThroughImageLayer(source, temporary, image::types::heic, heicCopyQuality, frameIndex, auxiliary);
    verifyExportedImage(width, height, temporary, ImageFormat::heic);
    if (!carried.empty()) {
        const auto limit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
        const auto result = image::ImageSource::createWithFile(temporary, {.byteLimit = limit});
        const auto present = result ? presentAuxiliaryDataTypes(*result) : std::set<std::string>{};
        for (const auto& image : carried) {
            if (!present.contains(image.kind)) throw Failure(Failure::cannotConvert);
        }
    }
    return exportedFileSize(temporary);
}

// Whether the source holds depth maps, mattes or gain maps: a HEIF source's auxiliary images, or
// the images a JPEG's MPF index lists after the first.
bool hasAuxiliaryImages(const Path& source, ImageSourceKind kind, const image::ImageSource& imageSource) {
    if (!presentAuxiliaryDataTypes(imageSource).empty()) return true;
    if (kind != ImageSourceKind::jpeg) return false;
    try {
        const Bytes bytes = readImageFile(source);
        const auto following = readJPEGFollowingImages(bytes);
        return following && !following->images.empty();
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        // Whatever keeps the file from reading here stops the copy later.
        return false;
    }
}

// An auxiliary image's bytes as 8-bit grey or RGB pixels; none for another layout.
std::optional<image::Image> pixelsOf(image::AuxiliaryDataInfo info) {
    const auto geometry = auxiliaryPixelGeometry(info);
    if (!geometry || (geometry->bytesPerPixel != 1 && geometry->bytesPerPixel != 3)) return std::nullopt;
    const auto rows = static_cast<std::uint64_t>(geometry->height);
    const auto rowBytes = static_cast<std::uint64_t>(geometry->width) * geometry->bytesPerPixel;
    if (info.data.size() < static_cast<std::uint64_t>(geometry->bytesPerRow) * (rows - 1) + rowBytes)
        return std::nullopt;
    image::Image pixels;
    pixels.width = geometry->width;
    pixels.height = geometry->height;
    pixels.bitsPerComponent = 8;
    pixels.componentsPerPixel = geometry->bytesPerPixel;
    pixels.alphaInfo = image::AlphaInfo::none;
    pixels.colorSpace = image::ColorSpace::untagged(
        geometry->bytesPerPixel == 1 ? image::ColorModel::monochrome : image::ColorModel::rgb);
    pixels.bytesPerRow = static_cast<std::size_t>(geometry->bytesPerRow);
    image::assignBytes(pixels.data, info.data.data(), info.data.data() + info.data.size());
    return pixels;
}

// A further image of a JPEG decoded whole to 8-bit grey or RGB without alpha; none otherwise.
std::optional<image::Image> pixelsOf(std::span<const std::uint8_t> jpeg, std::uint64_t byteLimit) {
    const auto source = image::ImageSource::createWithBorrowedData(jpeg, {.byteLimit = byteLimit});
    if (!source || source->type() != image::types::jpeg) return std::nullopt;
    auto frame = source->decodeFrame(0);
    if (!frame || !frame->complete || frame->image.bitsPerComponent != 8 || frame->image.planar ||
        frame->image.hasAlphaChannel() || frame->image.alphaInfo == image::AlphaInfo::skipLast)
        return std::nullopt;
    const auto model = frame->image.colorSpace.model();
    const int colours = frame->image.colorComponents();
    if (!(model == image::ColorModel::monochrome && colours == 1) &&
        !(model == image::ColorModel::rgb && colours == 3))
        return std::nullopt;
    return std::move(frame->image);
}

// What of the source's auxiliary images a copy of the target carries: JPEG and HEIC copies each
// handled kind the source declares or its MPF index names (the first image of a kind), HEIC only
// those its items can name; PNG and WebP copies none. An image that does not read stays behind, and
// so do images beyond what the memory reserved for the picture allows them together.
AuxiliaryImagesOfSource auxiliaryImagesOf(const Path& source, ImageSourceKind kind,
                                          const image::ImageSource& imageSource, ExportFormat target,
                                          std::int64_t width, std::int64_t height) {
    AuxiliaryImagesOfSource found;
    if (target != ExportFormat::jpeg && target != ExportFormat::heic) {
        found.leftOut = hasAuxiliaryImages(source, kind, imageSource);
        return found;
    }
    std::uint64_t budget =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 + auxiliaryImageSlack;
    const auto& handled = handledAuxiliaryDataTypes();
    const auto carries = [&](const std::string& auxiliaryKind) {
        if (std::find(handled.begin(), handled.end(), auxiliaryKind) == handled.end()) return false;
        if (target == ExportFormat::heic && !image::auxiliary::typeURNOfKind(auxiliaryKind)) return false;
        return std::none_of(found.carried.begin(), found.carried.end(),
                            [&](const CarriedImage& image) { return image.kind == auxiliaryKind; });
    };
    const auto add = [&](const std::string& auxiliaryKind, std::optional<image::Image> pixels,
                         std::optional<Bytes> xmp) {
        if (!pixels || !carries(auxiliaryKind)) {
            found.leftOut = true;
            return;
        }
        if (pixels->data.size() > budget) {
            found.leftOut = true;
            return;
        }
        budget -= pixels->data.size();
        found.carried.push_back({auxiliaryKind, std::move(*pixels), std::move(xmp)});
    };
    const std::set<std::string> present = presentAuxiliaryDataTypes(imageSource);
    if (std::any_of(present.begin(), present.end(), [&](const std::string& declared) {
            return std::find(handled.begin(), handled.end(), declared) == handled.end();
        })) {
        found.leftOut = true;
    }
    for (const std::string& declared : handled) {
        if (!present.contains(declared)) continue;
        platform::checkCancellation();
        std::optional<image::AuxiliaryDataInfo> info;
        if (carries(declared)) info = imageSource.auxiliaryDataInfo(0, declared);
        if (!info) {
            found.leftOut = true;
            continue;
        }
        std::optional<Bytes> xmp = std::move(info->metadata);
        add(declared, pixelsOf(std::move(*info)), std::move(xmp));
    }
    if (kind == ImageSourceKind::jpeg) {
        Bytes bytes;
        try {
            bytes = readImageFile(source);
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
            // Whatever keeps the file from reading here stops the copy later.
            return found;
        }
        for (auto& further : readJPEGAuxiliaryImages(bytes).value_or(std::vector<JPEGAuxiliaryImage>{})) {
            platform::checkCancellation();
            if (!further.kind || !carries(*further.kind)) {
                found.leftOut = true;
                continue;
            }
            const auto limit =
                std::min(budget, static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit()));
            add(*further.kind, pixelsOf(further.bytes, limit), std::move(further.xmp));
        }
    }
    return found;
}

}  // namespace

bool hasTransparentPixels(const Path& source, ImageSourceKind kind, const image::Image& picture,
                          const std::optional<std::vector<PNGChunk>>& chunks, bool highDynamicRange) {
    if (kind == ImageSourceKind::webp) {
        const auto decoded = WebPCodec::decodeRGBA(readStructure([&] { return readImageFile(source); }));
        if (!decoded) throw Failure(Failure::unreadable);
        return decoded->hasTransparency && anyTransparent(decoded->pixels);
    }
    if (kind == ImageSourceKind::png && !highDynamicRange && picture.bitsPerComponent <= 8) {
        const std::vector<PNGChunk> none;
        return anyTransparent(decodeExportRaster(chunks ? *chunks : none, Failure::unreadable).pixels);
    }
    if (!picture.hasAlphaChannel()) return false;
    const auto drawn =
        image::renderRGBA8(picture, image::ColorSpace::sRGB(), image::RGBAAlpha::premultipliedLast);
    if (!drawn) throw Failure(Failure::unreadable);
    return anyTransparent(*drawn);
}

CompressionOutcome convertWithImageIO(const Path& source, ImageSourceKind kind, ExportFormat target) {
    const FileVersion sourceVersion = FileVersion::capture(source);

    const auto limit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
    auto imageSource = image::ImageSource::createWithFile(source, {.byteLimit = limit});
    if (!imageSource || imageSource->type().empty() || imageSource->count() < 1)
        throw Failure(Failure::unreadable);
    const std::string_view type = imageSource->type();
    if (type == image::types::heicSequence || type == image::types::avifSequence)
        throw Failure(Failure::animated);
    if (imageSource->count() > 1 && kind != ImageSourceKind::ico) throw Failure(Failure::animated);
    if (!acceptsType(kind, type)) throw Failure(Failure::unsupportedFormat);

    const std::size_t frameIndex = kind == ImageSourceKind::ico ? largestIconImage(*imageSource) : 0;
    const auto properties = imageSource->properties(frameIndex);
    if (!properties || properties->pixelWidth < 1 || properties->pixelHeight < 1)
        throw Failure(Failure::unreadable);
    const std::int64_t width = properties->pixelWidth;
    const std::int64_t height = properties->pixelHeight;
    checkMemory(target, width, height);

    bool highDynamicRange = false;
    std::optional<std::vector<PNGChunk>> chunks;
    if (kind == ImageSourceKind::png) {
        chunks = readStructure([&] { return PNGChunk::parse(readImageFile(source)); });
        for (const auto& chunk : *chunks) {
            if (chunk.type == "acTL") throw Failure(Failure::animated);
        }
        highDynamicRange = signalsHighDynamicRange(*chunks);
    } else if (kind == ImageSourceKind::tiff) {
        const auto directories = readStructure([&] { return TIFFDirectory::read(readImageFile(source)); });
        if (directories.size() >= 2) throw Failure(Failure::animated);
        if (!TIFFDirectory::usesOnlyAcceptedTags(directories)) throw Failure(Failure::unsupportedVariant);
    } else if (kind == ImageSourceKind::webp) {
        try {
            WebPContainer::parse(readImageFile(source));
        } catch (const platform::Cancelled&) {
            throw;
        } catch (const WebPContainer::Failure& failure) {
            throw Failure(failure == WebPContainer::Failure::animated ? Failure::animated
                                                                      : Failure::unreadable);
        } catch (...) {
            throw Failure(Failure::unreadable);
        }
    }

    // A frame that decodes only in part would make a copy of something the file does not show.
    const auto frame = imageSource->decodeFrame(frameIndex);
    if (!frame || !frame->complete || frame->image.width != width || frame->image.height != height) {
        throw Failure(Failure::unreadable);
    }
    const image::Image& picture = frame->image;
    highDynamicRange = highDynamicRange || picture.colorSpace.usesBT2100TransferFunction();

    const int orientation = properties->orientation.value_or(1);
    if (orientation < 1 || orientation > 8) throw Failure(Failure::unsupportedVariant);

    const AuxiliaryImagesOfSource auxiliary =
        auxiliaryImagesOf(source, kind, *imageSource, target, width, height);

    std::optional<ScratchDirectory> scratch;
    try {
        scratch.emplace(source, ScratchDirectory::Use::compression);
    } catch (const std::exception&) {
        throw Failure(Failure::cannotSave);
    }
    const std::string_view extension = target.fileExtension();
    const Path temporary = scratch->url() / ("export." + std::string(extension));

    std::int64_t bytes = 0;
    switch (target.value) {
        case ExportFormat::jpeg:
            bytes = encodeJPEGCopy(source, kind, picture, chunks, highDynamicRange, frameIndex, width, height,
                                   auxiliary.carried, temporary);
            break;
        case ExportFormat::heic:
            bytes = encodeHEICCopy(source, picture, frameIndex, width, height, auxiliary.carried, temporary);
            break;
        case ExportFormat::png:
            bytes = encodePNGCopy(source, kind, picture, orientation, highDynamicRange, frameIndex, width,
                                  height, scratch->url(), temporary);
            break;
        case ExportFormat::webp: {
            const Bytes file = encodeWebPCopy(source, kind, picture, width, height, orientation,
                                              highDynamicRange, chunks, frameIndex, scratch->url());
            writeTemporary(temporary, file);
            bytes = static_cast<std::int64_t>(file.size());
            break;
        }
        default:
            throw Failure(Failure::unsupportedFormat);
    }

    const Path placed = commitConvertedCopy(*scratch, temporary, source, sourceVersion, extension);
    return CompressionOutcome::withResult(
        source, CompressionOutcome::Result::converted(placed, bytes, auxiliary.leftOut));
}

}  // namespace zorvane
