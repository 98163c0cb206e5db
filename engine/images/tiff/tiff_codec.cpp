/*
 * Recompresses a TIFF without changing its pixels by rewriting every page through the platform
 * image destination with a new compression tag. recompress first declines files it cannot rewrite
 * exactly: tags TIFFDirectory does not accept, JPEG or YCbCr pages, or Exif maker notes and
 * interoperability directories. It then writes one candidate per compression code and keeps the
 * smallest. The kept file is re-read and checked page by page against the source, comparing
 * decoded pixels byte for byte and comparing properties with compression and tiling removed. Any
 * difference throws.
 */
#include "engine/images/tiff/tiff_codec.h"

#include <optional>
#include <string>

#include "engine/formats/images/tiff_directory.h"
#include "engine/images/core/image_file_bytes.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

namespace fs = std::filesystem;
using platform::image::FrameProperties;
using platform::image::ImageSource;
using platform::image::TIFFDictionary;
using platform::image::TIFFField;

// Standard TIFF tag numbers: Compression, PhotometricInterpretation, Orientation, ResolutionUnit,
// TileWidth and TileLength, and in the Exif directory MakerNote and the Interoperability pointer.
constexpr std::uint16_t compressionTag = 259;
constexpr std::uint16_t photometricTag = 262;
constexpr std::uint16_t orientationTag = 274;
constexpr std::uint16_t resolutionUnitTag = 296;
constexpr std::uint16_t tileWidthTag = 322;
constexpr std::uint16_t tileLengthTag = 323;
constexpr std::uint16_t makerNoteTag = 37500;
constexpr std::uint16_t interoperabilityTag = 40965;

// The source and the rewritten file are both opened with the single-image memory limit as their
// byte limit.
ImageSource::Options sourceOptions() {
    return {.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit())};
}

CodecOutput unsupportedVariant() {
    return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::tiff));
}

// Fixed short names beside the destination: "5-" plus a long name would pass the name limit.
fs::path candidatePath(const fs::path& destination, int code) {
    // Code 8 gives 8.tif next to the destination, or 8-1.tif when the destination itself is named
    // 8.tif.
    std::string name = std::to_string(code) + ".tif";
    if (name == destination.filename().string()) name = std::to_string(code) + "-1.tif";
    return destination.parent_path() / name;
}

// True only for one SHORT (type 3) whose two value bytes are the high then low byte of value, e.g.
// 2 gives 00 02.
bool isShort(const TIFFField& field, std::uint16_t value) {
    return field.type == 3 && field.count == 1 &&
           field.value == std::vector<std::uint8_t>{static_cast<std::uint8_t>(value >> 8),
                                                    static_cast<std::uint8_t>(value)};
}

// An absent tag never matches, so a page with no compression or photometric tag is not excluded by
// these tests.
bool tagIs(const TIFFDictionary& tags, std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    const auto it = tags.find(tag);
    if (it == tags.end()) return false;
    for (const auto value : values) {
        if (isShort(it->second, value)) return true;
    }
    return false;
}

// A page that cannot be rewritten exactly: entries that did not read (or a BigTIFF), or an Exif
// directory with offsets of its own (a maker note's may be absolute; moving it would corrupt it
// unnoticed, and so would moving an interoperability directory). JPEG-compressed and YCbCr pages
// decode to RGB, which a lossless rewrite could not store as they are.
bool rewritable(const FrameProperties& properties) {
    if (!properties.tiff) return false;
    const auto& tags = properties.tiff->tags;
    if (tagIs(tags, compressionTag, {6, 7, 34892}) || tagIs(tags, photometricTag, {6})) return false;
    const auto& exif = properties.tiff->exif;
    // A page with no Exif directory passes; one holding either tag makes the whole file decline.
    return !exif || (!exif->contains(makerNoteTag) && !exif->contains(interoperabilityTag));
}

