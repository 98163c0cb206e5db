// The TIFF destination: every entry of a page as given, the samples re-encoded strip by strip or
// tile by tile (same rows per strip or tile size) with the compression and predictor the entries
// name. libtiff encodes the samples into a scratch file in memory; the file itself is laid out
// here, so no entry changes on the way (libtiff would turn rationals into floats, drop tags it does
// not know and add its own).

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/image/destination_backend.h"
#include "platform/image/tiff_structure.h"

namespace platform::image {

namespace {

using detail::openTIFFStream;
using detail::tiffFieldUnsigned;
using detail::TIFFHandle;
using detail::TIFFStream;
using detail::TIFFWriter;
namespace tags = detail::tiffTags;

constexpr std::uint16_t fillOrderTag = 266;
constexpr std::uint16_t predictorTag = 317;
constexpr std::uint16_t sampleFormatTag = 339;
constexpr std::uint16_t interoperabilityDirectory = 40965;
constexpr std::uint16_t makerNote = 37500;

std::uint32_t fieldOr(const TIFFDictionary& dictionary, std::uint16_t tag, std::uint32_t fallback) {
    const auto it = dictionary.find(tag);
    if (it == dictionary.end()) return fallback;
    return tiffFieldUnsigned(it->second).value_or(fallback);
}

// One encoded page: its compressed blocks in order, ready to be laid out.
struct Page {
    TIFFProperties properties;
    bool tiled = false;
    std::vector<std::vector<std::uint8_t>> blocks;
};

// Encodes the samples into a scratch file with the page's layout and codec, and takes the
// compressed blocks back out of it.
std::optional<std::vector<std::vector<std::uint8_t>>> encodeBlocks(const Image& image,
                                                                   const TIFFDictionary& entries,
                                                                   bool bigEndian, bool& tiled) {
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);
    const auto samples = static_cast<std::uint16_t>(image.componentsPerPixel);
    const std::uint64_t planes = image.planar ? samples : 1;
    const std::uint32_t compression = fieldOr(entries, tags::compression, COMPRESSION_NONE);
    const std::uint32_t predictor = fieldOr(entries, predictorTag, PREDICTOR_NONE);
    tiled = entries.contains(tags::tileWidth) && entries.contains(tags::tileLength);

