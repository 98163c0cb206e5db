// TIFF sources on libtiff. Each handle reads through the byte source (pread, never a mapping),
// reports errors to its own handlers, and may allocate no more at once than the caller's limit.
// Pages are the top-level directories; a decoded page holds its samples as stored, decompressed
// and un-predicted, in their own layout, so equal samples compare byte for byte.

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/image/source_backend.h"
#include "platform/image/tiff_structure.h"

namespace platform::image::detail {

namespace {

// More pages than any real document holds; the walk stops there.
constexpr std::size_t maximumPages = 65536;

// A photometric value and a colour-sample count map to a model only when they agree; RGB with two
// colour samples, for example, gives unknown. Palette pages are counted as one colour, the index,
// and report rgb because the map's entries are colours.
ColorModel modelOf(std::uint16_t photometric, int colours) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            return colours == 1 ? ColorModel::monochrome : ColorModel::unknown;
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
            return colours == 3 ? ColorModel::rgb : ColorModel::unknown;
        case PHOTOMETRIC_PALETTE:
            return colours == 1 ? ColorModel::rgb : ColorModel::unknown;
        case PHOTOMETRIC_SEPARATED:
            return colours == 4 ? ColorModel::cmyk : ColorModel::unknown;
        case PHOTOMETRIC_CIELAB:
            return colours == 3 ? ColorModel::lab : ColorModel::unknown;
        default:
            return ColorModel::unknown;
    }
}

// The sample layout of the current directory.
struct Layout {
    // These defaults are used only if libtiff provides no default; readLayout fills every field
    // except width and height through TIFFGetFieldDefaulted or its own photometric rule.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t extraCount = 0;
    // Points into libtiff's storage for the current directory, so a Layout is only good until the
    // handle moves to another directory.
    std::uint16_t* extraTypes = nullptr;

    // Counts the samples that are not extra; an RGBA page with samples 4 and extraCount 1 gives 3.
    int colours() const { return samples - extraCount; }
    // Only the first extra sample is consulted; any kind other than the two alpha kinds is
    // reported as skipped.
    AlphaInfo alphaInfo() const {
        if (extraCount == 0) return AlphaInfo::none;
        if (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA) return AlphaInfo::premultipliedLast;
        if (extraTypes[0] == EXTRASAMPLE_UNASSALPHA) return AlphaInfo::last;
        return AlphaInfo::skipLast;
    }
};

// Fails when width or height is missing or zero. A missing photometric tag is guessed from the
// sample count, three or more meaning RGB. The last check keeps at least one non-extra sample, so
// colours() is always at least 1.
bool readLayout(TIFF* tif, Layout& layout) {
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height) || layout.width == 0 || layout.height == 0) {
        return false;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &layout.extraCount, &layout.extraTypes);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric)) {
        layout.photometric = layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    // No sample is wider than a 64-bit float; wider claims only make a page of a few bytes ask
    // for gigabytes.
    return layout.bits >= 1 && layout.bits <= 64 && layout.samples >= 1 && layout.extraCount < layout.samples;
}

