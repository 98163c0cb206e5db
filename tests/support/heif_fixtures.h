#pragma once

// HEIF files made by tests: written through libheif itself (for what its command-line tools
// cannot ask for), and given a depth item by a python3 script.

#include <filesystem>

#include "tests/support/test_support.h"

namespace testing_support {

// A HEIC of 8-bit RGB pixels (3 bytes a pixel, rows packed) encoded by libheif's x265 encoder at
// quality 90, with the given orientation (irot and imir). Odd sizes get libheif's grid wrapper,
// or a clean aperture (clap) when gridForOddSizes is false.
Bytes libheifHEIC(int width, int height, const Bytes& rgb, int orientation = 1, bool gridForOddSizes = true);

// Runs tests/support/heif_add_depth.py: writes `out`, the file `main` whose primary image has been
// given the picture of `depth` (a one-image HEIC) as its depth map. True when it worked.
bool addHEIFDepthItem(const std::filesystem::path& main, const std::filesystem::path& depth,
                      const std::filesystem::path& out);

}  // namespace testing_support
