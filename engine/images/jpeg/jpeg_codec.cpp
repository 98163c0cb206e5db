#include "engine/images/jpeg/jpeg_codec.h"

#include <memory>
#include <system_error>

#include "engine/images/core/image_file_bytes.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_following_images.h"
#include "engine/images/jpeg/jpeg_gain_map_signalling.h"
#include "engine/images/jpeg/jpeg_metadata.h"
#include "engine/images/jpeg/jpeg_quality.h"
#include "native/jpeg/brimvaler_jpeg.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_properties.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Bytes = std::vector<std::uint8_t>;

CodecOutput declinedVariant() {
    return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::jpeg));
}

// What follows the first image, and what in it points a viewer to a gain map among them.
struct FollowingImages {
    JPEGFollowingImages images;
    JPEGGainMapSignalling signalling;
};

// The first image with the images the source's MPF index lists after it and its gain-map
// signalling (other XMP as the policy says), or none when they did not come through unchanged.
std::optional<Bytes> withFollowingImages(const Bytes& firstImage, const Bytes& source,
                                         const FollowingImages& following, const MetadataPolicy& metadata) {
    Bytes out = following.signalling.empty()
                    ? attachJPEGFollowingImages(firstImage, source, following.images)
                    : attachJPEGGainMap(firstImage, source, following.images, following.signalling,
                                        metadata.keepAncillary);
    if (!jpegFollowingImagesMatch(source, out) || !jpegGainMapSignallingMatches(source, out))
        return std::nullopt;
    return out;
}

CodecOutput losslessRoad(const Bytes& bytes, const std::filesystem::path& destination,
                         const MetadataPolicy& metadata, const std::optional<FollowingImages>& following) {
    const std::span<const std::uint8_t> first =
        following ? std::span<const std::uint8_t>(bytes).first(following->images.firstImageEnd)
                  : std::span(bytes);
    const Bytes stripped =
        stripJPEGMetadata(metadata.keepCaptureInfo, metadata.keepLocation, metadata.keepAncillary, first);
    // The pass can come out larger than its input; the pixels are the same either way.
    const auto optimized = optimizeJPEGLosslessly(stripped);
    const Bytes& out = optimized && optimized->size() < stripped.size() ? *optimized : stripped;
    if (following) {
        const auto whole = withFollowingImages(out, bytes, *following, metadata);
        if (!whole) return declinedVariant();
        platform::fs::writeWholeFile(destination, *whole);
    } else {
        platform::fs::writeWholeFile(destination, out);
    }
    return CodecOutput::wrote(std::nullopt, true);
}

// Trellis quantisation at the same quality nearly always costs some similarity, so the encoding
// that may not lose any rarely takes it; only hard, which asks for the most, pays for the trial.
CodecOutput lossyRoad(const std::filesystem::path& source, const std::filesystem::path& destination,
                      CompressionLevel level, const MetadataPolicy& metadata,
                      const std::optional<Bytes>& bytes, const std::optional<FollowingImages>& following) {
    ImageIOEncoder::encode(source, destination, platform::image::types::jpeg,
                           ImageIOEncoder::imageIOQuality(JPEGCodec::targetQuality(level)), false,
                           metadata.keepOrientation, metadata.keepCaptureInfo, metadata.keepLocation,
                           metadata.keepAncillary, 0, ImageIOEncoder::AuxiliaryImages::refuse,
                           level == CompressionLevel::hard);
    platform::checkCancellation();
    const Bytes written = readImageFile(destination);
    const auto optimized = optimizeJPEGLosslessly(written);
    const bool smaller = optimized && optimized->size() < written.size();
    if (following && bytes) {
        const auto whole = withFollowingImages(smaller ? *optimized : written, *bytes, *following, metadata);
        if (!whole) {
            std::filesystem::remove(destination);
            return declinedVariant();
        }
        platform::fs::writeWholeFile(destination, *whole);
    } else if (smaller) {
        platform::fs::writeWholeFile(destination, *optimized);
    }
    return CodecOutput::wrote(std::nullopt, false);
}

}  // namespace

int JPEGCodec::targetQuality(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::light:
            return 85;
        case CompressionLevel::optimal:
            return 75;
        case CompressionLevel::hard:
            return 60;
    }
    return 75;
}

CodecOutput JPEGCodec::recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  const MetadataPolicy& metadata, CompressionEffort) const {
    const int target = targetQuality(level);
    platform::checkCancellation();
    std::optional<Bytes> bytes;
    try {
        bytes = readImageFile(source);
    } catch (const std::system_error&) {
    } catch (const platform::fs::NotRegularFileError&) {
    }
    // Images an MPF index lists after the first are carried byte for byte, and so is what tells a
    // viewer to use a gain map among them; anything else after the first image (an appended video,
    // unknown bytes), or signalling that does not read, would be lost by either road. An Exif block
    // the sanitiser refuses could be carried at light, rebuilt at no level: one answer for all.
    std::optional<FollowingImages> following;
    if (bytes && jpegCarriesMoreThanFirstImage(*bytes)) {
        auto images = readJPEGFollowingImages(*bytes);
        auto signalling = images ? readJPEGGainMapSignalling(*bytes) : std::nullopt;
        if (!signalling) return declinedVariant();
        following = FollowingImages{std::move(*images), std::move(*signalling)};
    }
    if (bytes && !jpegExifIsReadable(*bytes)) return declinedVariant();
    const auto estimate = bytes ? estimateJPEGQuality(*bytes) : std::nullopt;
    if (estimate && *estimate <= target + 1) return losslessRoad(*bytes, destination, metadata, following);
    return lossyRoad(source, destination, level, metadata, bytes, following);
}

std::optional<std::vector<std::uint8_t>> optimizeJPEGLosslessly(std::span<const std::uint8_t> bytes) {
    unsigned char* output = nullptr;
    std::size_t length = 0;
    if (bytes.empty() || brimvaler_jpeg_recompress(bytes.data(), bytes.size(), &output, &length) != 1) {
        return std::nullopt;
    }
    const std::unique_ptr<unsigned char, void (*)(void*)> owned(output, brimvaler_jpeg_free);
    if (!output || length == 0) return std::nullopt;
    return std::vector<std::uint8_t>(output, output + length);
}

}  // namespace zorvane
