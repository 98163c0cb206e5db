// PNG raster decoding: the chunks of an image the budget admits, decoded with precision loss
// allowed and, when it was lost, again without it, which must then refuse the image.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "engine/images/png/png_raster.h"
#include "fuzz/image_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    if (!fuzzing::admitted(bytes)) return 0;
    try {
        const auto chunks = zorvane::PNGChunk::parse(bytes);
        const auto raster = zorvane::PNGRaster::decode(chunks, true);
        if (raster.lostPrecision) {
            try {
                (void)zorvane::PNGRaster::decode(chunks, false);
                std::abort();
            } catch (const zorvane::PNGError& error) {
                if (error.kind() != zorvane::PNGError::Case::unsupported) std::abort();
            }
        }
    } catch (const zorvane::PNGError&) {
    }
    return 0;
}
