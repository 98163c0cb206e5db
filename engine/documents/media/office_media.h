#pragma once

// Checks on the pictures and videos inside documents: whether a recompressed member may stand in
// for its original, and whether a decoded picture is fully opaque (which the image result checks
// share).

#include <cstdint>
#include <span>

#include "engine/documents/formats/office_failure.h"
#include "platform/image/image.h"

namespace zorvane {

class OfficeMedia {
public:
    OfficeMedia() = delete;

    // Why a media member may not stand in for its original: invalidMedia.
    using Failure = OfficeFailure;

    // Returns when candidate may replace the media member whose bytes are original; throws
    // Failure::invalidMedia otherwise. Pictures must be of the same format with the same number
    // of frames (at least one) and the same auxiliary images, and each frame of the same pixel
    // size, opacity, colour model, ICC profile bytes and orientation (1 when absent). Everything
    // but opacity comes from the headers; opacity decodes one frame of one side at a time, only
    // where the frame may carry transparency, under the image memory budget, and a frame the
    // budget refuses or that does not decode whole is invalidMedia. Videos must be of the same
    // container and pass the video comparison on copies in a private temporary folder, which is
    // removed again; its file-system errors and the video inspector's errors pass through.
    // Anything else is invalidMedia. Cancellation (platform::Cancelled) is tested per frame.
    static void compareMedia(std::span<const std::uint8_t> original, std::span<const std::uint8_t> candidate);

    // Whether every pixel's alpha is at its maximum (255, or 65,535 for 16-bit samples); an image
    // without an alpha sample is opaque. Rows are tested in bands of opacityBandHeight rows with a
    // cancellation check before each (platform::Cancelled); false when the pixel data are shorter
    // than the layout says. Throws Failure::invalidMedia for a zero width or height, or a width
    // whose row of float pixels no size can express.
    static bool isOpaque(const platform::image::Image& image);

    // The rows per band: 4,194,304 / (width × 16), at least 1 and at most 128.
    static std::int64_t opacityBandHeight(std::int64_t width);
};

}  // namespace zorvane
