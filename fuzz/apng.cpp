// APNG decoding: the chunks of an animation the budget admits, every frame drawn onto the canvas.

#include <cstdint>
#include <span>

#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "engine/images/png/apng_decoder.h"
#include "fuzz/image_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    try {
        const auto chunks = zorvane::PNGChunk::parse(bytes);
        if (!zorvane::APNGDecoder::isAnimated(chunks)) return 0;
        if (!fuzzing::admitted(bytes)) return 0;
        (void)zorvane::APNGDecoder::decode(chunks, true);
    } catch (const zorvane::PNGError&) {
    }
    return 0;
}
