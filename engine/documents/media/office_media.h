#pragma once

// Checks on the pictures and videos inside documents: whether a recompressed member may stand in
// for its original.

#include <cstdint>
#include <span>

#include "engine/formats/documents/office_failure.h"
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
    // Anything else is invalidMedia. Cancellation (platform::Cancelled) is tested per frame. A pair
    // of byte strings that passed once in this process passes again without being read.
    static void compareMedia(std::span<const std::uint8_t> original, std::span<const std::uint8_t> candidate);

    // The images core's opacity test, for a frame of a member: throws Failure::invalidMedia for an
    // image that cannot be drawn (a zero width or height, or a width whose row of float pixels no
    // size can express).
    static bool isOpaque(const platform::image::Image& image);
};

}  // namespace zorvane
