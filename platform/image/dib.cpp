/*
 * Parses a bitmap's information header, in its 12, 40, 108 or 124 byte forms, into a DIBHeader and
 * expands the pixels it describes into 8-bit RGB, or RGBA when there is alpha, as a DecodedFrame.
 * readDIBHeader must run first: decodeDIB relies on the header it returns, whose depth,
 * compression and masks are already checked and whose palette, masks and optional ICC colour space
 * are already resolved. The icon flag changes both steps. The height is halved, top-down rows are
 * refused, the palette must be whole, alpha is always present, and a 1-bit mask after the colour
 * rows can hide pixels. Short or damaged data yields a frame marked incomplete, not a failure.
 */
#include "platform/image/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

constexpr std::uint32_t profileEmbedded = 0x4D424544;  // 'MBED'
// Embedded profiles larger than 64 MiB are ignored rather than read.
constexpr std::uint32_t largestProfile = 64u << 20;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// A mask must be one run of bits.
bool contiguous(std::uint32_t mask) {
    if (mask == 0) return true;
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    return (shifted & (shifted + 1)) == 0;
}

// One channel of a bit-field pixel, scaled to 0...255 by repeating its bits (5 bits abcde become
// abcdeabc), as bitmap readers commonly do; wider channels keep their top 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    std::array<std::uint8_t, 256> scaled{};

    // For narrow channels the table holds one entry per possible value, 2^bits of them. A zero
    // mask leaves bits at 0, so operator() returns 0 for that channel.
    explicit Channel(std::uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        bits = std::popcount(m);
        if (bits >= 8) return;
        for (unsigned v = 0; v < (1u << bits); ++v) {
            unsigned out = 0;
            // The copies of v are placed every bits positions from the top, until one reaches bit
            // 0 or below. For 5 bits that is v << 3 | v >> 2. For 3 bits it is v << 5 | v << 2 | v
            // >> 1. For 1 bit it is eight copies, so 0 or 255.
            for (int position = 8 - bits;; position -= bits) {
                out |= position >= 0 ? v << position : v >> -position;
                if (position <= 0) break;
            }
            scaled[v] = static_cast<std::uint8_t>(out);
        }
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        // A channel of 8 or more bits keeps its top byte: a 10-bit value is shifted right by 2.
        return bits >= 8 ? static_cast<std::uint8_t>(v >> (bits - 8)) : scaled[v];
    }
};

// Reads bytes one at a time and returns -1 once the position reaches end, so decodeRLE never reads
// past the bound it is given.
class BoundedReader {
public:
    BoundedReader(const ByteSource& source, std::uint64_t offset, std::uint64_t end)
        : reader_(source, offset), end_(end) {}
    int next() {
        if (reader_.position() >= end_) return -1;
        return reader_.readByte();
    }

private:
    SequentialReader reader_;
    std::uint64_t end_;
};

// RLE4 and RLE8 into one palette index a pixel (rows bottom-up); false when the data ended before
// the bitmap did.
bool decodeRLE(const ByteSource& source, const DIBHeader& header, std::uint64_t offset, std::uint64_t end,
               std::vector<std::uint8_t>& indices) {
    // x and y count from the bottom-left, as the stream does. put flips y so that indices ends up
    // in top-down order. It drops positions outside the bitmap but still advances x. Pixels the
    // stream never reaches keep index 0.
    const bool eight = header.compression == 1;
    const auto width = static_cast<std::uint64_t>(header.width);
    const auto height = static_cast<std::uint64_t>(header.height);
    BoundedReader in(source, offset, end);
    std::uint64_t x = 0, y = 0;
    auto put = [&](int index) {
        if (x < width && y < height) indices[(height - 1 - y) * width + x] = static_cast<std::uint8_t>(index);
        ++x;
    };
    while (y < height) {
        const int count = in.next();
        const int value = in.next();
        if (count < 0 || value < 0) return false;
        if (count > 0) {
            // Encoded mode: RLE8 repeats one index count times. RLE4 alternates the high and low
            // nibble, so {4, 0x12} gives 1 2 1 2.
            for (int i = 0; i < count; ++i) put(eight ? value : (i % 2 == 0 ? value >> 4 : value & 15));
            continue;
        }
        // After a zero count the second byte is an escape code. 0 ends the line, 1 ends the
        // bitmap, and 2 is followed by a right and up delta. Any larger value is an absolute run
        // of that many pixels.
        switch (value) {
            case 0:
                x = 0;
                ++y;
                break;
            case 1:
                return true;
            case 2: {
                const int dx = in.next();
                const int dy = in.next();
                if (dx < 0 || dy < 0) return false;
                x += static_cast<std::uint64_t>(dx);
                y += static_cast<std::uint64_t>(dy);
                break;
            }
            default: {
                const int bytes = eight ? value : (value + 1) / 2;
                int b = 0;
                for (int i = 0; i < value; ++i) {
                    if (eight || i % 2 == 0) {
                        b = in.next();
                        if (b < 0) return false;
                    }
                    put(eight ? b : (i % 2 == 0 ? b >> 4 : b & 15));
                }
                // An absolute run is padded to an even number of bytes. RLE8 with 5 pixels uses 5
                // bytes plus one pad byte. RLE4 with 4 pixels uses 2 bytes and no pad.
                if (bytes % 2 == 1 && in.next() < 0) return false;
            }
        }
    }
    // Filling every row without an end-of-bitmap code still counts as complete.
    return true;
}

}  // namespace