// Every entry of a equal in b; b may add an orientation of 1 or an inch resolution unit.
bool dictionaryMatches(const TIFFDictionary& a, const TIFFDictionary& b) {
    for (const auto& [tag, field] : a) {
        const auto it = b.find(tag);
        if (it == b.end() || !(it->second == field)) return false;
    }
    for (const auto& [tag, field] : b) {
        if (a.contains(tag)) continue;
        // These two extras are the only ones tolerated: orientation 1 and resolution unit 2, which
        // is inch.
        if (!(tag == orientationTag && isShort(field, 1)) && !(tag == resolutionUnitTag && isShort(field, 2)))
            return false;
    }
    return true;
}

bool optionalDictionaryMatches(const std::optional<TIFFDictionary>& a,
                               const std::optional<TIFFDictionary>& b) {
    // With no dictionary in a, b may be absent or hold only those allowed extras, since
    // dictionaryMatches({}, b) checks b's extras alone.
    if (!a) return !b || dictionaryMatches({}, *b);
    return b && dictionaryMatches(*a, *b);
}

template <class T>
bool presentEqual(const std::optional<T>& a, const std::optional<T>& b) {
    // Both absent, or both present and equal; a value on one side only fails.
    return a ? b && *a == *b : !b;
}

bool samePixels(const platform::image::Image& a, const platform::image::Image& b) {
    const auto* iccA = a.colorSpace.iccData();
    const auto* iccB = b.colorSpace.iccData();
    // Layout, sample format, colour map, ICC profile bytes and raw data must all agree, so a
    // different bytesPerRow fails even when the visible pixels match.
    return a.width == b.width && a.height == b.height && a.bitsPerComponent == b.bitsPerComponent &&
           a.componentsPerPixel == b.componentsPerPixel && a.alphaInfo == b.alphaInfo &&
           a.bytesPerRow == b.bytesPerRow && a.planar == b.planar && a.minIsWhite == b.minIsWhite &&
           a.sampleFormat == b.sampleFormat && a.colorMap == b.colorMap &&
           (iccA ? iccB && *iccA == *iccB : !iccB) && a.data == b.data;
}

