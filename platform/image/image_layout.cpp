/*
 * Converts an image whose samples are kept as stored into the standard layout. standardLayoutOf
 * first validates the depth, sample format, component count, colour map size and buffer size. It
 * then builds a table that scales the input range to 8 or 16 bits. Each row is unpacked to 16-bit
 * values, gathered from every plane when planar. The values are looked up in the colour map or
 * scaled by the table, inverted for white-as-zero, and stored as bytes or native 16-bit words.
 */
#include "platform/image/image_layout.h"

#include <algorithm>
#include <cstring>

namespace platform::image {

namespace {

// Colour samples per pixel for a model; the 0 returned for any other model makes standardLayoutOf
// refuse the image.
int modelComponents(ColorModel model) {
    switch (model) {
        case ColorModel::monochrome:
            return 1;
        case ColorModel::rgb:
            return 3;
        case ColorModel::cmyk:
            return 4;
        default:
            return 0;
    }
}

// Unpacks one row of count samples of bits each (MSB first, 16 bits in the machine's order).
void unpack(const std::uint8_t* in, int bits, std::size_t count, std::uint16_t* out) {
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
    } else if (bits == 16) {
        // 16-bit samples are already in the machine's order, so one copy does.
        std::memcpy(out, in, count * 2);
    } else {
        // bit runs on across byte boundaries, MSB first, so samples are packed within a row. For
        // example, with bits = 4 and in[0] = 0xA5, out[0] is 10 and out[1] is 5.
        std::uint64_t bit = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            for (int b = 0; b < bits; ++b, ++bit) v = (v << 1) | ((in[bit >> 3] >> (7 - (bit & 7))) & 1u);
            out[i] = static_cast<std::uint16_t>(v);
        }
    }
}

// An entry that is an 8-bit value c stretched to c * 257 (255 → 65535, 128 → 32896) is exactly one
// with v % 257 == 0, so v / 257 loses nothing.
bool mapIsEightBit(const std::vector<std::uint16_t>& map) {
    return std::all_of(map.begin(), map.end(), [](std::uint16_t v) { return v % 257 == 0; });
}

}  // namespace