std::optional<DIBHeader> readDIBHeader(const ByteSource& source, std::uint64_t offset, std::uint64_t end,
                                       bool icon) {
    // end is clamped to the source size. The 124-byte buffer fits the largest accepted header. The
    // size field is read on its own before the rest of the header is read.
    end = std::min(end, source.size());
    std::uint8_t h[124];
    if (offset >= end || end - offset < 12 || !source.readExact(offset, h, 4)) return std::nullopt;
    DIBHeader d;
    d.headerSize = le32(h);
    if (d.headerSize != 12 && d.headerSize != 40 && d.headerSize != 108 && d.headerSize != 124)
        return std::nullopt;
    if (end - offset < d.headerSize || !source.readExact(offset, h, d.headerSize)) return std::nullopt;
    std::int64_t height = 0;
    std::uint32_t colorsUsed = 0;
    if (d.headerSize == 12) {
        // The core header has unsigned 16-bit dimensions, so its height is never negative and such
        // a bitmap is never top-down.
        d.width = le16(h + 4);
        height = le16(h + 6);
        d.bitCount = le16(h + 10);
    } else {
        d.width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        d.bitCount = le16(h + 14);
        d.compression = le32(h + 16);
        const auto xDensity = static_cast<std::int32_t>(le32(h + 24));
        const auto yDensity = static_cast<std::int32_t>(le32(h + 28));
        // Density is in pixels per metre and is kept only when both axes are positive.
        if (xDensity > 0 && yDensity > 0) {
            d.dpiWidth = dotsPerInch(xDensity, 0.0254);
            d.dpiHeight = dotsPerInch(yDensity, 0.0254);
        }
        colorsUsed = le32(h + 32);
    }
    if (d.width <= 0 || height == 0) return std::nullopt;
    switch (d.bitCount) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            return std::nullopt;
    }
    const bool rle = d.compression == 1 || d.compression == 2;
    // RLE8 is allowed only at 8 bits, RLE4 only at 4 bits, and bit fields only at 16 or 32 bits.
    // Compression 0 goes with any depth listed above, and anything above 3 is refused.
    if ((d.compression == 1 && d.bitCount != 8) || (d.compression == 2 && d.bitCount != 4) ||
        (d.compression == 3 && d.bitCount != 16 && d.bitCount != 32) || d.compression > 3) {
        return std::nullopt;
    }
    if (height < 0) {
        // Top-down rows; never for compressed bitmaps or icons.
        if (icon || rle) return std::nullopt;
        d.topDown = true;
        height = -height;
    }
    // An icon's height counts its colour rows and its mask rows together. A stored 64 on a 32-wide
    // icon means 32 rows, and a stored ±1 becomes 0 and is refused below.
    if (icon) height /= 2;
    if (height == 0) return std::nullopt;
    d.height = height;

    std::uint64_t paletteStart = offset + d.headerSize;
    if (d.compression == 3) {
        // A 40-byte header carries its three masks, without alpha, in 12 bytes after it, which
        // moves the palette start. The 108 and 124 byte headers hold all four masks inside the
        // header.
        if (d.headerSize == 40) {
            std::uint8_t m[12];
            if (end - paletteStart < 12 || !source.readExact(paletteStart, m, 12)) return std::nullopt;
            d.masks = {le32(m), le32(m + 4), le32(m + 8), 0};
            paletteStart += 12;
        } else {
            d.masks = {le32(h + 40), le32(h + 44), le32(h + 48), le32(h + 52)};
        }
    } else if (d.bitCount == 16) {
        // Without bit fields, 16-bit pixels are 5-5-5 with the top bit unused. 32-bit pixels are
        // 8-8-8, and the top byte counts as alpha only in icons.
        d.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (d.bitCount == 32) {
        d.masks = {0xFF0000, 0xFF00, 0xFF, icon ? 0xFF000000u : 0u};
    }
    // Channel assumes each mask is a single run of bits.
    if (!std::all_of(d.masks.begin(), d.masks.end(), contiguous)) return std::nullopt;

    d.paletteEnd = paletteStart - offset;
    if (d.bitCount <= 8) {
        const std::uint64_t entrySize = d.headerSize == 12 ? 3 : 4;
        // With colours used at 0 the palette holds 2^bitCount entries. The count read is capped at
        // 256 and at what fits before end. Entries are 3 bytes after a core header and 4 bytes
        // after the others.
        const std::uint64_t declared = colorsUsed != 0 ? colorsUsed : (std::uint64_t{1} << d.bitCount);
        const std::uint64_t room = (end - paletteStart) / entrySize;
        // An icon's pixels follow its palette, which must be whole; a file's palette may be cut
        // short by where its pixels begin.
        if (icon && declared > room) return std::nullopt;
        const std::uint64_t count = std::min<std::uint64_t>({declared, room, 256});
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * entrySize));
        if (!source.readExact(paletteStart, bytes.data(), bytes.size())) return std::nullopt;
        d.palette.resize(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < d.palette.size(); ++i) {
            const std::uint8_t* e = bytes.data() + i * entrySize;
            // Entries are stored blue, green, red; they are kept as red, green, blue.
            d.palette[i] = {e[2], e[1], e[0]};
        }
        // paletteEnd is relative to offset. An icon's counts every declared entry, because its
        // pixels start after them. A file's counts only the entries read.
        d.paletteEnd += (icon ? declared : count) * entrySize;
    }

    // Only a 124-byte header can point to an embedded profile, and its offset is counted from the
    // header start. A profile under 132 bytes, the ICC header plus its tag count, is skipped. So
    // is a profile past the source or one that is not RGB, which leaves the later sRGB default.
    if (d.headerSize == 124 && le32(h + 56) == profileEmbedded) {
        const std::uint64_t at = offset + le32(h + 112);
        const std::uint32_t size = le32(h + 116);
        if (size >= 132 && size <= largestProfile && at <= source.size() && source.size() - at >= size) {
            std::vector<std::uint8_t> icc(size);
            if (source.readExact(at, icc.data(), icc.size())) {
                auto space = ColorSpace::fromICC(icc);
                if (space && space->model() == ColorModel::rgb) d.colorSpace = std::move(space);
            }
        }
    }
    return d;
}