bool resultMatches(const fs::path& source, const fs::path& result, std::size_t count) {
    const auto original = ImageSource::createWithFile(source, sourceOptions());
    const auto written = ImageSource::createWithFile(result, sourceOptions());
    if (!original || !written || written->count() != count) return false;
    try {
        // The rewrite must pass the same tag check that recompress applied to the source.
        if (!TIFFDirectory::usesOnlyAcceptedTags(TIFFDirectory::read(readImageFile(result)))) return false;
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        platform::checkCancellation();
        const auto a = original->decodeFrame(i);
        const auto b = written->decodeFrame(i);
        if (!a || !b || !a->complete || !b->complete || !samePixels(a->image, b->image)) return false;
        // Compression and tile tags are stripped from both sides first, since those may differ
        // after a rewrite.
        if (!TIFFCodec::propertiesMatch(TIFFCodec::comparableProperties(*original, i),
                                        TIFFCodec::comparableProperties(*written, i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<int> TIFFCodec::compressions(CompressionEffort effort) {
    // Maximum effort tries LZW (5) and Deflate (8); any other effort tries LZW alone and writes it
    // straight to the destination.
    return effort == CompressionEffort::maximum ? std::vector<int>{5, 8} : std::vector<int>{5};
}

CodecOutput TIFFCodec::recompress(const fs::path& source, const fs::path& destination, CompressionLevel,
                                  const MetadataPolicy&, CompressionEffort effort) const {
    std::vector<TIFFDirectory::TagSet> directories;
    try {
        directories = TIFFDirectory::read(readImageFile(source));
    } catch (const TIFFDirectory::Failure& failure) {
        if (failure == TIFFDirectory::Failure::unsupported) return unsupportedVariant();
        // Any other parse failure means the source cannot be read.
        throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::sourceUnreadable);
    }
    if (!TIFFDirectory::usesOnlyAcceptedTags(directories)) return unsupportedVariant();
    const auto image = ImageSource::createWithFile(source, sourceOptions());
    // TIFFDirectory and the platform reader must agree on the page count, so page i means the same
    // directory in both.
    if (!image || image->count() != directories.size())
        throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::sourceUnreadable);
    if (image->type() != platform::image::types::tiff) return unsupportedVariant();
    for (std::size_t i = 0; i < image->count(); ++i) {
        if (!rewritable(*image->properties(i))) return unsupportedVariant();
    }

    const std::vector<int> codes = compressions(effort);
    std::optional<std::pair<fs::path, std::uintmax_t>> best;
    for (const int code : codes) {
        platform::checkCancellation();
        const fs::path candidate = codes.size() == 1 ? destination : candidatePath(destination, code);
        encodeTIFF(*image, candidate, code);
        const std::uintmax_t size = fs::file_size(candidate);
        if (!best) {
            best.emplace(candidate, size);
        } else if (size >= best->second) {
            fs::remove(candidate);
        } else {
            if (best->first != destination) fs::remove(best->first);
            best.emplace(candidate, size);
        }
    }
    // Reached only when codes is empty.
    if (!best) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
    if (best->first != destination) fs::rename(best->first, destination);
    // Throws if the kept file does not decode identically; the destination still holds that file.
    verifyResult(source, destination, image->count());
    return CodecOutput::wrote(std::nullopt, true);
}

void TIFFCodec::encodeTIFF(ImageSource& source, const fs::path& destination, int code) {
    const auto output =
        platform::image::ImageDestination::create(destination, platform::image::types::tiff, source.count());
    if (!output) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::destinationUnavailable);
    for (std::size_t i = 0; i < source.count(); ++i) {
        platform::checkCancellation();
        platform::image::DestinationOptions options;
        options.tiff = source.properties(i)->tiff;
        if (!options.tiff) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
        // Each page keeps the source's own TIFF tags, with only the compression tag replaced by
        // code as one SHORT.
        options.tiff->tags[compressionTag] =
            TIFFField{3, 1, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}};
        // Adding stops at the first page the destination refuses; only finalize's result decides
        // failure.
        if (!output->addImageFromSource(source, i, options)) break;
    }
    if (!output->finalize()) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
}

void TIFFCodec::verifyResult(const fs::path& source, const fs::path& result, std::size_t count) {
    if (!resultMatches(source, result, count)) throw CompressionError::resultUnreadable(source);
}

FrameProperties TIFFCodec::comparableProperties(const ImageSource& source, std::size_t index) {
    // A page whose properties cannot be read is compared as default properties.
    FrameProperties properties = source.properties(index).value_or(FrameProperties{});
    if (properties.tiff) {
        // These are the tags a rewrite may change, so they are dropped before comparing.
        for (const auto tag : {compressionTag, tileWidthTag, tileLengthTag}) properties.tiff->tags.erase(tag);
    }
    return properties;
}

bool TIFFCodec::propertiesMatch(const FrameProperties& a, const FrameProperties& b) {
    if (a.pixelWidth != b.pixelWidth || a.pixelHeight != b.pixelHeight || a.depth != b.depth ||
        a.hasAlpha != b.hasAlpha || !(a.colorSpace == b.colorSpace) ||
        a.auxiliaryDataTypes != b.auxiliaryDataTypes) {
        return false;
    }
    // A missing orientation in a accepts none or 1 in b: a none with b 1 matches, but a 1 with b
    // none fails.
    const bool orientation =
        a.orientation ? b.orientation == a.orientation : !b.orientation || *b.orientation == 1;
    if (!orientation || !presentEqual(a.dpiWidth, b.dpiWidth) || !presentEqual(a.dpiHeight, b.dpiHeight) ||
        !presentEqual(a.exif, b.exif) || !presentEqual(a.xmp, b.xmp)) {
        return false;
    }
    // The TIFF dictionaries must be both absent or both present; the tags, Exif and GPS
    // dictionaries then use the one-way match that allows the two extras.
    if (!a.tiff) return !b.tiff;
    return b.tiff && dictionaryMatches(a.tiff->tags, b.tiff->tags) &&
           optionalDictionaryMatches(a.tiff->exif, b.tiff->exif) &&
           optionalDictionaryMatches(a.tiff->gps, b.tiff->gps);
}

}  // namespace zorvane
