/*
 * Recompresses a still WebP by reading the file within the memory budget, splitting its chunks,
 * decoding to RGBA and encoding again. The result is then wrapped with the metadata chunks the
 * policy keeps. Along the way the codec declines a file or image too large for the budget, an
 * animation, dimensions past the format limit, or a lossy result that does not shrink enough. The
 * libwebp wrappers copy each buffer libwebp returns into a vector and free it before returning or
 * throwing. encodeAdvanced adds full configuration and a progress hook that aborts when the
 * calling task is cancelled.
 */
#include "engine/images/webp/webp_codec.h"

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <algorithm>
#include <stop_token>

#include "engine/images/core/image_memory_budget.h"
#include "engine/images/webp/webp_container.h"
#include "platform/fs/bounded_read.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

// A fixed allowance added to the estimate of 16 bytes per pixel for decoding; 33554432 bytes is 32
// MiB.
constexpr double decodeOverhead = 33554432.0;

WebPContainer::Failure malformed() {
    return WebPContainer::Failure(WebPContainer::Failure::malformed);
}

// True only when a positive width and height fit their RGBA samples into pixels. The product is
// taken in 64 bits so that large sizes cannot overflow int.
bool holdsPixels(int width, int height, std::span<const std::uint8_t> pixels) {
    return width > 0 && height > 0 && std::uint64_t(width) * std::uint64_t(height) * 4 <= pixels.size();
}

}  // namespace

WebPCodec::EncoderOptions WebPCodec::encoderOptions(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::light:
            return {92, false};
        case CompressionLevel::optimal:
            return {84, false};
        case CompressionLevel::hard:
            return {70, false};
    }
    // Reached only by a level outside the three cases, which falls back to the optimal settings.
    return {84, false};
}

CodecOutput WebPCodec::recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  const MetadataPolicy& metadata, CompressionEffort) const {
    const double limit = ImageMemoryBudget::singleImageLimit();
    // A file larger than any image the budget allows is not read whole.
    const auto bytes = platform::fs::readFileUpTo(source, static_cast<std::size_t>(limit) + 1);
    // A size above the limit means the file held at least limit + 1 bytes and so is too big.
    if (static_cast<double>(bytes.size()) > limit)
        return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::webp));
    std::vector<WebPContainer::Chunk> chunks;
    try {
        chunks = WebPContainer::parse(bytes);
    } catch (const WebPContainer::Failure& failure) {
        if (failure == WebPContainer::Failure::animated) {
            return CodecOutput::declined(CodecDeclineReason::animated(ImageFormat::webp));
        }
        // Any other container failure, malformed included, propagates to the caller.
        throw;
    }
    EncoderOptions options = encoderOptions(level);
    const auto probe = features(bytes);
    if (!probe) throw malformed();
    // Light is the level that loses nothing: a lossless picture stays lossless there.
    if (level == CompressionLevel::light && !probe->lossy) options.lossless = true;
    // The estimate is computed in double so the product cannot overflow. For example, a 4000 ×
    // 3000 image needs 12,000,000 × 16 + 33,554,432 = 225,554,432 bytes and is declined when the
    // budget is smaller.
    if (probe->width < 1 || probe->height < 1 ||
        double(probe->width) * double(probe->height) * 16 + decodeOverhead > limit) {
        return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::webp));
    }
    const auto decoded = decodeRGBA(bytes);
    if (!decoded) throw malformed();
    // Checked on the decoded size: a picture wider or taller than 16383 cannot be written back as
    // WebP.
    if (decoded->width > maximumDimension || decoded->height > maximumDimension) {
        return CodecOutput::declined(
            CodecDeclineReason::dimensionsExceedFormatLimit(ImageFormat::webp, maximumDimension));
    }
    // encodeSimple has no progress hook, so cancellation is checked just before and just after it.
    platform::checkCancellation();
    const auto encoded = encodeSimple(decoded->width, decoded->height, decoded->pixels, options);
    platform::checkCancellation();
    // For example, a 100,000-byte lossy source whose re-encode takes 80,000 bytes exceeds 0.75 ×
    // 100,000 = 75,000 and is declined.
    if (probe->lossy && double(encoded.size()) > lossyShrinkRequired * double(bytes.size())) {
        return CodecOutput::declined(CodecDeclineReason::repeatedLossyCompression(ImageFormat::webp));
    }
    const auto kept = WebPContainer::metadataChunks(chunks, metadata);
    const auto file = WebPContainer::assembleStill(encoded, kept, decoded->width, decoded->height,
                                                   decoded->hasTransparency);
    platform::fs::writeNewFile(destination, file);
    return CodecOutput::wrote(std::nullopt, false);
}

