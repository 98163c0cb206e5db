/*
 * Wraps libpng for tests. write turns an Image description (header fields, packed rows, optional
 * palette and transparency, allowed filters) into a PNG file in memory, and readRGBA decodes any
 * PNG into 8-bit RGBA. Both install detail::fail so libpng errors surface as std::runtime_error.
 * Both destroy their libpng structures on success and in a catch-all before rethrowing. I/O runs
 * through callbacks: append grows a byte vector, and read copies from a Reader that tracks its
 * offset.
 */
#pragma once

// Test helpers: PNG files written and read by libpng, the reference the engine's own PNG code is
// held against. Header-only; the tests link libpng.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace libpng_test {

using Bytes = std::vector<std::uint8_t>;

// One PNG to write. The defaults describe a 1 × 1 8-bit RGB image with no interlacing and every
// filter allowed.
struct Image {
    int width = 1;
    int height = 1;
    int colourType = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    Bytes rows;                         // packed samples, rowBytes() a row, 16-bit ones big-endian
    std::optional<Bytes> palette;       // PLTE data
    std::optional<Bytes> transparency;  // tRNS as stored: indexed alphas, or 2 or 6 bytes of colour
    // Bit mask of the row filters libpng may choose from, passed straight to png_set_filter.
    int filters = PNG_ALL_FILTERS;

    // Samples per pixel by colour type; grey and palette fall to the default of 1.
    int channels() const {
        switch (colourType) {
            case PNG_COLOR_TYPE_RGB:
                return 3;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                return 2;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                return 4;
            default:
                return 1;
        }
    }
    std::size_t rowBytes() const {
        // Bits per row, rounded up to whole bytes. For example, width 5 grey at depth 1 is 5 bits
        // in 1 byte, and width 3 RGB at depth 16 is 144 bits, 18 bytes.
        return (static_cast<std::size_t>(width) * static_cast<std::size_t>(depth * channels()) + 7) / 8;
    }
};

namespace detail {
// libpng's error handler must not return, so throwing here unwinds out of libpng into the catch
// blocks below.
inline void fail(png_structp, png_const_charp message) {
    throw std::runtime_error(std::string("libpng: ") + message);
}
// Warnings are dropped.
inline void quiet(png_structp, png_const_charp) {}
inline void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
inline void flush(png_structp) {}
struct Reader {
    const Bytes* bytes;
    std::size_t offset = 0;
};
inline void read(png_structp png, png_bytep data, png_size_t length) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    // A short file goes through png_error and so reaches fail, becoming a runtime_error.
    if (reader->offset + length > reader->bytes->size()) png_error(png, "read past the end");
    std::memcpy(data, reader->bytes->data() + reader->offset, length);
    reader->offset += length;
}
}  // namespace detail

// The PNG file libpng writes for the image. Errors are thrown as C++ exceptions from libpng's
// callbacks, which the library was built to let pass (it is C with no destructors to skip).
inline Bytes write(const Image& image) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::fail, detail::quiet);
    png_infop info = png_create_info_struct(png);
    try {
        png_set_write_fn(png, &out, detail::append, detail::flush);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                     image.depth, image.colourType,
                     image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(png, 0, image.filters);
        if (image.palette) {
            // PLTE data holds 3 bytes per entry, and the integer division drops any trailing
            // partial entry.
            std::vector<png_color> colours(image.palette->size() / 3);
            for (std::size_t i = 0; i < colours.size(); ++i)
                colours[i] = {(*image.palette)[3 * i], (*image.palette)[3 * i + 1],
                              (*image.palette)[3 * i + 2]};
            png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
        }
        if (image.transparency) {
            const Bytes& t = *image.transparency;
            if (image.colourType == PNG_COLOR_TYPE_PALETTE) {
                png_set_tRNS(png, info, t.data(), static_cast<int>(t.size()), nullptr);
            } else {
                png_color_16 colour{};
                // Non-palette tRNS stores 16-bit big-endian samples: 2 bytes of grey, or 6 bytes
                // of red, green and blue.
                auto value = [&](std::size_t i) {
                    return static_cast<png_uint_16>((t[2 * i] << 8) | t[2 * i + 1]);
                };
                if (image.colourType == PNG_COLOR_TYPE_GRAY) {
                    colour.gray = value(0);
                } else {
                    colour.red = value(0);
                    colour.green = value(1);
                    colour.blue = value(2);
                }
                png_set_tRNS(png, info, nullptr, 0, &colour);
            }
        }
        png_write_info(png, info);
        // png_set_interlace_handling returns the pass count (7 for Adam7). Every full row is fed
        // on each pass, and libpng picks out the pixels each pass needs.
        const int passes = image.interlaced ? png_set_interlace_handling(png) : 1;
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < image.height; ++y) {
                // Row y starts at y × rowBytes(), so rows must hold at least height × rowBytes()
                // bytes.
                png_write_row(png, const_cast<png_bytep>(image.rows.data() + y * image.rowBytes()));
            }
        }
        png_write_end(png, info);
    } catch (...) {
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

struct Decoded {
    int width = 0;
    int height = 0;
    Bytes rgba;
};

// libpng's expansion to 8-bit RGBA: palettes and low-depth greys expanded, tRNS made alpha,
// 16-bit samples cut to their high bytes, greys spread to RGB, a missing alpha filled with 255.
inline Decoded readRGBA(const Bytes& file) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::fail, detail::quiet);
    png_infop info = png_create_info_struct(png);
    detail::Reader reader{&file};
    Decoded decoded;
    try {
        png_set_read_fn(png, &reader, detail::read);
        // CRC mismatches on both critical and ancillary chunks are ignored, and the chunk data is
        // used anyway.
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
        png_read_info(png, info);
        const int colourType = png_get_color_type(png, info);
        const int depth = png_get_bit_depth(png, info);
        if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        // tRNS is looked up before the transforms are applied, so a tRNS chunk becomes the alpha
        // channel and no filler is added on top.
        const bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        if (hasTransparency) png_set_tRNS_to_alpha(png);
        if (depth == 16) png_set_strip_16(png);
        if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        // An image with neither alpha nor tRNS gets an opaque alpha after each pixel, so every
        // colour type ends at four samples.
        if (!(colourType & PNG_COLOR_MASK_ALPHA) && !hasTransparency)
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        // Lets png_read_image run every interlace pass, so the rows come back as the finished
        // image.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        decoded.width = static_cast<int>(png_get_image_width(png, info));
        decoded.height = static_cast<int>(png_get_image_height(png, info));
        const std::size_t rowBytes = png_get_rowbytes(png, info);
        // Checks that the transforms really produced 4 bytes per pixel before the buffer is sized
        // from rowBytes.
        if (rowBytes != static_cast<std::size_t>(decoded.width) * 4) png_error(png, "not RGBA");
        decoded.rgba.resize(rowBytes * static_cast<std::size_t>(decoded.height));
        std::vector<png_bytep> rows(static_cast<std::size_t>(decoded.height));
        for (int y = 0; y < decoded.height; ++y)
            rows[y] = decoded.rgba.data() + static_cast<std::size_t>(y) * rowBytes;
        png_read_image(png, rows.data());
        // Consumes the chunks after the image data without keeping them, since no end info struct
        // is given.
        png_read_end(png, nullptr);
    } catch (...) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return decoded;
}

}  // namespace libpng_test
