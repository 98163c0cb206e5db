// The image layer's sources (the Debian decoders behind the layer's own reading): properties,
// auxiliary images and every frame decoded and drawn, for an image the budget admits. One program
// per format, each with its format's seeds and dictionary.

#include <cstdint>
#include <span>

#include "fuzz/image_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readImageSource(std::span(data, size));
    return 0;
}
