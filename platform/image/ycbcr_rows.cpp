#include "platform/image/ycbcr_rows.h"

#include <algorithm>

namespace platform::image {

namespace {

// Half added, clamped, then truncated: no library call and no branch. On these formulas it gives
// std::lround's answer for every colour, as the test checks one by one.
inline std::uint8_t roundedSample(double v) {
    return static_cast<std::uint8_t>(static_cast<int>(std::clamp(v + 0.5, 0.0, 255.0)));
}

}  // namespace

void toYCbCr(std::uint8_t* row, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, row += 3) {
        const double r = row[0], g = row[1], b = row[2];
        row[0] = roundedSample(0.299 * r + 0.587 * g + 0.114 * b);
        row[1] = roundedSample(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
        row[2] = roundedSample(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
    }
}

}  // namespace platform::image