std::optional<WebPCodec::Features> WebPCodec::features(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
    return Features{f.format == 1, f.width, f.height};
}

std::optional<WebPCodec::Decoded> WebPCodec::decodeRGBA(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
    if (!rgba) return std::nullopt;
    if (width <= 0 || height <= 0) {
        WebPFree(rgba);
        return std::nullopt;
    }
    Decoded decoded{width, height, {}, false};
    // The size is computed in size_t from the dimensions libwebp reported, at four bytes per
    // pixel.
    const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    decoded.pixels.assign(rgba, rgba + size);
    WebPFree(rgba);
    // Alpha is every fourth byte starting at index 3, and the scan stops at the first pixel that
    // is not fully opaque.
    for (std::size_t i = 3; i < size; i += 4) {
        if (decoded.pixels[i] != 255) {
            decoded.hasTransparency = true;
            break;
        }
    }
    return decoded;
}

std::vector<std::uint8_t> WebPCodec::encodeSimple(int width, int height, std::span<const std::uint8_t> pixels,
                                                  const EncoderOptions& options) {
    if (!holdsPixels(width, height, pixels)) throw malformed();
    std::uint8_t* output = nullptr;
    const std::size_t size =
        options.lossless ? WebPEncodeLosslessRGBA(pixels.data(), width, height, 4 * width, &output)
                         : WebPEncodeRGBA(pixels.data(), width, height, 4 * width, options.quality, &output);
    // libwebp may leave a buffer even when it reports zero bytes, so that buffer is freed before
    // throwing.
    if (size == 0 || !output) {
        if (output) WebPFree(output);
        throw malformed();
    }
    std::vector<std::uint8_t> bytes(output, output + size);
    WebPFree(output);
    return bytes;
}

int WebPCodec::continueEncoding(int, const WebPPicture* picture) {
    const auto* stop = static_cast<const std::stop_token*>(picture->user_data);
    // Returning 0 makes libwebp abort the encode, while a null token never stops it.
    return stop && stop->stop_requested() ? 0 : 1;
}

std::vector<std::uint8_t> WebPCodec::encodeAdvanced(int width, int height,
                                                    std::span<const std::uint8_t> pixels, bool lossless) {
    if (!holdsPixels(width, height, pixels)) throw malformed();
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75) || !WebPPictureInit(&picture)) throw malformed();
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // Frees the writer's memory and the picture on every exit, the throws below included, and is
    // declared only after both have been initialised.
    struct Release {
        WebPPicture& picture;
        WebPMemoryWriter& writer;
        ~Release() {
            WebPMemoryWriterClear(&writer);
            WebPPictureFree(&picture);
        }
    } release{picture, writer};

    config.lossless = lossless ? 1 : 0;
    config.quality = lossless ? 100 : 84;
    config.method = 6;
    // exact keeps the RGB values under fully transparent pixels instead of letting the encoder
    // alter them.
    config.exact = 1;
    // Taken here, on the task's own thread: libwebp may call the hook from another.
    const std::stop_token stop = platform::currentStopToken();
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    picture.progress_hook = continueEncoding;
    // The hook reads the local token through this pointer, which stays valid because WebPEncode
    // returns before stop goes out of scope.
    picture.user_data = const_cast<std::stop_token*>(&stop);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // A pending cancellation is raised as such before the failure is reported as malformed.
    if (!WebPPictureImportRGBA(&picture, pixels.data(), 4 * width)) {
        platform::checkCancellation();
        throw malformed();
    }
    const int encoded = WebPEncode(&config, &picture);
    // An encode aborted by the hook returns 0, and checking cancellation first makes it throw
    // Cancelled rather than malformed.
    platform::checkCancellation();
    if (!encoded || writer.size == 0) throw malformed();
    // The bytes are copied out before Release clears the writer's memory.
    return {writer.mem, writer.mem + writer.size};
}

}  // namespace zorvane
