#pragma once

// How the image layer's 0...1 lossy quality maps to libjpeg's quality numbers: measured pairs,
// read linearly between rows. The engine maps quality numbers to 0...1 on this table and the JPEG
// destination maps them back, so a file encoded at imageIOQuality(q) estimates as q.

#include <array>

namespace platform::image {

struct JPEGQualityCalibrationRow {
    double quality;
    int jpegQuality;
};

inline constexpr std::array<JPEGQualityCalibrationRow, 20> jpegQualityCalibration{{
    {0.05, 23}, {0.10, 24}, {0.15, 26}, {0.20, 29}, {0.25, 35}, {0.30, 43},  {0.35, 55},
    {0.40, 65}, {0.45, 73}, {0.50, 79}, {0.55, 83}, {0.60, 86}, {0.65, 89},  {0.70, 91},
    {0.75, 93}, {0.80, 94}, {0.85, 95}, {0.90, 96}, {0.95, 96}, {1.00, 100},
}};

// The libjpeg quality a 0...1 quality encodes at: linear between rows, rounded to the nearest
// integer; 23 at 0.05 and below, 100 at 1 and above.
int libjpegQuality(double quality);

}  // namespace platform::image
