// GIF decoding as the engine's GIF work does it: the file's frames composed by the image layer
// and the loop count from the engine's own block walk, for an image the budget admits.

#include <cstdint>
#include <span>

#include "engine/formats/images/gif_error.h"
#include "engine/images/gif/gif_raster.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::PrivateFile file("input.gif");
    const std::span bytes(data, size);
    try {
        (void)zorvane::GIFRaster::readLoopCount(bytes);
    } catch (const zorvane::GIFError&) {
    }
    if (!fuzzing::admitted(bytes)) return 0;
    try {
        (void)zorvane::GIFRaster::decode(file.write(bytes));
    } catch (const zorvane::GIFError&) {
    }
    return 0;
}