class TIFFBackend final : public SourceBackend {
public:
    TIFFBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options)
        : options_(options) {
        stream_.source = std::move(bytes);
    }

    // Walks the top-level directories in file order, recording each offset before reading its
    // properties so decode can later return to it by offset. A page whose layout is unreadable
    // still gets an entry, with empty properties, so pages_ and offsets_ stay index-aligned.
    bool open() {
        tif_ = openTIFFStream(stream_, "r", options_.byteLimit);
        if (!tif_) return false;
        // What the value reads of all pages together may take: the file's size and some room for
        // values shared between pages.
        std::uint64_t budget = stream_.source->size() + (std::uint64_t{1} << 20);
        do {
            // The cap is tested before the push, so count() never exceeds maximumPages.
            if (pages_.size() == maximumPages) break;
            offsets_.push_back(TIFFCurrentDirOffset(tif_.get()));
            pages_.push_back(readProperties(budget));
        } while (TIFFReadDirectory(tif_.get()));
        return true;
    }

    std::string_view type() const override { return types::tiff; }
    std::size_t count() const override { return pages_.size(); }
    // No bounds check: index must be below count().
    FrameProperties properties(std::size_t index) const override { return pages_[index]; }

    std::optional<DecodedFrame> decode(std::size_t index) override {
        TIFF* tif = tif_.get();
        // Cleared so that a failure recorded during an earlier decode does not mark this frame
        // incomplete.
        stream_.failed = false;
        if (!TIFFSetSubDirectory(tif, offsets_[index])) return std::nullopt;
        Layout layout;
        if (!readLayout(tif, layout)) return std::nullopt;
        if (layout.photometric == PHOTOMETRIC_YCBCR) {
            // Only 8-bit, three-sample YCbCr is decoded; anything else is refused.
            if (layout.bits != 8 || layout.samples != 3) return std::nullopt;
            // libjpeg turns JPEG-compressed YCbCr into RGB itself; libtiff's RGBA reader does the
            // others, whatever their subsampling.
            std::uint16_t compression = COMPRESSION_NONE;
            TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
            if (compression != COMPRESSION_JPEG) return decodeYCbCr(layout, pages_[index].colorSpace);
            // With the codec producing RGB, the page then continues through the generic strip/tile
            // path like any other.
            if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return std::nullopt;
        }
        // A single-sample page stored as separate planes is laid out exactly like a contiguous
        // one, so it is treated as contiguous.
        const bool planar = layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1;
        const std::uint64_t planes = planar ? layout.samples : 1;
        // Bits per row, rounded up to bytes. A 61-wide page with three 16-bit samples gives 2928
        // bits and 366 bytes; a 20-wide 1-bit page gives 20 bits and 3 bytes.
        const std::uint64_t rowBits =
            std::uint64_t{layout.width} * (planar ? 1 : layout.samples) * std::uint64_t{layout.bits};
        const std::uint64_t rowBytes = (rowBits + 7) / 8;
        // Dividing the limit instead of multiplying rowBytes by height and planes cannot overflow.
        // Height is nonzero because readLayout checked it.
        if (rowBytes == 0 || rowBytes > options_.byteLimit / layout.height / planes) return std::nullopt;

        DecodedFrame frame;
        Image& image = frame.image;
        image.width = layout.width;
        image.height = layout.height;
        image.bitsPerComponent = layout.bits;
        image.componentsPerPixel = layout.samples;
        image.alphaInfo = layout.alphaInfo();
        image.colorSpace = pages_[index].colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(rowBytes);
        image.planar = planar;
        image.minIsWhite = layout.photometric == PHOTOMETRIC_MINISWHITE;
        image.sampleFormat = layout.sampleFormat == SAMPLEFORMAT_INT      ? SampleFormat::signedInteger
                             : layout.sampleFormat == SAMPLEFORMAT_IEEEFP ? SampleFormat::floatingPoint
                                                                          : SampleFormat::unsignedInteger;
        // The map is stored as all red entries, then green, then blue, 2^bits each; 3-bit indices
        // give 8 entries and 24 values. Depths above 16 are refused before the shift.
        if (layout.photometric == PHOTOMETRIC_PALETTE) {
            std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (layout.bits > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
                return std::nullopt;
            const std::size_t entries = std::size_t{1} << layout.bits;
            image.colorMap.reserve(3 * entries);
            for (const std::uint16_t* map : {red, green, blue})
                image.colorMap.insert(image.colorMap.end(), map, map + entries);
        }
        // Zero-filled first so a strip or tile that fails to read leaves zeros rather than stale
        // bytes.
        assignZeros(image.data, static_cast<std::size_t>(rowBytes * layout.height * planes));
        const bool decoded =
            TIFFIsTiled(tif) ? readTiles(layout, planar, image) : readStrips(layout, planar, image);
        if (!decoded) return std::nullopt;
        // A frame is returned when at least one part decoded, but it is complete only if no part
        // failed and the stream saw no read error.
        frame.complete = !failedPart_ && !stream_.failed;
        return frame;
    }

private:
    // A YCbCr page through libtiff's RGBA reader, as 8-bit RGB rows in stored order.
    std::optional<DecodedFrame> decodeYCbCr(const Layout& layout, const ColorSpace& colorSpace) {
        TIFF* tif = tif_.get();
        const std::uint64_t pixels = std::uint64_t{layout.width} * layout.height;
        // The raster holds four bytes per pixel, so the pixel count is checked against a quarter
        // of the limit.
        if (pixels > options_.byteLimit / 4) return std::nullopt;
        char message[1024];
        if (!TIFFRGBAImageOK(tif, message)) return std::nullopt;
        // The reader would turn the page by its orientation; here that stays a property.
        if (!TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT)) return std::nullopt;
        std::vector<std::uint32_t> raster(static_cast<std::size_t>(pixels));
        // The final argument makes the reader stop at the first error instead of continuing.
        if (!TIFFReadRGBAImageOriented(tif, layout.width, layout.height, raster.data(), ORIENTATION_TOPLEFT,
                                       1))
            return std::nullopt;
        DecodedFrame frame;
        Image& image = frame.image;
        image.width = layout.width;
        image.height = layout.height;
        image.bitsPerComponent = 8;
        image.componentsPerPixel = 3;
        image.alphaInfo = AlphaInfo::none;
        image.colorSpace = colorSpace;
        image.bytesPerRow = std::size_t{layout.width} * 3;
        image.data.resize(static_cast<std::size_t>(pixels) * 3);
        std::uint8_t* out = image.data.data();
        // Alpha is dropped; each raster pixel becomes three bytes of R, G and B.
        for (const std::uint32_t abgr : raster) {
            *out++ = static_cast<std::uint8_t>(TIFFGetR(abgr));
            *out++ = static_cast<std::uint8_t>(TIFFGetG(abgr));
            *out++ = static_cast<std::uint8_t>(TIFFGetB(abgr));
        }
        frame.complete = !stream_.failed;
        return frame;
    }

    FrameProperties readProperties(std::uint64_t& budget) {
        TIFF* tif = tif_.get();
        FrameProperties p;
        Layout layout;
        // An unreadable layout yields empty properties, with no size and no TIFF entries.
        if (!readLayout(tif, layout)) return p;
        const int colours = layout.photometric == PHOTOMETRIC_PALETTE ? 1 : layout.colours();
        const ColorModel model = modelOf(layout.photometric, colours);
        p.pixelWidth = layout.width;
        p.pixelHeight = layout.height;
        p.depth = layout.bits;
        const AlphaInfo alpha = layout.alphaInfo();
        p.hasAlpha = alpha == AlphaInfo::last || alpha == AlphaInfo::premultipliedLast;
        // Models that don't match their sample count fall back to untagged RGB. An embedded ICC
        // profile replaces this only when its model is the same.
        p.colorSpace = ColorSpace::untagged(model == ColorModel::unknown ? ColorModel::rgb : model);
        std::uint32_t length = 0;
        void* data = nullptr;
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &data) && data && length > 0) {
            auto space = ColorSpace::fromICC(std::span(static_cast<const std::uint8_t*>(data), length));
            if (space && space->model() == p.colorSpace.model()) p.colorSpace = *space;
        }
        if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &length, &data) && data && length > 0) {
            p.xmp.emplace(static_cast<const std::uint8_t*>(data),
                          static_cast<const std::uint8_t*>(data) + length);
        }
        std::uint16_t orientation = 0;
        // Orientation values outside 1 to 8 are ignored, leaving the default.
        if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8) {
            p.orientation = orientation;
        }
        float x = 0, y = 0;
        std::uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) &&
            x > 0 && y > 0 && (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER)) {
            // Centimetre values go through dotsPerInch with the factor 2.54; any other unit leaves
            // the resolution unset.
            p.dpiWidth = unit == RESUNIT_INCH ? x : dotsPerInch(x, 2.54);
            p.dpiHeight = unit == RESUNIT_INCH ? y : dotsPerInch(y, 2.54);
        }
        // The raw dictionaries are read only for classic TIFF, so BigTIFF pages carry no TIFF
        // properties and cannot be rewritten with their entries.
        if (!TIFFIsBigTIFF(tif)) p.tiff = readTIFFProperties(budget);
        return p;
    }

    // Dictionaries are read from the byte source itself at the directory's offset, not through
    // libtiff, and each read draws down the shared budget. Exif and GPS are read only when their
    // directory entry is present. Their offsets come from libtiff, and any failure drops all TIFF
    // properties for the page.
    std::optional<TIFFProperties> readTIFFProperties(std::uint64_t& budget) {
        TIFF* tif = tif_.get();
        TIFFProperties properties;
        properties.bigEndian = TIFFIsBigEndian(tif);
        auto tags =
            readTIFFDictionary(*stream_.source, properties.bigEndian, TIFFCurrentDirOffset(tif), budget);
        if (!tags) return std::nullopt;
        properties.tags = std::move(*tags);
        for (const auto& [tag, libtiffTag] : {std::pair{tiffTags::exifDirectory, TIFFTAG_EXIFIFD},
                                              std::pair{tiffTags::gpsDirectory, TIFFTAG_GPSIFD}}) {
            if (!properties.tags.contains(tag)) continue;
            toff_t offset = 0;
            if (!TIFFGetField(tif, libtiffTag, &offset) || offset == 0) return std::nullopt;
            auto sub = readTIFFDictionary(*stream_.source, properties.bigEndian, offset, budget);
            if (!sub) return std::nullopt;
            (tag == tiffTags::exifDirectory ? properties.exif : properties.gps) = std::move(*sub);
        }
        return properties;
    }

    // Rows per strip is clamped to 1..height. With height 33 and 5 rows per strip, there are 7
    // strips per plane (three planes give 21). Strip s fills plane s / 7 from row (s % 7) * 5, and
    // the last strip of each plane holds 33 - 30 = 3 rows. A strip count that doesn't match the
    // layout rejects the page. Otherwise failures are only recorded, and the result is true if any
    // strip was read.
    bool readStrips(const Layout& layout, bool planar, Image& image) {
        TIFF* tif = tif_.get();
        std::uint32_t rowsPerStrip = layout.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, layout.height);
        const std::uint32_t stripsPerPlane = (layout.height + rowsPerStrip - 1) / rowsPerStrip;
        const std::uint32_t strips = TIFFNumberOfStrips(tif);
        if (strips != stripsPerPlane * (planar ? layout.samples : 1u)) return false;
        bool any = false;
        failedPart_ = false;
        for (std::uint32_t s = 0; s < strips; ++s) {
            const std::uint32_t plane = s / stripsPerPlane;
            const std::uint32_t first = (s % stripsPerPlane) * rowsPerStrip;
            const std::uint32_t rows = std::min(rowsPerStrip, layout.height - first);
            std::uint8_t* to =
                image.data.data() + (std::uint64_t{plane} * layout.height + first) * image.bytesPerRow;
            const auto size = static_cast<tmsize_t>(std::uint64_t{rows} * image.bytesPerRow);
            if (TIFFReadEncodedStrip(tif, s, to, size) < 0) {
                failedPart_ = true;
            } else {
                any = true;
            }
        }
        return any;
    }

    // Tiles are decoded one at a time into a scratch buffer and copied row by row into the image,
    // clipped at the right and bottom edges. A 61x33 page in 32x16 tiles has 2 tiles across and 3
    // down, giving 18 tiles over three planes.
    bool readTiles(const Layout& layout, bool planar, Image& image) {
        TIFF* tif = tif_.get();
        std::uint32_t tileWidth = 0, tileLength = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) || tileWidth == 0 || tileLength == 0 ||
            tileWidth % 16 != 0) {
            return false;
        }
        const std::uint64_t tileRowBytes = static_cast<std::uint64_t>(TIFFTileRowSize64(tif));
        const std::uint64_t tileBytes = tileRowBytes * tileLength;
        if (tileRowBytes == 0 || tileBytes > options_.byteLimit) return false;
        const std::uint32_t across = (layout.width + tileWidth - 1) / tileWidth;
        const std::uint32_t down = (layout.height + tileLength - 1) / tileLength;
        const std::uint32_t tiles = TIFFNumberOfTiles(tif);
        if (tiles != across * down * (planar ? layout.samples : 1u)) return false;
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
        const std::uint64_t pixelBits = std::uint64_t{layout.bits} * (planar ? 1 : layout.samples);
        bool any = false;
        failedPart_ = false;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            if (TIFFReadEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tileBytes)) < 0) {
                failedPart_ = true;
                continue;
            }
            any = true;
            const std::uint32_t plane = t / (across * down);
            const std::uint32_t column = (t % (across * down)) % across;
            const std::uint32_t row = (t % (across * down)) / across;
            // Tile widths are multiples of 16, so every tile starts on a byte.
            const std::uint64_t x = std::uint64_t{column} * tileWidth * pixelBits / 8;
            // Drops the padding past the image's right edge. At 8 bits, column 1 starts 32 bytes
            // in and copies min(32, 61 - 32) = 29 bytes.
            const std::uint64_t copy = std::min<std::uint64_t>(tileRowBytes, image.bytesPerRow - x);
            const std::uint32_t first = row * tileLength;
            // The bottom row of tiles may be partial; row 2 of a 33-high page copies only 1 row.
            const std::uint32_t rows = std::min(tileLength, layout.height - first);
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::uint8_t* to = image.data.data() +
                                   (std::uint64_t{plane} * layout.height + first + r) * image.bytesPerRow + x;
                std::memcpy(to, tile.data() + r * tileRowBytes, static_cast<std::size_t>(copy));
            }
        }
        return any;
    }

    ImageSource::Options options_;
    TIFFStream stream_;
    TIFFHandle tif_;
    // Indexed alongside offsets_; both are filled only by open.
    std::vector<FrameProperties> pages_;
    std::vector<toff_t> offsets_;
    // Set by readStrips or readTiles and read by decode right after, so it describes only the
    // latest decode.
    bool failedPart_ = false;
};

}  // namespace

// Accepts both byte orders and either version value, 42 for classic TIFF and 43 for BigTIFF; fewer
// than four bytes never match.
bool looksLikeTIFF(std::span<const std::uint8_t> head) {
    if (head.size() < 4) return false;
    const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}

std::unique_ptr<SourceBackend> openTIFF(std::shared_ptr<const ByteSource> bytes,
                                        const ImageSource::Options& options) {
    auto backend = std::make_unique<TIFFBackend>(std::move(bytes), options);
    // Returns null when libtiff cannot open the stream. An opened file whose pages all fail still
    // succeeds, with empty properties for each page.
    if (!backend->open()) return nullptr;
    return backend;
}

}  // namespace platform::image::detail
