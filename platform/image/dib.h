#pragma once

// Device-independent bitmaps, the pixel store of BMP files and of the bitmap entries of icons:
// the 12-, 40-, 108- and 124-byte headers, 1 to 32 bits a pixel, RLE4 and RLE8, bit-field masks,
// rows either way up. Internal to the image layer.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/image_source.h"

namespace platform::image::detail {

struct DIBHeader {
    std::uint32_t headerSize = 0;
    std::int64_t width = 0;
    // Rows as stored: the bitmap's own height (half the header's for an icon, whose mask follows).
    std::int64_t height = 0;
    bool topDown = false;
    int bitCount = 0;
    // 0 plain, 1 RLE8, 2 RLE4, 3 bit fields.
    std::uint32_t compression = 0;
    // Red, green, blue and alpha masks of 16- and 32-bit pixels; alpha 0 means none.
    std::array<std::uint32_t, 4> masks{};
    // BGR(x) colours of an indexed bitmap.
    std::vector<std::array<std::uint8_t, 3>> palette;
    // Where the palette ends, counted from the header's start.
    std::uint64_t paletteEnd = 0;
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
    // An embedded ICC profile (never a linked one: that would name a file on this machine).
    std::optional<ColorSpace> colorSpace;
};

// The header at offset, which may run at most to end. icon: the header's height counts the
// bitmap and its mask, the palette follows the header whatever its size field says, and 32-bit
// pixels carry alpha. None when the header is broken or of a kind not read here.
std::optional<DIBHeader> readDIBHeader(const ByteSource& source, std::uint64_t offset, std::uint64_t end,
                                       bool icon);

// Decodes the pixels at pixelOffset (up to end) into 8-bit RGB, or RGBA when the header has an
// alpha mask or icon is true. An icon's AND mask follows its pixels; a 32-bit icon whose alpha is
// all zero takes its transparency from that mask. None when the pixels would pass byteLimit;
// incomplete when the data end early.
std::optional<DecodedFrame> decodeDIB(const ByteSource& source, const DIBHeader& header,
                                      std::uint64_t pixelOffset, std::uint64_t end, std::uint64_t byteLimit,
                                      bool icon);

}  // namespace platform::image::detail
