#pragma once

// The codec of still WebP files: decoded to RGBA and encoded again lossy by libwebp at a
// level-dependent quality, with the colour profile, Exif and XMP the level keeps. Animations are
// declined, and so is a lossy source that would not shrink by a quarter. The four wrappers below
// are the engine's only calls into libwebp; the conversions to WebP use them too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/images/core/image_codec_base.h"

struct WebPPicture;

namespace zorvane {

class WebPCodec final : public ImageCodecBase {
public:
    WebPCodec() : ImageCodecBase(ImageFormat::webp) {}

    struct EncoderOptions {
        float quality = 75;
        bool lossless = false;
    };
    struct Features {
        // The bitstream is lossy (VP8); mixed and lossless files are not.
        bool lossy = false;
        int width = 0;
        int height = 0;
    };
    struct Decoded {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> pixels;
        bool hasTransparency = false;
    };

    // The largest width or height of a WebP image.
    static constexpr int maximumDimension = 16383;
    // A lossy source is re-encoded only when the result is at most this share of it.
    static constexpr double lossyShrinkRequired = 0.75;

    static EncoderOptions encoderOptions(CompressionLevel level);

    // WebPGetFeatures; none unless it succeeds.
    static std::optional<Features> features(std::span<const std::uint8_t> bytes);
    // WebPDecodeRGBA; none when it fails or gives no pixels.
    static std::optional<Decoded> decodeRGBA(std::span<const std::uint8_t> bytes);
    // The one-call encoder, lossless or lossy at the options' quality. Throws
    // WebPContainer::Failure::malformed when nothing comes out.
    static std::vector<std::uint8_t> encodeSimple(int width, int height, std::span<const std::uint8_t> pixels,
                                                  const EncoderOptions& options);
    // The configurable encoder the conversions use: method 6, colours under transparent pixels
    // kept, quality 100 lossless or 84 lossy. Stops when the calling task is cancelled (throws
    // Cancelled); throws WebPContainer::Failure::malformed when nothing comes out.
    static std::vector<std::uint8_t> encodeAdvanced(int width, int height,
                                                    std::span<const std::uint8_t> pixels, bool lossless);
    // encodeAdvanced's progress hook: 1 (go on) until the stop token in the picture's user data,
    // taken from the task that called encodeAdvanced, is stopped; on whatever thread libwebp calls.
    static int continueEncoding(int percent, const WebPPicture* picture);

protected:
    // The effort is not used.
    CodecOutput recompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                           CompressionLevel level, const MetadataPolicy& metadata,
                           CompressionEffort effort) const override;
};

}  // namespace zorvane