std::optional<DecodedFrame> decodeDIB(const ByteSource& source, const DIBHeader& header,
                                      std::uint64_t pixelOffset, std::uint64_t end, std::uint64_t byteLimit,
                                      bool icon) {
    end = std::min(end, source.size());
    const auto width = static_cast<std::uint64_t>(header.width);
    const auto height = static_cast<std::uint64_t>(header.height);
    // Icons always get an alpha byte. Other bitmaps get one only when the header has an alpha
    // mask.
    const bool alpha = icon || header.masks[3] != 0;
    const int components = alpha ? 4 : 3;
    const std::uint64_t outStride = width * components;
    const bool rle = header.compression == 1 || header.compression == 2;
    const std::uint64_t indexBytes = rle ? width * height : 0;
    // The limit covers the output plus the RLE index buffer. A 2^24 × 2^24 24-bit bitmap asks for
    // 3 × 2^48 bytes and is refused here.
    if (width > (std::uint64_t{1} << 31) || height > (std::uint64_t{1} << 31) ||
        outStride * height + indexBytes > byteLimit) {
        return std::nullopt;
    }

    DecodedFrame frame;
    frame.complete = true;
    Image& image = frame.image;
    image.width = header.width;
    image.height = header.height;
    image.bitsPerComponent = 8;
    image.componentsPerPixel = components;
    image.alphaInfo = alpha ? AlphaInfo::last : AlphaInfo::none;
    image.colorSpace = header.colorSpace.value_or(ColorSpace::sRGB());
    image.bytesPerRow = static_cast<std::size_t>(outStride);
    // Pixels never written, such as those in missing rows, skipped RLE areas or indices past the
    // palette, stay black. When there is alpha they are also opaque.
    assignZeros(image.data, static_cast<std::size_t>(outStride * height));
    if (alpha) {
        for (std::size_t i = 3; i < image.data.size(); i += 4) image.data[i] = 255;
    }
    const auto& palette = header.palette;
    auto paletteColour = [&](unsigned index, std::uint8_t* out) {
        if (index < palette.size()) std::memcpy(out, palette[index].data(), 3);
    };

    // Stored rows are padded to 4 bytes. Two 24-bit pixels need 6 bytes and take 8, since (48 +
    // 31) / 32 × 4 = 8.
    const std::uint64_t rowBytes = (width * static_cast<std::uint64_t>(header.bitCount) + 31) / 32 * 4;
    if (rle) {
        std::vector<std::uint8_t> indices(static_cast<std::size_t>(indexBytes), 0);
        // Complete only if the pixel data starts inside the bound and the RLE stream ended cleanly
        // or filled every row.
        frame.complete = pixelOffset < end && decodeRLE(source, header, pixelOffset, end, indices);
        for (std::uint64_t i = 0; i < width * height; ++i)
            paletteColour(indices[i], &image.data[i * components]);
    } else {
        const Channel red(header.masks[0]), green(header.masks[1]), blue(header.masks[2]),
            alphaOf(header.masks[3]);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
        for (std::uint64_t r = 0; r < height; ++r) {
            const std::uint64_t at = pixelOffset + r * rowBytes;
            // A short or unreadable row stops decoding. Rows already read are kept and the frame
            // is marked incomplete.
            if (at > end || end - at < rowBytes || !source.readExact(at, row.data(), row.size())) {
                frame.complete = false;
                break;
            }
            // Stored rows run bottom-up unless the header said top-down.
            std::uint8_t* out = image.data.data() + (header.topDown ? r : height - 1 - r) * outStride;
            const std::uint8_t* in = row.data();
            switch (header.bitCount) {
                case 1:
                case 2:
                case 4:
                case 8: {
                    const int bits = header.bitCount;
                    const unsigned perByte = 8 / bits;
                    const unsigned mask = (1u << bits) - 1;
                    for (std::uint64_t x = 0; x < width; ++x, out += components) {
                        // Packed pixels start at the high bits. At 4 bits, even x uses shift 4 and
                        // odd x uses shift 0. At 1 bit, x % 8 == 0 uses shift 7.
                        const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(x % perByte));
                        paletteColour((in[x / perByte] >> shift) & mask, out);
                    }
                    break;
                }
                case 24:
                    for (std::uint64_t x = 0; x < width; ++x, in += 3, out += components) {
                        out[0] = in[2];
                        out[1] = in[1];
                        out[2] = in[0];
                    }
                    break;
                default:
                    for (std::uint64_t x = 0; x < width; ++x, out += components) {
                        std::uint32_t v;
                        if (header.bitCount == 16) {
                            v = le16(in);
                            in += 2;
                        } else {
                            v = le32(in);
                            in += 4;
                        }
                        out[0] = red(v);
                        out[1] = green(v);
                        out[2] = blue(v);
                        // A 16-bit icon has no alpha mask, so its pixels are set opaque here.
                        if (alpha) out[3] = header.masks[3] ? alphaOf(v) : 255;
                    }
            }
        }
    }

    if (!alpha) return frame;
    bool anyAlpha = false;
    for (std::size_t i = 3; i < image.data.size() && !anyAlpha; i += 4) anyAlpha = image.data[i] != 0;
    // Real alpha is kept only when it came from an alpha mask. A palette or 24-bit icon reaches
    // this point with 255 everywhere and falls through, so its AND mask still applies.
    if (anyAlpha && header.masks[3] != 0) return frame;
    // All alpha zero: a writer that filled the byte with nothing. An icon's mask says what shows.
    for (std::size_t i = 3; i < image.data.size(); i += 4) image.data[i] = 255;
    if (!icon) return frame;
    // The AND mask is 1 bit per pixel, padded to 4 bytes a row, and starts right after the colour
    // rows. A 16-wide icon has 4-byte mask rows.
    const std::uint64_t maskStride = (width + 31) / 32 * 4;
    const std::uint64_t maskOffset = pixelOffset + rowBytes * height;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(maskStride));
    for (std::uint64_t r = 0; r < height; ++r) {
        const std::uint64_t at = maskOffset + r * maskStride;
        if (at > end || end - at < maskStride || !source.readExact(at, row.data(), row.size())) {
            frame.complete = false;
            break;
        }
        std::uint8_t* out = image.data.data() + (height - 1 - r) * outStride;
        for (std::uint64_t x = 0; x < width; ++x) {
            // A set bit hides the pixel. If mask rows are missing, the pixels below them stay
            // opaque and the frame is marked incomplete.
            if ((row[x / 8] >> (7 - x % 8)) & 1) out[x * 4 + 3] = 0;
        }
    }
    return frame;
}

}  // namespace platform::image::detail
