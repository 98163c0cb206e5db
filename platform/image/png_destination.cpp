// The PNG destination: libpng writes the header and the image data; the colour profile, Exif and
// XMP chunks are added here, so their bytes go into the file exactly as given.

#include <png.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/image/destination_backend.h"

namespace platform::image {

namespace {

// Appends v as four bytes, most significant first, the order PNG uses for every length and
// checksum; 13, for example, becomes 00 00 00 0D.
void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Builds one whole chunk: the length, the four-byte type, the data, then a CRC-32. The CRC covers
// only the type and the data, because start is taken after the length has been written. type must
// point at four readable bytes.
void appendChunk(std::vector<std::uint8_t>& out, const char* type, std::span<const std::uint8_t> data) {
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBE32(out,
            static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Compresses the whole input in one call at zlib level 9. compressBound sizes the buffer for any
// input, so a failure here is a zlib error and gives nullopt. On success, out is cut down to the
// bytes actually written.
std::optional<std::vector<std::uint8_t>> deflateAll(std::span<const std::uint8_t> data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        return std::nullopt;
    out.resize(size);
    return out;
}

// Owns the libpng write and info structures for one encode and collects the encoded bytes in out.
// The destructor frees whatever was created, so every early return after a partial setup still
// cleans up.
struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> out;
    ~Writer() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// libpng's write callback. The io pointer is the Writer registered in writePNG, so everything
// libpng emits is appended to memory and nothing goes to a file.
void write(png_structp png, png_bytep data, std::size_t length) {
    auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
    writer->out.insert(writer->out.end(), data, data + length);
}
// Nothing is buffered, so there is nothing to flush.
void flush(png_structp) {}
// libpng's error handler. It jumps back to the setjmp in writePNG, which then returns false; it
// must not return normally.
void failed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Warnings are dropped and do not stop the write.
void warned(png_structp, png_const_charp) {}

// Every libpng call for the file runs after the setjmp, so an error at any step comes back here as
// false, and the caller then discards the partial w.out.
bool writePNG(Writer& w, const Image& image, int colorType, png_bytepp rows) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_set_write_fn(w.png, &w, write, flush);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 image.bitsPerComponent, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    // PNG stores 16-bit samples big-endian, while the rows are in machine order, so on a
    // little-endian host libpng swaps each sample's two bytes as it writes them.
    if (image.bitsPerComponent == 16 && std::endian::native == std::endian::little) png_set_swap(w.png);
    // An unused slot after the colour samples is filler; this tells libpng to drop it, so a 4-slot
    // RGBX row is written as RGB.
    if (image.alphaInfo == AlphaInfo::skipLast) png_set_filler(w.png, 0, PNG_FILLER_AFTER);
    png_write_image(w.png, rows);
    png_write_end(w.png, w.info);
    return true;
}

class PNGDestination final : public detail::SingleImageDestination {
public:
    using SingleImageDestination::SingleImageDestination;

private:
    // Checks that the image maps directly onto a PNG colour type, encodes it with libpng, then
    // splices the profile, resolution, Exif and XMP chunks in after IHDR. Any failure gives
    // nullopt.
    std::optional<std::vector<std::uint8_t>> encodeImage(const Image& image,
                                                         const DestinationOptions& options) override {
        // PNG stores width and height as 31-bit values, and a zero-sized image has no rows.
        if (image.width <= 0 || image.height <= 0 || image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF) {
            return std::nullopt;
        }
        // Only 8- and 16-bit samples are written. Premultiplied alpha is refused because PNG holds
        // straight alpha.
        if ((image.bitsPerComponent != 8 && image.bitsPerComponent != 16) ||
            image.alphaInfo == AlphaInfo::premultipliedLast) {
            return std::nullopt;
        }
        const ColorModel model = image.colorSpace.model();
        const int colours = image.colorComponents();
        int colorType = 0;
        // Grey needs exactly 1 colour component and RGB exactly 3; each gets the alpha variant
        // when the image has an alpha channel. Any other model, such as CMYK, is refused.
        if (model == ColorModel::monochrome && colours == 1) {
            colorType = image.hasAlphaChannel() ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
        } else if (model == ColorModel::rgb && colours == 3) {
            colorType = image.hasAlphaChannel() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        } else {
            return std::nullopt;
        }
        // This is the number of bytes libpng takes from each row, filler slots included. For width
        // 100, 4 components and 16 bits it is 100 × 4 × 2 = 800.
        const std::uint64_t rowBytes =
            std::uint64_t(image.width) * image.componentsPerPixel * (image.bitsPerComponent / 8);
        // The last row needs only rowBytes, not a whole stride. With height 3, stride 1024 and
        // rowBytes 800, the data must hold 2 × 1024 + 800 = 2848 bytes.
        if (image.bytesPerRow < rowBytes ||
            image.data.size() < image.bytesPerRow * std::uint64_t(image.height - 1) + rowBytes) {
            return std::nullopt;
        }
        Writer w;
        // failed and warned replace libpng's default handlers, so errors reach the setjmp in
        // writePNG.
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failed, warned);
        if (!w.png) return std::nullopt;
        w.info = png_create_info_struct(w.png);
        if (!w.info) return std::nullopt;
        // libpng takes one pointer per row, each y strides into the data. The const_cast only
        // matches libpng's pointer type; libpng reads these rows while writing.
        std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
        for (std::size_t y = 0; y < rows.size(); ++y) {
            rows[y] = const_cast<png_bytep>(image.data.data() + y * image.bytesPerRow);
        }
        if (!writePNG(w, image, colorType, rows.data())) return std::nullopt;

        // Our chunks go right after IHDR (signature 8 bytes, IHDR 25).
        constexpr std::size_t afterHeader = 8 + 25;
        // afterHeader counts the signature plus IHDR's length, type, 13 data bytes and CRC. This
        // check keeps the insert position below inside out.
        if (w.out.size() < afterHeader) return std::nullopt;
        std::vector<std::uint8_t> extra;
        if (options.icc && !options.icc->empty()) {
            const auto compressed = deflateAll(*options.icc);
            if (!compressed) return std::nullopt;
            // iCCP data is a profile name ("ICC"), its terminating zero, compression method 0,
            // then the zlib stream.
            std::vector<std::uint8_t> data{'I', 'C', 'C', 0, 0};
            data.insert(data.end(), compressed->begin(), compressed->end());
            appendChunk(extra, "iCCP", data);
        }
        // pHYs stores pixels per metre, and an inch is 0.0254 m. So 72 dpi becomes lround(72 /
        // 0.0254) = 2835, and the final byte 1 marks the unit as the metre.
        if (options.dpiWidth && options.dpiHeight && *options.dpiWidth > 0 && *options.dpiHeight > 0) {
            std::vector<std::uint8_t> data;
            putBE32(data, static_cast<std::uint32_t>(std::lround(*options.dpiWidth / 0.0254)));
            putBE32(data, static_cast<std::uint32_t>(std::lround(*options.dpiHeight / 0.0254)));
            data.push_back(1);
            appendChunk(extra, "pHYs", data);
        }
        // The Exif bytes go into eXIf exactly as given.
        if (options.exif && !options.exif->empty()) appendChunk(extra, "eXIf", *options.exif);
        // The XMP packet is stored uncompressed in an iTXt chunk under the XMP keyword, in the
        // layout that xmpOfText in the PNG source reads back.
        if (options.xmp && !options.xmp->empty()) {
            static constexpr char keyword[] = "XML:com.adobe.xmp";
            std::vector<std::uint8_t> data(keyword, keyword + sizeof keyword);  // with its zero byte
            data.insert(data.end(), {0, 0, 0, 0});  // uncompressed, no language, no translated keyword
            data.insert(data.end(), options.xmp->begin(), options.xmp->end());
            appendChunk(extra, "iTXt", data);
        }
        // Placing these chunks right after IHDR puts them before PLTE and IDAT, where PNG requires
        // iCCP and pHYs to be. writePNG sets none of them, so no chunk appears twice.
        w.out.insert(w.out.begin() + afterHeader, extra.begin(), extra.end());
        return std::move(w.out);
    }
};

}  // namespace

namespace detail {

// Returns the PNG destination for path; encodeImage runs later through the base class.
std::unique_ptr<ImageDestination> makePNGDestination(const std::filesystem::path& path) {
    return std::make_unique<PNGDestination>(path);
}

}  // namespace detail

}  // namespace platform::image
