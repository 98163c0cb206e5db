// WebP sources over libwebp. Stills are probed with WebPGetFeatures and decoded with WebPDecode
// (complete when it reports success); animations are read by libwebpdemux, whose animation
// decoder composes each frame on the canvas. The colour profile, Exif and XMP come from the ICCP,
// EXIF and XMP chunks. libwebp works on the whole file, so the file is read into memory, never
// more than the caller's byte limit.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <mutex>

#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

struct DemuxDelete {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct AnimDecoderDelete {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
using Demux = std::unique_ptr<WebPDemuxer, DemuxDelete>;
using AnimDecoder = std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete>;

// The animation decoder holds its canvas and a copy for disposal; we hand out a third.
constexpr std::uint64_t animationCanvases = 3;

std::optional<std::vector<std::uint8_t>> chunk(const WebPDemuxer* demux, const char (&fourCC)[5]) {
    WebPChunkIterator iterator;
    if (!WebPDemuxGetChunk(demux, fourCC, 1, &iterator)) return std::nullopt;
    std::vector<std::uint8_t> payload(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
    WebPDemuxReleaseChunkIterator(&iterator);
    return payload;
}

class WebPBackend final : public SourceBackend {
public:
    WebPBackend(std::vector<std::uint8_t> data, const ImageSource::Options& options)
        : data_(std::move(data)), options_(options) {}

    bool open() {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data_.data(), data_.size(), &features) != VP8_STATUS_OK || features.width < 1 ||
            features.height < 1) {
            return false;
        }
        animated_ = features.has_animation != 0;
        const WebPData whole{data_.data(), data_.size()};
        WebPDemuxState state;
        // A still that ends early still has its headers read; an animation must be whole.
        const Demux demux(animated_ ? WebPDemux(&whole) : WebPDemuxPartial(&whole, &state));
        if (animated_ && !demux) return false;
        frames_ = animated_ ? WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) : 1;
        if (frames_ == 0) return false;

        FrameProperties& p = properties_;
        p.pixelWidth = animated_ ? WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) : features.width;
        p.pixelHeight = animated_ ? WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) : features.height;
        p.hasAlpha = features.has_alpha != 0;
        p.colorSpace = ColorSpace::sRGB();
        if (demux) {
            if (const auto icc = chunk(demux.get(), "ICCP")) {
                if (auto space = ColorSpace::fromICC(*icc); space && space->model() == ColorModel::rgb) {
                    p.colorSpace = *space;
                }
            }
            if (auto exif = chunk(demux.get(), "EXIF")) {
                // Some writers keep the APP1 marker's "Exif" 0 0 before the TIFF structure.
                static constexpr std::uint8_t app1[] = {'E', 'x', 'i', 'f', 0, 0};
                if (exif->size() >= 6 && std::memcmp(exif->data(), app1, 6) == 0)
                    exif->erase(exif->begin(), exif->begin() + 6);
                p.orientation = summarizeExif(*exif).orientation;
                p.exif = std::move(exif);
            }
            p.xmp = chunk(demux.get(), "XMP ");
        }
        return p.pixelWidth > 0 && p.pixelHeight > 0;
    }

    std::string_view type() const override { return types::webp; }
    std::size_t count() const override { return frames_; }
    FrameProperties properties(std::size_t) const override { return properties_; }

    std::optional<DecodedFrame> decode(std::size_t index) override {
        return animated_ ? decodeAnimationFrame(index) : decodeStill();
    }

private:
    std::optional<DecodedFrame> decodeStill() const {
        const std::uint64_t width = properties_.pixelWidth, height = properties_.pixelHeight;
        const int components = properties_.hasAlpha ? 4 : 3;
        if (width * height > options_.byteLimit / components) return std::nullopt;
        DecodedFrame frame;
        Image& image = frame.image;
        image.width = static_cast<std::int64_t>(width);
        image.height = static_cast<std::int64_t>(height);
        image.componentsPerPixel = components;
        image.alphaInfo = properties_.hasAlpha ? AlphaInfo::last : AlphaInfo::none;
        image.colorSpace = properties_.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(width) * components;
        assignZeros(image.data, image.bytesPerRow * static_cast<std::size_t>(height));

        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) return std::nullopt;
        config.output.colorspace = properties_.hasAlpha ? MODE_RGBA : MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = image.data.data();
        config.output.u.RGBA.stride = static_cast<int>(image.bytesPerRow);
        config.output.u.RGBA.size = image.data.size();
        frame.complete = WebPDecode(data_.data(), data_.size(), &config) == VP8_STATUS_OK;
        WebPFreeDecBuffer(&config.output);
        return frame;
    }

    std::optional<DecodedFrame> decodeAnimationFrame(std::size_t index) {
        const std::uint64_t canvasBytes =
            std::uint64_t(properties_.pixelWidth) * std::uint64_t(properties_.pixelHeight) * 4;
        if (canvasBytes > options_.byteLimit / animationCanvases) return std::nullopt;
        if (!decoder_ || index < next_) {
            if (!decoder_) {
                WebPAnimDecoderOptions options;
                if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
                options.color_mode = MODE_RGBA;
                options.use_threads = 0;
                const WebPData whole{data_.data(), data_.size()};
                decoder_.reset(WebPAnimDecoderNew(&whole, &options));
                if (!decoder_) return std::nullopt;
            } else {
                WebPAnimDecoderReset(decoder_.get());
            }
            next_ = 0;
        }
        std::uint8_t* canvas = nullptr;
        while (next_ <= index) {
            int timestamp = 0;
            if (!WebPAnimDecoderGetNext(decoder_.get(), &canvas, &timestamp) || !canvas) {
                // The decoder cannot go on from here; start again on the next request.
                decoder_.reset();
                return std::nullopt;
            }
            ++next_;
        }
        DecodedFrame frame;
        Image& image = frame.image;
        image.width = properties_.pixelWidth;
        image.height = properties_.pixelHeight;
        image.componentsPerPixel = 4;
        image.alphaInfo = AlphaInfo::last;
        image.colorSpace = properties_.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(image.width) * 4;
        assignBytes(image.data, canvas, canvas + canvasBytes);
        frame.complete = true;
        return frame;
    }

    std::vector<std::uint8_t> data_;
    ImageSource::Options options_;
    bool animated_ = false;
    std::size_t frames_ = 0;
    FrameProperties properties_;
    AnimDecoder decoder_;
    std::size_t next_ = 0;
};

}  // namespace

bool looksLikeWebP(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

std::unique_ptr<SourceBackend> openWebP(std::shared_ptr<const ByteSource> bytes,
                                        const ImageSource::Options& options) {
    // A RIFF file is at most 4 GiB and 8 bytes; the pixels it codes take more than its bytes.
    const std::uint64_t size = bytes->size();
    if (size < 12 || size > options.byteLimit || size > (std::uint64_t{1} << 32) + 8) return nullptr;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (!bytes->readExact(0, data.data(), data.size())) return nullptr;
    auto backend = std::make_unique<WebPBackend>(std::move(data), options);
    if (!backend->open()) return nullptr;
    return backend;
}

}  // namespace platform::image::detail
