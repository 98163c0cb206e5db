#pragma once

// Turning samples as stored (TIFF pages) into the standard layout that renderers and writers take.

#include <optional>

#include "platform/image/image.h"

namespace platform::image {

// The image in the standard layout: unsigned samples of 1 to 16 bits scaled to 8 (up to 8 bits)
// or 16 bits, planes interleaved, white-as-zero grey inverted, indexed pixels looked up in the
// colour map (8-bit colours when every map entry is an exact 8-bit value). At most one sample may
// follow the colours; without an alpha meaning it becomes padding. None for any other layout
// (signed or floating-point samples, more extra samples, rows too short for the data).
std::optional<Image> standardLayoutOf(const Image& image);

}  // namespace platform::image
