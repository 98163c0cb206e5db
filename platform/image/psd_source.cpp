// Photoshop documents: only the merged composite that the file stores after its layers, raw or
// PackBits-compressed, with 8 or 16 bits a sample, in RGB or grey; CMYK only with the document's
// own profile (without one its colours are unknown, and the image does not decode).

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// Signature 4, version 2, reserved 6, channels 2, height 4, width 4, depth 2, mode 2: 26 bytes.
constexpr std::uint64_t fileHeaderSize = 26;
// Documents wider or taller than this are refused.
constexpr std::uint32_t largestSide = 30000;
// The most bytes one metadata resource (a profile, Exif, XMP) may take.
constexpr std::uint32_t largestResource = 64u << 20;

constexpr std::uint16_t resolutionResource = 1005;
constexpr std::uint16_t profileResource = 1039;
constexpr std::uint16_t exifResource = 1058;
constexpr std::uint16_t xmpResource = 1060;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Unpacks one PackBits row; false when the data run out before the row is full or a run
// overflows it.
bool unpackBits(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out, std::size_t outLength) {
    // Header byte n: 0..127 copies the next n + 1 bytes; −1..−127 repeats the next byte 1 − n
    // times; −128 is skipped. FD AA gives AA four times. Input left over after the row is ignored.
    std::size_t i = 0, o = 0;
    while (o < outLength) {
        if (i >= inLength) return false;
        const auto n = static_cast<std::int8_t>(in[i++]);
        if (n >= 0) {
            const std::size_t count = static_cast<std::size_t>(n) + 1;
            if (inLength - i < count || outLength - o < count) return false;
            std::memcpy(out + o, in + i, count);
            i += count;
            o += count;
        } else if (n != -128) {
            const std::size_t count = static_cast<std::size_t>(1 - n);
            if (i >= inLength || outLength - o < count) return false;
            std::memset(out + o, in[i++], count);
            o += count;
        }
    }
    return true;
}

struct Layout {
    std::uint32_t width = 0, height = 0;
    // All stored channels, including alpha and any extra channels.
    int channels = 0;
    int depth = 8;
    // Set by the colour mode: 1 for grey, 3 for RGB, 4 for CMYK.
    int colourChannels = 0;
    bool alpha = false;
    bool cmyk = false;
    // 0 for raw data, 1 for PackBits.
    std::uint16_t compression = 0;
    // First byte after the compression field.
    std::uint64_t dataOffset = 0;
};

class PSDBackend final : public SourceBackend {
public:
    PSDBackend(std::shared_ptr<const ByteSource> bytes, Layout layout, FrameProperties properties,
               const ImageSource::Options& options)
        : bytes_(std::move(bytes)), layout_(layout), properties_(std::move(properties)), options_(options) {}

    std::string_view type() const override { return types::psd; }
    std::size_t count() const override { return 1; }
    FrameProperties properties(std::size_t) const override { return properties_; }

