/*
 * Re-encodes one frame of an image through the platform image layer. destinationProperties turns
 * the keep flags into remove flags, and destinationOptions turns those and the source frame's
 * properties into what the destination writes, with Exif passed through the sanitiser. encode
 * checks the source, its auxiliary images and the frame's decode before it adds the frame and
 * finalizes. imageIOQuality maps JPEG quality numbers onto the encoder's scale by interpolating
 * the calibration table.
 */
#include "engine/images/core/image_io_encoder.h"

#include <algorithm>

#include "engine/formats/images/png_error.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/exif_sanitizer.h"
#include "engine/images/core/image_memory_budget.h"
#include "platform/image/image_source.h"
#include "platform/image/jpeg_quality_calibration.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

using platform::image::DestinationOptions;
using platform::image::FrameProperties;

const char* ImageIOEncoder::Failure::what() const noexcept {
    switch (value) {
        case sourceUnreadable:
            return "The image could not be read";
        case destinationUnavailable:
            return "The image could not be written in that format";
        case encodeFailed:
            return "The image could not be encoded";
    }
    // Reached only for a value outside the enumeration.
    return "The image could not be encoded";
}

ImageIOEncoder::DestinationProperties ImageIOEncoder::destinationProperties(
    double quality, bool lossless, bool keepOrientation, bool keepCaptureInfo, bool keepLocation,
    bool keepAncillary, const FrameProperties& source) {
    DestinationProperties properties;
    // Lossless leaves the quality unset, so no lossy quality key is written.
    if (!lossless) properties.lossyCompressionQuality = quality;
    properties.embedThumbnail = keepAncillary;
    if (keepOrientation) properties.orientation = source.orientation;
    properties.removeGPS = !keepLocation;
    // Exif and TIFF are removed together; both follow the capture information flag.
    properties.removeExif = properties.removeTIFF = !keepCaptureInfo;
    if (!keepAncillary) {
        properties.removeIPTC = properties.removeExifAuxiliary = properties.removeMakerNotes = true;
        properties.excludeXMP = true;
    }
    return properties;
}

DestinationOptions ImageIOEncoder::destinationOptions(const DestinationProperties& properties,
                                                      const FrameProperties& source) {
    DestinationOptions options;
    options.lossyQuality = properties.lossyCompressionQuality;
    options.embedThumbnail = properties.embedThumbnail;
    if (const auto* icc = source.colorSpace.iccData()) options.icc = *icc;
    if (!properties.excludeXMP) options.xmp = source.xmp;
    options.dpiWidth = source.dpiWidth;
    options.dpiHeight = source.dpiHeight;
    options.orientation = properties.orientation;
    options.sourceDepth = source.depth;
    options.sourceHEIF = source.heif;
    if (source.jpeg) {
        options.sourceSampling = source.jpeg->sampling;
        if (!properties.removeIPTC) options.iptc = source.jpeg->iptc;
        // The extension is named by the packet; it goes with it.
        if (options.xmp) options.extendedXMP = source.jpeg->extendedXMP;
    }
    if (source.exif && !properties.removeExif) {
        // Ancillary Exif content is kept only when none of the three ancillary groups was removed;
        // destinationProperties sets those three together.
        const bool keepAncillary =
            !properties.removeIPTC && !properties.removeExifAuxiliary && !properties.removeMakerNotes;
        try {
            // Capture is passed as true because this branch runs only when Exif is kept.
            options.exif = ExifSanitizer::sanitize(*source.exif, true, !properties.removeGPS, keepAncillary);
        } catch (const PNGError&) {
            // A damaged block is not carried; the orientation still is, below.
        }
    }
    // Example: the hard level on a rotated source removes Exif, so options.exif stays empty and
    // orientation 6 gets a block of its own; orientation 1 is the default and needs none.
    if (!options.exif && properties.orientation && *properties.orientation != 1) {
        const auto block = orientationExifBlock(*properties.orientation);
        options.exif.emplace(block.begin(), block.end());
    }
    return options;
}

