/*
 * Decodes a PNG's parsed chunks into 8-bit RGBA. decode checks IHDR, the memory budget,
 * interlacing and the depth, joins the IDAT data in order and inflates it to the expected size,
 * then reverses the row filters in place. 16-bit rows are narrowed to 8 bits, with any tRNS match
 * taken from the full samples first. The rows are then expanded by colour type into four bytes a
 * pixel. Every error throws PNGError: malformed for damaged data, unsupported for images outside
 * what decode handles.
 */
#include "engine/images/png/png_raster.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/images/core/deflate.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/formats/images/png_error.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Samples per pixel for each colour type; 0 marks a type decode refuses.
int channelsOf(int colourType) {
    switch (colourType) {
        case 0:
        case 3:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 0;
    }
}

// Reverses the row filters in place. rows holds height rows of 1 + rowBytes bytes each; the bytes
// above the first row are zero.
void unfilterRows(Bytes& rows, std::size_t rowBytes, std::size_t height, std::size_t distance) {
    // Each stored row is one filter-type byte followed by rowBytes data bytes.
    const std::size_t stride = rowBytes + 1;
    const Bytes zeroRow(rowBytes, 0);
    const std::uint8_t* previous = zeroRow.data();
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows.data() + y * stride;
        const std::uint8_t type = row[0];
        std::uint8_t* x = row + 1;
        // Average and Paeth treat the bytes of the first pixel as having zero on the left, so
        // those lead bytes get a separate loop.
        const std::size_t lead = std::min(distance, rowBytes);
        switch (type) {
            case 0:
                break;
            case 1:
                // Bytes before distance have a zero left neighbour and stay as stored.
                for (std::size_t i = distance; i < rowBytes; ++i)
                    x[i] = static_cast<std::uint8_t>(x[i] + x[i - distance]);
                break;
            case 2:
                for (std::size_t i = 0; i < rowBytes; ++i)
                    x[i] = static_cast<std::uint8_t>(x[i] + previous[i]);
                break;
            case 3:
                // Example: up 10, left 7, stored 3 gives 3 + (17 >> 1) = 11.
                for (std::size_t i = 0; i < lead; ++i)
                    x[i] = static_cast<std::uint8_t>(x[i] + (previous[i] >> 1));
                for (std::size_t i = distance; i < rowBytes; ++i)
                    x[i] = static_cast<std::uint8_t>(x[i] + ((x[i - distance] + previous[i]) >> 1));
                break;
            case 4:
                // With the left and upper-left bytes zero, Paeth always picks the upper byte, so
                // the first pixel only adds the row above.
                for (std::size_t i = 0; i < lead; ++i) x[i] = static_cast<std::uint8_t>(x[i] + previous[i]);
                for (std::size_t i = distance; i < rowBytes; ++i) {
                    const int a = x[i - distance];
                    const int b = previous[i];
                    const int c = previous[i - distance];
                    const int pa = std::abs(b - c);
                    const int pb = std::abs(a - c);
                    const int pc = std::abs(a + b - 2 * c);
                    // Ties prefer left, then up, then upper-left; any other order would decode
                    // different bytes.
                    const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    x[i] = static_cast<std::uint8_t>(x[i] + predictor);
                }
                break;
            default:
                // Filter types above 4 do not exist.
                throw PNGError::malformed();
        }
        // The next row must predict from this row's reconstructed bytes, so this row has to be
        // finished first.
        previous = x;
    }
}