    // Reads the composite channel by channel into interleaved pixels. Only the colour channels and
    // the alpha channel are used; extra channels are skipped.
    std::optional<DecodedFrame> decode(std::size_t) override {
        // CMYK samples have no meaning without the document's profile.
        if (layout_.cmyk && !properties_.colorSpace.iccData()) return std::nullopt;
        const int used = layout_.colourChannels + (layout_.alpha ? 1 : 0);
        const int sampleBytes = layout_.depth / 8;
        // Width 200 at 16 bits gives 400 bytes per channel row; RGB with alpha then gives an
        // output stride of 4 × 400 = 1600.
        const std::uint64_t rowBytes = std::uint64_t{layout_.width} * sampleBytes;
        const std::uint64_t outStride = rowBytes * used;
        if (outStride * layout_.height > options_.byteLimit) return std::nullopt;

        DecodedFrame frame;
        frame.complete = true;
        Image& image = frame.image;
        image.width = layout_.width;
        image.height = layout_.height;
        image.bitsPerComponent = layout_.depth;
        image.componentsPerPixel = used;
        image.alphaInfo = layout_.alpha ? AlphaInfo::last : AlphaInfo::none;
        image.colorSpace = properties_.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(outStride);
        assignZeros(image.data, static_cast<std::size_t>(outStride * layout_.height));

        // The byte-count table lists the rows of every stored channel, including unused ones, so
        // it is sized by all of them.
        const std::uint64_t rows = std::uint64_t{layout_.height} * layout_.channels;
        std::vector<std::uint64_t> rowOffsets;
        std::vector<std::uint32_t> rowLengths;
        std::uint64_t offset = layout_.dataOffset;
        if (layout_.compression == 1) {
            // The byte count of every row of every channel, then the rows.
            std::vector<std::uint8_t> table(static_cast<std::size_t>(rows * 2));
            if (!bytes_->readExact(offset, table.data(), table.size())) return std::nullopt;
            offset += table.size();
            rowOffsets.resize(static_cast<std::size_t>(rows));
            rowLengths.resize(static_cast<std::size_t>(rows));
            // Row offsets are running sums of the lengths. They are not checked against the file
            // size here, so a row past the end fails when it is read.
            for (std::size_t r = 0; r < rows; ++r) {
                rowOffsets[r] = offset;
                rowLengths[r] = be16(table.data() + 2 * r);
                offset += rowLengths[r];
            }
        }

        std::vector<std::uint8_t> packed;
        std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
        std::uint64_t rowsRead = 0;
        // Channels are stored one after another, every row of channel 0 and then channel 1, so row
        // y of channel c is row c × height + y.
        for (int c = 0; c < used && frame.complete; ++c) {
            for (std::uint32_t y = 0; y < layout_.height; ++y) {
                const std::uint64_t r = std::uint64_t{static_cast<std::uint32_t>(c)} * layout_.height + y;
                bool read;
                if (layout_.compression == 1) {
                    packed.resize(rowLengths[r]);
                    read = bytes_->readExact(rowOffsets[r], packed.data(), packed.size()) &&
                           unpackBits(packed.data(), packed.size(), row.data(), row.size());
                } else {
                    // Raw rows are stored back to back, each rowBytes long.
                    read = bytes_->readExact(layout_.dataOffset + r * rowBytes, row.data(), row.size());
                }
                // The first unreadable row ends the decode. Rows already written stay, the rest
                // remain zero, and the frame is marked incomplete.
                if (!read) {
                    frame.complete = false;
                    break;
                }
                spread(row.data(), image.data.data() + y * outStride, c, used);
                ++rowsRead;
            }
        }
        // The document stores CMYK with 0 as full ink; the colour engine reads 0 as none.
        if (layout_.cmyk) invertColourSamples(image, used);
        // When not even one row was read there is no frame at all.
        if (rowsRead == 0) return std::nullopt;
        return frame;
    }

private:
    // One channel's row into its place among the pixels' samples, 16-bit samples in the machine's
    // byte order.
    void spread(const std::uint8_t* in, std::uint8_t* out, int channel, int components) const {
        // With 4 components, channel 2 of pixel x goes to sample x × 4 + 2. 16-bit samples are
        // read big-endian and stored as native 16-bit values.
        if (layout_.depth == 8) {
            for (std::uint32_t x = 0; x < layout_.width; ++x) out[x * components + channel] = in[x];
            return;
        }
        auto* samples = reinterpret_cast<std::uint16_t*>(out);
        for (std::uint32_t x = 0; x < layout_.width; ++x) {
            samples[x * components + channel] = be16(in + 2 * x);
        }
    }

