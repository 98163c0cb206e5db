// BMP files: a 14-byte file header that says where the pixels start, then a device-independent
// bitmap.

#include <algorithm>

#include "platform/image/dib.h"
#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

constexpr std::uint64_t fileHeaderSize = 14;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

class BMPBackend final : public SourceBackend {
public:
    BMPBackend(std::shared_ptr<const ByteSource> bytes, DIBHeader header, std::uint64_t pixelOffset,
               const ImageSource::Options& options)
        : bytes_(std::move(bytes)), header_(std::move(header)), pixelOffset_(pixelOffset), options_(options) {
        properties_.pixelWidth = header_.width;
        properties_.pixelHeight = header_.height;
        properties_.depth = 8;
        properties_.hasAlpha = header_.masks[3] != 0;
        properties_.colorSpace = header_.colorSpace.value_or(ColorSpace::sRGB());
        properties_.dpiWidth = header_.dpiWidth;
        properties_.dpiHeight = header_.dpiHeight;
    }

    std::string_view type() const override { return types::bmp; }
    std::size_t count() const override { return 1; }
    FrameProperties properties(std::size_t) const override { return properties_; }
    std::optional<DecodedFrame> decode(std::size_t) override {
        return decodeDIB(*bytes_, header_, pixelOffset_, bytes_->size(), options_.byteLimit, false);
    }

private:
    std::shared_ptr<const ByteSource> bytes_;
    DIBHeader header_;
    std::uint64_t pixelOffset_;
    ImageSource::Options options_;
    FrameProperties properties_;
};

}  // namespace

bool looksLikeBMP(std::span<const std::uint8_t> head) {
    return head.size() >= 2 && head[0] == 'B' && head[1] == 'M';
}

std::unique_ptr<SourceBackend> openBMP(std::shared_ptr<const ByteSource> bytes,
                                       const ImageSource::Options& options) {
    std::uint8_t header[fileHeaderSize];
    if (!bytes->readExact(0, header, sizeof header)) return nullptr;
    const std::uint64_t pixelOffset = le32(header + 10);
    // The palette lies between the bitmap's header and its pixels.
    if (pixelOffset < fileHeaderSize + 12 || pixelOffset > bytes->size()) return nullptr;
    auto dib = readDIBHeader(*bytes, fileHeaderSize, pixelOffset, false);
    if (!dib) return nullptr;
    if (fileHeaderSize + dib->paletteEnd > pixelOffset) return nullptr;
    return std::make_unique<BMPBackend>(std::move(bytes), std::move(*dib), pixelOffset, options);
}

}  // namespace platform::image::detail