    std::vector<std::uint8_t> scratch;
    TIFFStream writing;
    writing.sink = &scratch;
    {
        TIFFHandle tif =
            openTIFFStream(writing, bigEndian ? "wb" : "wl", std::numeric_limits<std::uint64_t>::max());
        if (!tif) return std::nullopt;
        TIFF* t = tif.get();
        // Only what the encoder needs: the scratch file's photometric says nothing of the colours.
        bool set =
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(image.bitsPerComponent)) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG,
                         image.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                         static_cast<std::uint16_t>(fieldOr(entries, sampleFormatTag, 1))) &&
            TIFFSetField(t, TIFFTAG_FILLORDER,
                         static_cast<std::uint16_t>(fieldOr(entries, fillOrderTag, 1))) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(compression));
        if (set && samples > 1) {
            // ExtraSamples 0: samples of no stated meaning.
            const std::vector<std::uint16_t> extra(samples - 1u, 0);
            set =
                TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
        }
        if (set && predictor != PREDICTOR_NONE) {
            set = TIFFSetField(t, TIFFTAG_PREDICTOR, static_cast<std::uint16_t>(predictor));
        }
        std::uint32_t rowsPerStrip = 0, tileWidth = 0, tileLength = 0;
        if (tiled) {
            tileWidth = fieldOr(entries, tags::tileWidth, 0);
            tileLength = fieldOr(entries, tags::tileLength, 0);
            set = set && tileWidth > 0 && tileWidth % 16 == 0 && tileLength > 0 && tileLength % 16 == 0 &&
                  TIFFSetField(t, TIFFTAG_TILEWIDTH, tileWidth) &&
                  TIFFSetField(t, TIFFTAG_TILELENGTH, tileLength);
        } else {
            rowsPerStrip = std::clamp<std::uint32_t>(fieldOr(entries, tags::rowsPerStrip, height), 1, height);
            set = set && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        }
        if (!set || writing.failed) return std::nullopt;

        // libtiff swabs and predicts in place: every block is handed over as a copy.
        std::vector<std::uint8_t> block;
        if (tiled) {
            const auto tileRowBytes = static_cast<std::uint64_t>(TIFFTileRowSize64(t));
            const std::uint64_t pixelBits =
                std::uint64_t(image.bitsPerComponent) * (image.planar ? 1 : samples);
            const std::uint32_t across = (width + tileWidth - 1) / tileWidth;
            const std::uint32_t down = (height + tileLength - 1) / tileLength;
            std::uint32_t index = 0;
            for (std::uint64_t plane = 0; plane < planes; ++plane) {
                for (std::uint32_t row = 0; row < down; ++row) {
                    for (std::uint32_t column = 0; column < across; ++column, ++index) {
                        block.assign(static_cast<std::size_t>(tileRowBytes * tileLength), 0);
                        const std::uint64_t x = std::uint64_t{column} * tileWidth * pixelBits / 8;
                        const std::uint64_t copy =
                            std::min<std::uint64_t>(tileRowBytes, image.bytesPerRow - x);
                        const std::uint32_t first = row * tileLength;
                        for (std::uint32_t r = 0; r < std::min(tileLength, height - first); ++r) {
                            std::memcpy(
                                block.data() + r * tileRowBytes,
                                image.data.data() + (plane * height + first + r) * image.bytesPerRow + x,
                                static_cast<std::size_t>(copy));
                        }
                        if (TIFFWriteEncodedTile(t, index, block.data(),
                                                 static_cast<tmsize_t>(block.size())) < 0) {
                            return std::nullopt;
                        }
                    }
                }
            }
        } else {
            const std::uint32_t perPlane = (height + rowsPerStrip - 1) / rowsPerStrip;
            std::uint32_t index = 0;
            for (std::uint64_t plane = 0; plane < planes; ++plane) {
                for (std::uint32_t k = 0; k < perPlane; ++k, ++index) {
                    const std::uint32_t first = k * rowsPerStrip;
                    const std::uint32_t rows = std::min(rowsPerStrip, height - first);
                    const std::uint8_t* from =
                        image.data.data() + (plane * height + first) * image.bytesPerRow;
                    block.assign(from, from + std::uint64_t{rows} * image.bytesPerRow);
                    if (TIFFWriteEncodedStrip(t, index, block.data(), static_cast<tmsize_t>(block.size())) <
                        0) {
                        return std::nullopt;
                    }
                }
            }
        }
        if (!TIFFWriteDirectory(t) || writing.failed) return std::nullopt;
    }

    TIFFStream reading;
    reading.source = ByteSource::memory(std::move(scratch));
    TIFFHandle tif = openTIFFStream(reading, "r", std::numeric_limits<std::uint64_t>::max());
    if (!tif) return std::nullopt;
    const std::uint64_t* offsets = nullptr;
    const std::uint64_t* counts = nullptr;
    const bool found = tiled ? TIFFGetField(tif.get(), TIFFTAG_TILEOFFSETS, &offsets) &&
                                   TIFFGetField(tif.get(), TIFFTAG_TILEBYTECOUNTS, &counts)
                             : TIFFGetField(tif.get(), TIFFTAG_STRIPOFFSETS, &offsets) &&
                                   TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &counts);
    if (!found || !offsets || !counts) return std::nullopt;
    const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(blocks);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        if (counts[i] > reading.source->size()) return std::nullopt;
        out.emplace_back(static_cast<std::size_t>(counts[i]));
        if (!reading.source->readExact(offsets[i], out.back().data(), out.back().size())) return std::nullopt;
    }
    return out;
}