    void invertColourSamples(Image& image, int components) const {
        // Only the four ink samples of each pixel are inverted; an alpha sample is left alone.
        const std::size_t pixels = std::size_t{layout_.width} * layout_.height;
        if (layout_.depth == 8) {
            for (std::size_t i = 0; i < pixels; ++i) {
                for (int c = 0; c < 4; ++c) image.data[i * components + c] ^= 0xFF;
            }
            return;
        }
        auto* samples = reinterpret_cast<std::uint16_t*>(image.data.data());
        for (std::size_t i = 0; i < pixels; ++i) {
            for (int c = 0; c < 4; ++c) samples[i * components + c] ^= 0xFFFF;
        }
    }

    std::shared_ptr<const ByteSource> bytes_;
    Layout layout_;
    FrameProperties properties_;
    ImageSource::Options options_;
};

// Reads a resource's data when it is small enough to hold.
std::optional<std::vector<std::uint8_t>> resourceData(const ByteSource& source, std::uint64_t offset,
                                                      std::uint32_t size) {
    // Empty resources and resources over 64 MiB are ignored.
    if (size == 0 || size > largestResource) return std::nullopt;
    std::vector<std::uint8_t> data(size);
    if (!source.readExact(offset, data.data(), data.size())) return std::nullopt;
    return data;
}

}  // namespace

bool looksLikePSD(std::span<const std::uint8_t> head) {
    // True when the data starts with the four signature bytes.
    return head.size() >= 4 && std::memcmp(head.data(), "8BPS", 4) == 0;
}

