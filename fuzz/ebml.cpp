// EBML primitives and video-container detection: the document type, the video kind, and the
// element lists of the bytes walked down every payload with the bounds the readers give.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video/video_format.h"

namespace {

using namespace zorvane;

void walk(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end, int depth) {
    std::vector<EBML::Element> elements;
    try {
        elements = EBML::readElements(bytes, start, end, 4096);
    } catch (const WebMFailure&) {
        return;
    }
    for (const auto& element : elements) {
        try {
            (void)EBML::readUnsigned(bytes, element.payload.lowerBound, element.payload.upperBound);
        } catch (const WebMFailure&) {
        }
        try {
            (void)EBML::readString(bytes, element.payload.lowerBound, element.payload.upperBound);
        } catch (const WebMFailure&) {
        }
        if (depth < 8) walk(bytes, element.payload.lowerBound, element.payload.upperBound, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    (void)EBML::documentType(bytes);
    (void)VideoFormat::detect(bytes);
    walk(bytes, 0, static_cast<std::int64_t>(size), 0);
    return 0;
}
