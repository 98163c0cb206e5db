// The image layer's PNG and APNG source (libpng): properties, auxiliary images and every frame
// decoded and drawn, for an image the budget admits.

#include <cstdint>
#include <span>

#include "fuzz/image_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readImageSource(std::span(data, size));
    return 0;
}