std::unique_ptr<SourceBackend> openPSD(std::shared_ptr<const ByteSource> bytes,
                                       const ImageSource::Options& options) {
    std::uint8_t h[fileHeaderSize];
    // Only version 1 is accepted.
    if (!bytes->readExact(0, h, sizeof h) || !looksLikePSD(std::span(h, 4)) || be16(h + 4) != 1)
        return nullptr;
    Layout layout;
    layout.channels = be16(h + 12);
    layout.height = be32(h + 14);
    layout.width = be32(h + 18);
    layout.depth = be16(h + 22);
    const std::uint16_t mode = be16(h + 24);
    // Channels must be 1 to 56, sides 1 to 30000, and depth 8 or 16.
    if (layout.channels < 1 || layout.channels > 56 || layout.width < 1 || layout.height < 1 ||
        layout.width > largestSide || layout.height > largestSide ||
        (layout.depth != 8 && layout.depth != 16)) {
        return nullptr;
    }
    ColorModel model;
    // Modes 1 (grey), 3 (RGB) and 4 (CMYK) are accepted; any other mode is refused.
    switch (mode) {
        case 1:
            model = ColorModel::monochrome;
            layout.colourChannels = 1;
            break;
        case 3:
            model = ColorModel::rgb;
            layout.colourChannels = 3;
            break;
        case 4:
            model = ColorModel::cmyk;
            layout.colourChannels = 4;
            layout.cmyk = true;
            break;
        default:
            return nullptr;
    }
    // There must be at least as many channels as the mode has colours.
    if (layout.channels < layout.colourChannels) return nullptr;

    const std::uint64_t size = bytes->size();
    std::uint64_t offset = fileHeaderSize;
    // Reads a section's 4-byte big-endian length, sets start to just past it, and moves offset
    // past the section. It fails when the length runs past the end of the file.
    auto section = [&](std::uint64_t& start) -> std::optional<std::uint64_t> {
        std::uint8_t length[4];
        if (!bytes->readExact(offset, length, 4)) return std::nullopt;
        start = offset + 4;
        const std::uint64_t n = be32(length);
        if (size - start < n) return std::nullopt;
        offset = start + n;
        return n;
    };
    std::uint64_t colourModeStart = 0, resourcesStart = 0, layersStart = 0;
    // Colour mode data, image resources, then layer and mask information, in that order; the
    // compression field and the composite follow.
    if (!section(colourModeStart)) return nullptr;
    const auto resourcesLength = section(resourcesStart);
    if (!resourcesLength) return nullptr;
    const auto layersLength = section(layersStart);
    if (!layersLength) return nullptr;
    std::uint8_t compression[2];
    if (!bytes->readExact(offset, compression, 2)) return nullptr;
    layout.compression = be16(compression);
    // Compression methods other than raw (0) and PackBits (1) are refused.
    if (layout.compression > 1) return nullptr;
    layout.dataOffset = offset + 2;

    // A negative layer count says the first extra channel is the composite's transparency.
    if (layout.channels > layout.colourChannels && *layersLength >= 6) {
        // The layer section starts with a 4-byte length and then a signed 2-byte layer count. A
        // length of at least 2 means the count is present.
        std::uint8_t info[6];
        if (bytes->readExact(layersStart, info, sizeof info) && be32(info) >= 2) {
            layout.alpha = static_cast<std::int16_t>(be16(info + 4)) < 0;
        }
    }

    FrameProperties p;
    p.pixelWidth = layout.width;
    p.pixelHeight = layout.height;
    p.depth = layout.depth;
    p.hasAlpha = layout.alpha;
    p.colorSpace = ColorSpace::untagged(model);
    const std::uint64_t resourcesEnd = resourcesStart + *resourcesLength;
    std::uint64_t at = resourcesStart;
    // Each resource has a 4-byte signature, 2-byte id, Pascal name, 4-byte size, and data padded
    // to even length, so one takes at least 12 bytes. Bytes 0–6 cover the signature, the id and
    // the name's length byte.
    while (at < resourcesEnd && resourcesEnd - at >= 12) {
        std::uint8_t head[7];
        if (!bytes->readExact(at, head, sizeof head)) break;
        const std::uint16_t id = be16(head + 4);
        // A Pascal name, its length byte included, padded to an even length.
        const std::uint64_t nameLength = (std::uint64_t{head[6]} + 2) & ~std::uint64_t{1};
        // A name length of 0 takes 2 bytes, 4 takes 6, 5 takes 6.
        const std::uint64_t sizeAt = at + 6 + nameLength;
        std::uint8_t sizeBytes[4];
        if (sizeAt > resourcesEnd || resourcesEnd - sizeAt < 4 || !bytes->readExact(sizeAt, sizeBytes, 4))
            break;
        const std::uint32_t dataSize = be32(sizeBytes);
        const std::uint64_t dataAt = sizeAt + 4;
        // A resource that runs past the section ends the scan; resources already read are kept.
        if (resourcesEnd - dataAt < dataSize) break;
        switch (id) {
            case profileResource:
                if (auto icc = resourceData(*bytes, dataAt, dataSize)) {
                    auto space = ColorSpace::fromICC(*icc);
                    // A profile for another model is ignored; for CMYK, decode then refuses the
                    // image.
                    if (space && space->model() == model) p.colorSpace = std::move(*space);
                }
                break;
            case exifResource:
                p.exif = resourceData(*bytes, dataAt, dataSize);
                if (p.exif) p.orientation = summarizeExif(*p.exif).orientation;
                break;
            case xmpResource:
                p.xmp = resourceData(*bytes, dataAt, dataSize);
                break;
            case resolutionResource: {
                std::uint8_t r[16];
                if (dataSize >= 16 && bytes->readExact(dataAt, r, sizeof r)) {
                    // Fixed-point pixels per inch, whatever unit the document shows.
                    const double x = be32(r) / 65536.0, y = be32(r + 8) / 65536.0;
                    if (x > 0 && y > 0) {
                        p.dpiWidth = x;
                        p.dpiHeight = y;
                    }
                }
                break;
            }
            default:
                break;
        }
        // Data is padded to even length, so a size of 5 puts the next resource 6 bytes on.
        at = dataAt + ((std::uint64_t{dataSize} + 1) & ~std::uint64_t{1});
    }
    return std::make_unique<PSDBackend>(std::move(bytes), layout, std::move(p), options);
}

}  // namespace platform::image::detail