// 16-bit samples to 8 bits: the high bytes when every sample has equal halves, else rounded when
// permitted. Returns contiguous rows of width × channels bytes.
Bytes narrowSixteenBit(const Bytes& rows, std::size_t rowBytes, std::size_t height, bool allowPrecisionLoss,
                       bool& lostPrecision) {
    const std::size_t stride = rowBytes + 1;
    const std::size_t samplesPerRow = rowBytes / 2;
    bool exact = true;
    // The scan stops at the first row with a sample whose two bytes differ.
    for (std::size_t y = 0; y < height && exact; ++y) {
        const std::uint8_t* row = rows.data() + y * stride + 1;
        std::uint8_t differ = 0;
        for (std::size_t i = 0; i < samplesPerRow; ++i) differ |= row[2 * i] ^ row[2 * i + 1];
        exact = differ == 0;
    }
    // Inexact data is refused unless the caller allows loss, and lostPrecision is only set once
    // decoding goes ahead.
    if (!exact && !allowPrecisionLoss) throw PNGError::unsupported();
    Bytes out(samplesPerRow * height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rows.data() + y * stride + 1;
        std::uint8_t* target = out.data() + y * samplesPerRow;
        if (exact) {
            for (std::size_t i = 0; i < samplesPerRow; ++i) target[i] = row[2 * i];
        } else {
            for (std::size_t i = 0; i < samplesPerRow; ++i) {
                const std::uint32_t v = (std::uint32_t{row[2 * i]} << 8) | row[2 * i + 1];
                // Rounds to the nearest 8-bit level: 0x8000 gives (8,355,840 + 32,767) / 65,535 =
                // 128, and 65,535 gives 255.
                target[i] = static_cast<std::uint8_t>((v * 255 + 32'767) / 65'535);
            }
        }
    }
    lostPrecision = !exact;
    return out;
}

// Per pixel 0 where the 16-bit samples equal the tRNS colour, else 255.
Bytes sixteenBitMask(const Bytes& rows, std::size_t rowBytes, std::size_t width, std::size_t height,
                     int channels, std::span<const std::uint8_t> transparency) {
    // Works on the unfiltered raw rows, before narrowing, so two 16-bit colours that narrow to one
    // 8-bit value are still told apart.
    const std::size_t stride = rowBytes + 1;
    const std::size_t pixelBytes = 2 * static_cast<std::size_t>(channels);
    Bytes mask(width * height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rows.data() + y * stride + 1;
        for (std::size_t x = 0; x < width; ++x) {
            // The tRNS colour is compared in its stored big-endian bytes, two for each channel.
            mask[y * width + x] =
                std::memcmp(row + x * pixelBytes, transparency.data(), pixelBytes) == 0 ? 0 : 255;
        }
    }
    return mask;
}

// One layout for both the unfiltered rows and the narrowed buffer, so the expanders work on
// either.
struct Source {
    const std::uint8_t* data;  // first row's first sample
    std::size_t stride;        // from one row to the next
    int depth;                 // 1, 2, 4 or 8
};

// The sample of depth bits at index x of a row, most significant bits first.
inline unsigned sampleAt(const std::uint8_t* row, std::size_t x, int depth) {
    // Example at depth 2, x = 5: bit 10 is in byte 1, the shift is 8 − 2 − 2 = 4, and the mask is
    // 3.
    if (depth == 8) return row[x];
    const std::size_t bit = x * static_cast<std::size_t>(depth);
    const unsigned shift = 8 - static_cast<unsigned>(depth) - static_cast<unsigned>(bit & 7);
    return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
}

void expandGrey(const Source& source, std::size_t width, std::size_t height,
                std::optional<unsigned> transparentSample, std::uint8_t* out) {
    // Scaling by 255 / maximum maps depth 2 levels to multiples of 85 and depth 4 levels to
    // multiples of 17.
    const unsigned maximum = (1u << source.depth) - 1;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source.data + y * source.stride;
        for (std::size_t x = 0; x < width; ++x, out += 4) {
            const unsigned s = sampleAt(row, x, source.depth);
            const auto grey = static_cast<std::uint8_t>(s * 255 / maximum);
            out[0] = out[1] = out[2] = grey;
            // The transparent sample is compared before scaling, in the source depth.
            out[3] = transparentSample && s == *transparentSample ? 0 : 255;
        }
    }
}

void expandRGB(const Source& source, std::size_t width, std::size_t height,
               std::optional<std::array<unsigned, 3>> transparentColour, std::uint8_t* out) {
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source.data + y * source.stride;
        for (std::size_t x = 0; x < width; ++x, row += 3, out += 4) {
            out[0] = row[0];
            out[1] = row[1];
            out[2] = row[2];
            out[3] = 255;
        }
    }
    // The second pass works on the output, which by now points past its end, so it first steps
    // back to the first pixel.
    if (!transparentColour) return;
    const auto [r, g, b] = *transparentColour;
    std::uint8_t* pixel = out - 4 * width * height;
    for (std::size_t i = 0; i < width * height; ++i, pixel += 4) {
        if (pixel[0] == r && pixel[1] == g && pixel[2] == b) pixel[3] = 0;
    }
}

