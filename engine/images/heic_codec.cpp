#include "engine/images/heic_codec.h"

#include <algorithm>

#include "engine/files/generation_marker.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/image_result_validation.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using platform::image::ImageSource;

std::unique_ptr<ImageSource> openImage(const std::filesystem::path& url) {
    return ImageSource::createWithFile(
        url, {.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit())});
}

CodecOutput unsupported() {
    return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::heic));
}

}  // namespace

double HEICCodec::quality(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::light:
            return 0.9;
        case CompressionLevel::optimal:
            return 0.6;
        case CompressionLevel::hard:
            return 0.4;
    }
    return 0.6;
}

CodecOutput HEICCodec::recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  const MetadataPolicy& metadata, CompressionEffort) const {
    if (const auto marker = GenerationMarker::verify(GenerationMarker::Kind::heic, source);
        marker && marker->level >= level) {
        return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());
    }
    const auto image = openImage(source);
    if (!image || image->count() < 1)
        throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::sourceUnreadable);
    if (image->count() != 1) return unsupported();
    // Only a still HEVC picture is re-encoded as one: an AV1 image labelled as HEIF, or a sequence,
    // would otherwise replace the original under its name in another coding.
    const auto properties = image->properties(0);
    if (!properties) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::sourceUnreadable);
    const auto type = image->type();
    if ((type != platform::image::types::heic && type != platform::image::types::heif) || !properties->heif ||
        properties->heif->compression != platform::image::HEIFProperties::Compression::hevc) {
        return unsupported();
    }
    // Auxiliary images of a kind not handled are declined before a wasted encode. A crop is
    // carried only to a picture coded at the same size (libheif pads an odd size and crops it
    // with a clean aperture of its own, which the source's cannot join).
    const auto& handled = handledAuxiliaryDataTypes();
    for (const auto& kind : presentAuxiliaryDataTypes(*image)) {
        if (std::find(handled.begin(), handled.end(), kind) == handled.end()) return unsupported();
    }
    if (properties->heif->cleanAperture &&
        (properties->heif->cleanApertureBox.empty() || properties->pixelWidth % 2 != 0 ||
         properties->pixelHeight % 2 != 0)) {
        return unsupported();
    }

    const double q = quality(level);
    platform::checkCancellation();
    ImageIOEncoder::encode(source, destination, platform::image::types::heic, q, false,
                           metadata.keepOrientation, metadata.keepCaptureInfo, metadata.keepLocation,
                           metadata.keepAncillary, 0, ImageIOEncoder::AuxiliaryImages::carry);
    platform::checkCancellation();
    // A result no smaller than the source replaces nothing (the marker only adds bytes), so it is
    // neither checked nor marked here: whoever called measures it and keeps the original.
    if (std::filesystem::file_size(destination) >= std::filesystem::file_size(source))
        return CodecOutput::wrote(std::nullopt, false);
    const auto result = openImage(destination);
    if (!result) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
    if (!auxiliaryImageDataMatches(*image, *result)) {
        std::filesystem::remove(destination);
        return unsupported();
    }
    platform::checkCancellation();
    validateImageResult(source, destination, ImageFormat::heic, level);
    GenerationMarker{GenerationMarker::Kind::heic, level}.write(destination);
    return CodecOutput::wrote(std::nullopt, false);
}

}  // namespace zorvane