void ImageIOEncoder::encode(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::string_view type, double quality, bool lossless, bool keepOrientation,
                            bool keepCaptureInfo, bool keepLocation, bool keepAncillary,
                            std::size_t frameIndex, AuxiliaryImages auxiliary, bool trellisTrial,
                            const std::vector<platform::image::HEIFStoredAuxiliaryImage>& added) {
    const auto limit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
    // The source is opened with singleImageLimit as its byte limit, the same cap that
    // readImageFile applies.
    const auto image = platform::image::ImageSource::createWithFile(source, {.byteLimit = limit});
    if (!image || frameIndex >= image->count()) throw Failure(Failure::sourceUnreadable);
    const auto output = platform::image::ImageDestination::create(destination, type, 1);
    if (!output) throw Failure(Failure::destinationUnavailable);
    const auto present = presentAuxiliaryDataTypes(*image);
    // With refuse, any auxiliary data at all rejects the source rather than lose it.
    if (auxiliary == AuxiliaryImages::refuse && !present.empty()) throw Failure(Failure::sourceUnreadable);
    const auto& handled = handledAuxiliaryDataTypes();
    // With carry, a declared kind outside the handled list rejects the source, since it could not
    // be written.
    if (auxiliary == AuxiliaryImages::carry &&
        std::any_of(present.begin(), present.end(), [&](const std::string& kind) {
            return std::find(handled.begin(), handled.end(), kind) == handled.end();
        })) {
        throw Failure(Failure::sourceUnreadable);
    }
    const FrameProperties frame = image->properties(frameIndex).value_or(FrameProperties{});
    DestinationProperties properties = destinationProperties(
        quality, lossless, keepOrientation, keepCaptureInfo, keepLocation, keepAncillary, frame);
    properties.preserveGainMap = true;
    // A frame that does not decode whole is never written as if it were the picture.
    const auto decoded = image->frame(frameIndex);
    if (!decoded || !decoded->complete) throw Failure(Failure::sourceUnreadable);
    // Cancellation is checked after the costly decode and before encoding begins.
    platform::checkCancellation();
    auto options = destinationOptions(properties, frame);
    options.trellisTrial = trellisTrial;
    // Gain maps too are copied as stored, which keeps them exact. A kind without its stored form
    // is not written; the result check then finds it missing.
    if (auxiliary == AuxiliaryImages::carry) {
        for (const std::string& kind : handled) {
            if (!present.contains(kind)) continue;
            const auto info = image->auxiliaryDataInfo(frameIndex, kind);
            if (info && info->heifStored) options.heifAuxiliaryImages.push_back(*info->heifStored);
        }
    }
    // The added images go after the source's own, so they follow them in the output.
    options.heifAuxiliaryImages.insert(options.heifAuxiliaryImages.end(), added.begin(), added.end());
    // addImage and finalize report failure by their return values; both cases become encodeFailed.
    if (!output->addImage(decoded->image, options)) throw Failure(Failure::encodeFailed);
    if (!output->finalize()) throw Failure(Failure::encodeFailed);
}

double ImageIOEncoder::imageIOQuality(int q) {
    const auto& calibration = platform::image::jpegQualityCalibration;
    if (q < 24) return 0.05;
    if (q > 99) return 1.0;
    // Walks to the first row whose JPEG number reaches q and interpolates linearly from the row
    // before it. When both rows have the same JPEG number it returns the lower quality, which
    // avoids dividing by zero. In the test, q 75 gives 0.45 + 0.1/6, which lies a sixth of the way
    // between two rows whose qualities differ by 0.1.
    for (std::size_t i = 1; i < calibration.size(); ++i) {
        const auto [upper, upperJPEG] = calibration[i];
        if (upperJPEG < q) continue;
        const auto [lower, lowerJPEG] = calibration[i - 1];
        if (upperJPEG == lowerJPEG) return lower;
        return lower + (upper - lower) * (q - lowerJPEG) / (upperJPEG - lowerJPEG);
    }
    // Reached only when q exceeds every JPEG number in the table.
    return 1.0;
}

}  // namespace zorvane