std::optional<Image> standardLayoutOf(const Image& image) {
    const int bits = image.bitsPerComponent;
    // More than 16 bits would fit neither the uint16_t unpack buffers nor the scale table.
    if (image.width <= 0 || image.height <= 0 || bits < 1 || bits > 16 ||
        image.sampleFormat != SampleFormat::unsignedInteger) {
        return std::nullopt;
    }
    const int colours = image.isIndexed() ? 1 : modelComponents(image.colorSpace.model());
    const int samples = image.componentsPerPixel;
    const int extra = samples - colours;
    // extra counts the samples beyond the colours; only 0 or 1 is accepted.
    if (colours == 0 || extra < 0 || extra > 1) return std::nullopt;
    // The map must hold 2^bits RGB entries per colour, for example 3 × 256 for 8 bits, so every
    // unpacked index lands inside it.
    if (image.isIndexed() && (image.colorSpace.model() != ColorModel::rgb ||
                              image.colorMap.size() != 3 * (std::size_t{1} << bits))) {
        return std::nullopt;
    }
    const auto width = static_cast<std::uint64_t>(image.width);
    const auto height = static_cast<std::uint64_t>(image.height);
    // A planar row holds one sample per pixel, a packed row all of them. rowBytes rounds up to
    // whole bytes: 3 pixels × 3 samples × 4 bits is 36 bits, which becomes 5 bytes.
    const std::uint64_t rowSamples = image.planar ? width : width * static_cast<std::uint64_t>(samples);
    const std::uint64_t rowBytes = (rowSamples * static_cast<std::uint64_t>(bits) + 7) / 8;
    const std::uint64_t planes = image.planar ? static_cast<std::uint64_t>(samples) : 1;
    // Dividing instead of multiplying avoids overflow; data must hold bytesPerRow for every row of
    // every plane.
    if (image.bytesPerRow < rowBytes || image.data.size() / planes / height < image.bytesPerRow) {
        return std::nullopt;
    }

    const bool indexedEight = image.isIndexed() && mapIsEightBit(image.colorMap);
    // Indexed output depth follows the map rather than bits; direct samples become 8 bits up to 8
    // bits, and 16 above that.
    const int outBits = image.isIndexed() ? (indexedEight ? 8 : 16) : (bits <= 8 ? 8 : 16);
    const std::uint32_t inTop = (1u << bits) - 1;
    const std::uint32_t outTop = outBits == 8 ? 255u : 65535u;
    const int outColours = image.isIndexed() ? 3 : colours;
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.bitsPerComponent = outBits;
    out.componentsPerPixel = outColours + extra;
    // A single extra sample keeps the source's alpha meaning; with none declared, it becomes
    // padding.
    out.alphaInfo = extra == 0                           ? AlphaInfo::none
                    : image.alphaInfo == AlphaInfo::none ? AlphaInfo::skipLast
                                                         : image.alphaInfo;
    out.colorSpace = image.colorSpace;
    // Output rows are tightly packed, without padding.
    out.bytesPerRow = static_cast<std::size_t>(width) * out.componentsPerPixel * (outBits / 8);
    out.data.resize(out.bytesPerRow * static_cast<std::size_t>(height));

    // Scaling by table: at most 65,536 entries, filled once.
    std::vector<std::uint16_t> scale(std::size_t{inTop} + 1);
    for (std::uint32_t v = 0; v <= inTop; ++v) {
        // Rounded linear scaling. From 4 bits to 8, v = 1 gives (255 + 7) / 15 = 17 and v = 15
        // gives 255; from 8 bits to 8 it is the identity.
        scale[v] = static_cast<std::uint16_t>((std::uint64_t{v} * outTop + inTop / 2) / inTop);
    }
    const std::size_t entries = std::size_t{1} << bits;
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * samples);
    // Sized, and used, only for planar input.
    std::vector<std::uint16_t> plane(image.planar ? static_cast<std::size_t>(width) : 0);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(width) * out.componentsPerPixel);
    for (std::uint64_t y = 0; y < height; ++y) {
        if (image.planar) {
            for (int s = 0; s < samples; ++s) {
                const std::uint8_t* in =
                    image.data.data() + (static_cast<std::uint64_t>(s) * height + y) * image.bytesPerRow;
                unpack(in, bits, plane.size(), plane.data());
                // Interleaves this plane's samples into slot s of each pixel.
                for (std::size_t x = 0; x < plane.size(); ++x) row[x * samples + s] = plane[x];
            }
        } else {
            unpack(image.data.data() + y * image.bytesPerRow, bits, row.size(), row.data());
        }
        std::uint16_t* to = values.data();
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const std::uint16_t* from = row.data() + x * samples;
            if (image.isIndexed()) {
                for (int c = 0; c < 3; ++c) {
                    // The map holds all reds, then all greens, then all blues, so colour c of
                    // index i sits at c × entries + i.
                    const std::uint16_t v = image.colorMap[c * entries + from[0]];
                    *to++ = indexedEight ? static_cast<std::uint16_t>(v / 257) : v;
                }
            } else {
                for (int c = 0; c < colours; ++c) {
                    const std::uint16_t v = scale[from[c]];
                    *to++ = image.minIsWhite ? static_cast<std::uint16_t>(outTop - v) : v;
                }
            }
            // The extra sample is scaled but neither inverted nor looked up; for indexed images it
            // is from[1], right after the index.
            if (extra) *to++ = scale[from[colours]];
        }
        std::uint8_t* dest = out.data.data() + y * out.bytesPerRow;
        if (outBits == 8) {
            for (std::size_t i = 0; i < values.size(); ++i) dest[i] = static_cast<std::uint8_t>(values[i]);
        } else {
            // 16-bit values are written in the machine's byte order, as the standard layout takes
            // them.
            std::memcpy(dest, values.data(), values.size() * 2);
        }
    }
    return out;
}

}  // namespace platform::image