void expandIndexed(const Source& source, std::size_t width, std::size_t height, const PNGChunk* palette,
                   const PNGChunk* transparency, std::uint8_t* out) {
    std::array<std::array<std::uint8_t, 4>, 256> colours{};
    std::array<bool, 256> present{};
    if (palette) {
        // Stops at 256 entries or at the last complete triple; indices beyond the palette stay
        // marked absent.
        for (std::size_t i = 0; i < 256 && i * 3 + 2 < palette->data.size(); ++i) {
            const std::uint8_t alpha =
                transparency && i < transparency->data.size() ? transparency->data[i] : 255;
            colours[i] = {palette->data[i * 3], palette->data[i * 3 + 1], palette->data[i * 3 + 2], alpha};
            present[i] = true;
        }
    }
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source.data + y * source.stride;
        for (std::size_t x = 0; x < width; ++x, out += 4) {
            const unsigned index = sampleAt(row, x, source.depth);
            // An index with no palette entry, or any index when PLTE is missing, is malformed.
            if (!present[index]) throw PNGError::malformed();
            std::memcpy(out, colours[index].data(), 4);
        }
    }
}

// Reached only with 8-bit data, since 16-bit rows are narrowed first.
void expandGreyAlpha(const Source& source, std::size_t width, std::size_t height, std::uint8_t* out) {
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source.data + y * source.stride;
        for (std::size_t x = 0; x < width; ++x, row += 2, out += 4) {
            out[0] = out[1] = out[2] = row[0];
            out[3] = row[1];
        }
    }
}

void copyRGBA(const Source& source, std::size_t width, std::size_t height, std::uint8_t* out) {
    // Copies row by row because the source stride can exceed width × 4 by the filter byte.
    for (std::size_t y = 0; y < height; ++y)
        std::memcpy(out + y * width * 4, source.data + y * source.stride, width * 4);
}

// Later chunks of the same type are ignored.
const PNGChunk* firstChunk(std::span<const PNGChunk> chunks, std::string_view type) {
    const auto it =
        std::find_if(chunks.begin(), chunks.end(), [&](const PNGChunk& c) { return c.type == type; });
    return it == chunks.end() ? nullptr : &*it;
}

// A dimension field: 1 … 65,535, so the two high bytes are zero.
std::optional<std::size_t> dimension(std::span<const std::uint8_t> header, std::size_t offset) {
    // The value is read as big-endian at offset; zero and anything above 65,535 count as
    // malformed.
    const std::uint32_t value = readBigEndianUInt32(header, offset);
    if (value == 0 || value > 65'535) return std::nullopt;
    return value;
}

}  // namespace

