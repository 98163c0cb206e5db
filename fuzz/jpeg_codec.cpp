// The JPEG codec's reading of a file, as its recompression does it: whether more than the first
// image follows and the images an MPF index lists (carried behind the first image again with what
// in it points to a gain map among them, and the kinds their XMP names, which a copy's XMP must
// name again), the
// quality estimate, and for an image the budget admits the lossless road at
// each level (the metadata trimmed, then the shim's lossless pass). Trimming what was trimmed
// changes nothing.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/formats/images/png_error.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_auxiliary_images.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/jpeg/jpeg_following_images.h"
#include "engine/images/jpeg/jpeg_gain_map_signalling.h"
#include "engine/images/jpeg/jpeg_metadata.h"
#include "engine/images/jpeg/jpeg_quality.h"
#include "fuzz/image_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    const std::span bytes(data, size);
    if (jpegCarriesMoreThanFirstImage(bytes)) {
        // Images an MPF index lists follow a rewritten first image unchanged.
        const auto following = readJPEGFollowingImages(bytes);
        if (!following) return 0;
        const auto first = bytes.first(following->firstImageEnd);
        std::vector<std::uint8_t> whole;
        try {
            whole = attachJPEGFollowingImages(first, bytes, *following);
        } catch (const ImageIOEncoder::Failure&) {
            return 0;
        }
        if (!jpegFollowingImagesMatch(bytes, whole)) std::abort();
        if (const auto signalling = readJPEGGainMapSignalling(bytes); signalling && !signalling->empty()) {
            // With other XMP kept or not, the signalling comes through whole.
            for (const bool keepOtherXMP : {true, false}) {
                try {
                    const auto carried =
                        attachJPEGGainMap(first, bytes, *following, *signalling, keepOtherXMP);
                    if (!jpegFollowingImagesMatch(bytes, carried) ||
                        !jpegGainMapSignallingMatches(bytes, carried))
                        std::abort();
                } catch (const ImageIOEncoder::Failure&) {
                }
            }
        }
        if (const auto images = readJPEGAuxiliaryImages(bytes)) {
            // Whatever packet a map brings, the one written with it names the kind it is carried as.
            for (const auto& image : *images) {
                for (const auto& kind : handledAuxiliaryDataTypes()) {
                    if (auxiliaryKindOfXMP(jpegAuxiliaryXMP(kind, image.xmp)) != kind) std::abort();
                }
            }
        }
        return 0;
    }
    (void)estimateJPEGQuality(bytes);
    if (!fuzzing::admitted(bytes)) return 0;
    for (const auto level : CompressionLevel::allCases) {
        const auto policy = MetadataPolicy::forLevel(level);
        std::vector<std::uint8_t> stripped;
        try {
            stripped =
                stripJPEGMetadata(policy.keepCaptureInfo, policy.keepLocation, policy.keepAncillary, bytes);
        } catch (const ImageIOEncoder::Failure&) {
            continue;
        } catch (const PNGError&) {
            continue;
        }
        if (stripJPEGMetadata(policy.keepCaptureInfo, policy.keepLocation, policy.keepAncillary, stripped) !=
            stripped)
            std::abort();
        (void)optimizeJPEGLosslessly(stripped);
    }
    return 0;
}