// The entries must describe the samples given.
bool entriesFit(const Image& image, const TIFFDictionary& entries) {
    return fieldOr(entries, 256, 0) == image.width && fieldOr(entries, 257, 0) == image.height &&
           fieldOr(entries, 258, 1) == static_cast<std::uint32_t>(image.bitsPerComponent) &&
           fieldOr(entries, 277, 1) == static_cast<std::uint32_t>(image.componentsPerPixel) &&
           (fieldOr(entries, 284, 1) == 2 && image.componentsPerPixel > 1) == image.planar;
}

// A directory pointer is laid out anew; anything else that holds an offset cannot be moved.
bool movable(const TIFFProperties& properties) {
    for (const auto tag : {tags::exifDirectory, tags::gpsDirectory}) {
        const auto it = properties.tags.find(tag);
        if (it == properties.tags.end()) continue;
        if ((it->second.type != 4 && it->second.type != 13) || it->second.count != 1) return false;
        if (!(tag == tags::exifDirectory ? properties.exif : properties.gps)) return false;
    }
    return !properties.exif ||
           (!properties.exif->contains(interoperabilityDirectory) && !properties.exif->contains(makerNote));
}

class TIFFDestination final : public ImageDestination {
public:
    TIFFDestination(std::filesystem::path path, std::size_t count) : path_(std::move(path)), count_(count) {}

    bool addImage(const Image& image, const DestinationOptions& options) override {
        if (refused_ || pages_.size() >= count_ || !options.tiff || image.width <= 0 || image.height <= 0 ||
            image.width > std::numeric_limits<std::uint32_t>::max() ||
            image.height > std::numeric_limits<std::uint32_t>::max() ||
            !entriesFit(image, options.tiff->tags) || !movable(*options.tiff) ||
            (!pages_.empty() && pages_[0].properties.bigEndian != options.tiff->bigEndian)) {
            refused_ = true;
            return false;
        }
        Page page;
        page.properties = *options.tiff;
        auto blocks = encodeBlocks(image, page.properties.tags, page.properties.bigEndian, page.tiled);
        if (!blocks) {
            refused_ = true;
            return false;
        }
        page.blocks = std::move(*blocks);
        pages_.push_back(std::move(page));
        return true;
    }

    bool finalize() override {
        if (refused_ || pages_.size() != count_ || pages_.empty()) return false;
        TIFFWriter writer(pages_[0].properties.bigEndian);
        std::optional<std::uint64_t> previous;
        for (Page& page : pages_) {
            std::vector<std::uint64_t> offsets, counts;
            for (const auto& block : page.blocks) {
                offsets.push_back(writer.appendData(block));
                counts.push_back(block.size());
            }
            page.blocks.clear();
            TIFFDictionary entries = page.properties.tags;
            entries[page.tiled ? tags::tileOffsets : tags::stripOffsets] = TIFFWriter::longs(offsets);
            entries[page.tiled ? tags::tileByteCounts : tags::stripByteCounts] = TIFFWriter::longs(counts);
            for (const auto tag : {tags::exifDirectory, tags::gpsDirectory}) {
                const auto& sub = tag == tags::exifDirectory ? page.properties.exif : page.properties.gps;
                if (!entries.contains(tag) || !sub) continue;
                const std::uint64_t at = writer.appendDirectory(*sub);
                entries[tag].value = TIFFWriter::longs(std::span(&at, 1)).value;
            }
            const std::uint64_t directory = writer.appendDirectory(entries);
            previous ? writer.link(*previous, directory) : writer.linkFirst(directory);
            previous = directory;
        }
        const auto bytes = writer.finish();
        return bytes && detail::writeDestinationFile(path_, *bytes);
    }

private:
    std::filesystem::path path_;
    std::size_t count_;
    std::vector<Page> pages_;
    bool refused_ = false;
};

}  // namespace

namespace detail {

std::unique_ptr<ImageDestination> makeTIFFDestination(const std::filesystem::path& path, std::size_t count) {
    if (count == 0) return nullptr;
    return std::make_unique<TIFFDestination>(path, count);
}

}  // namespace detail

}  // namespace platform::image