// The depths the PNG standard allows for each colour type: indexed stops at 8, and truecolour and
// the alpha types take only 8 or 16.
bool PNGRaster::isValidBitDepth(int colourType, int depth) {
    switch (colourType) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

PNGRaster PNGRaster::decode(std::span<const PNGChunk> chunks, bool allowPrecisionLoss) {
    // IHDR must come first and carry at least its 13 bytes.
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().data.size() < 13) {
        throw PNGError::malformed();
    }
    const std::span<const std::uint8_t> header = chunks.front().data;
    const auto width = dimension(header, 0);
    const auto height = dimension(header, 4);
    if (!width || !height) throw PNGError::malformed();
    const int depth = header[8];
    const int colourType = header[9];
    const int interlace = header[12];

    const double rgbaBytes = static_cast<double>(*width) * static_cast<double>(*height) * 4;
    // The budget is checked before any inflating or allocation, so an oversized image is refused
    // early.
    if (ImageMemoryBudget::cost(ImageMemoryBudget::Kind::png, rgbaBytes) >
        ImageMemoryBudget::singleImageLimit()) {
        throw PNGError::unsupported();
    }
    if (interlace != 0) throw PNGError::unsupported();
    const int channels = channelsOf(colourType);
    if (channels == 0 || !isValidBitDepth(colourType, depth)) throw PNGError::unsupported();

    const std::size_t bitsPerPixel = static_cast<std::size_t>(depth) * static_cast<std::size_t>(channels);
    // Example: width 67 at depth 1 needs 67 bits, so (67 + 7) / 8 = 9 bytes; 16-bit RGB uses 48
    // bits a pixel.
    const std::size_t rowBytes = (*width * bitsPerPixel + 7) / 8;
    // Sub-byte pixels still step back one whole byte in the filters.
    const std::size_t distance = std::max<std::size_t>(1, bitsPerPixel / 8);

    std::size_t compressedSize = 0;
    // Sizing first lets the concatenation below reserve once and never reallocate.
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT") compressedSize += chunk.data.size();
    }
    Bytes compressed;
    compressed.reserve(compressedSize);
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT") compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
    }
    // The expected size is every row plus its filter byte; a failed inflate yields none and is
    // reported as malformed.
    auto rows = Deflate::inflate(compressed, static_cast<std::int64_t>(*height * (rowBytes + 1)));
    if (!rows) throw PNGError::malformed();
    // Freeing the compressed copy before unfiltering lowers peak memory.
    Bytes().swap(compressed);
    unfilterRows(*rows, rowBytes, *height, distance);

    const PNGChunk* transparency = firstChunk(chunks, "tRNS");
    const PNGChunk* palette = firstChunk(chunks, "PLTE");

    PNGRaster raster;
    raster.width = static_cast<int>(*width);
    raster.height = static_cast<int>(*height);
    // Kept on the raster so the encoder can tell a grey source from RGB that happens to be grey.
    raster.greyscaleSource = colourType == 0 || colourType == 4;

    // Skips the first filter byte; the stride then skips each later one.
    Source source{rows->data() + 1, rowBytes + 1, depth};
    Bytes narrowed;
    Bytes mask;
    const bool sixteen = depth == 16;
    if (sixteen) {
        if ((colourType == 0 || colourType == 2) && transparency) {
            if (transparency->data.size() != 2 * static_cast<std::size_t>(channels))
                throw PNGError::malformed();
            // The mask must come from the full 16-bit samples; the size check above keeps memcmp
            // inside the tRNS data.
            mask = sixteenBitMask(*rows, rowBytes, *width, *height, channels, transparency->data);
        }
        narrowed = narrowSixteenBit(*rows, rowBytes, *height, allowPrecisionLoss, raster.lostPrecision);
        // The raw rows are freed once narrowing has copied what it needs.
        Bytes().swap(*rows);
        // From here on every source is 8-bit with no filter bytes, width × channels a row.
        source = Source{narrowed.data(), *width * static_cast<std::size_t>(channels), 8};
    }

    raster.pixels.resize(*width * *height * 4);
    std::uint8_t* out = raster.pixels.data();
    const auto trnsValue = [&](std::size_t index) {
        // tRNS stores each value as a big-endian 16-bit number, two bytes per index.
        return (unsigned{transparency->data[2 * index]} << 8) | transparency->data[2 * index + 1];
    };
    switch (colourType) {
        case 0: {
            std::optional<unsigned> transparent;
            // Only for depths up to 8, where the sample is compared directly; 16-bit grey uses the
            // mask instead, and a tRNS shorter than two bytes is ignored.
            if (!sixteen && transparency && transparency->data.size() >= 2) transparent = trnsValue(0);
            expandGrey(source, *width, *height, transparent, out);
            break;
        }
        case 2: {
            std::optional<std::array<unsigned, 3>> transparent;
            if (!sixteen && transparency && transparency->data.size() >= 6)
                transparent = std::array<unsigned, 3>{trnsValue(0), trnsValue(1), trnsValue(2)};
            expandRGB(source, *width, *height, transparent, out);
            break;
        }
        case 3:
            expandIndexed(source, *width, *height, palette, transparency, out);
            break;
        case 4:
            expandGreyAlpha(source, *width, *height, out);
            break;
        case 6:
            copyRGBA(source, *width, *height, out);
            break;
    }
    if (!mask.empty()) {
        // For 16-bit grey or RGB with tRNS, the mask replaces the alpha of 255 set by the
        // expansion.
        for (std::size_t i = 0; i < mask.size(); ++i) out[4 * i + 3] = mask[i];
    }
    return raster;
}

}  // namespace zorvane
