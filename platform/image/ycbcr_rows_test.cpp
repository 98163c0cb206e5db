/*
 * Checks toYCbCr against std::lround for every RGB colour, and on a few fixed colours worked out
 * by hand.
 */
#include "platform/image/ycbcr_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform::image {
namespace {

std::uint8_t byLround(double v) {
    // std::lround rounds halves away from zero. The clamp brings values below 0 or above 255 into
    // range.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Every colour there is, one row per red value, against the formula rounded by std::lround: the
// similarity that picks between two encodings must not move by a single sample.
TEST(YCbCrRows, EveryColourRoundsAsLroundDoes) {
    std::vector<std::uint8_t> row(256 * 256 * 3);
    int mismatches = 0;
    // Stops after the red row in which the tenth mismatch is found, so a broken conversion cannot
    // flood the output.
    for (int r = 0; r < 256 && mismatches < 10; ++r) {
        for (int i = 0; i < 256 * 256; ++i) {
            row[3 * i] = static_cast<std::uint8_t>(r);
            // Green comes from the high byte of i and blue from the low byte, so each row covers
            // all 65536 green and blue pairs.
            row[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
            row[3 * i + 2] = static_cast<std::uint8_t>(i & 0xFF);
        }
        toYCbCr(row.data(), 256 * 256);
        for (int i = 0; i < 256 * 256; ++i) {
            const double red = r, g = i >> 8, b = i & 0xFF;
            const std::uint8_t expected[3] = {
                byLround(0.299 * red + 0.587 * g + 0.114 * b),
                byLround(-0.168736 * red - 0.331264 * g + 0.5 * b + 128),
                byLround(0.5 * red - 0.418688 * g - 0.081312 * b + 128)};
            for (int c = 0; c < 3; ++c) {
                if (row[3 * i + c] == expected[c]) continue;
                ADD_FAILURE() << "rgb " << r << "," << g << "," << b << " channel " << c << ": "
                              << int{row[3 * i + c]} << " against " << int{expected[c]};
                ++mismatches;
            }
        }
    }
}

TEST(YCbCrRows, GreyStaysGreyAndPrimariesLandWhereTheFormulaPutsThem) {
    struct Case {
        std::uint8_t rgb[3];
        std::uint8_t ycbcr[3];
    };
    // For pure red, Y = 0.299 × 255 = 76.245 gives 76. Cb = 128 − 43.03 = 84.97 gives 85. Cr =
    // 127.5 + 128 = 255.5 is clamped to 255.
    const Case cases[] = {
        {{0, 0, 0}, {0, 128, 128}},       {{255, 255, 255}, {255, 128, 128}},
        {{128, 128, 128}, {128, 128, 128}}, {{255, 0, 0}, {76, 85, 255}},
        {{0, 255, 0}, {150, 44, 21}},     {{0, 0, 255}, {29, 255, 107}},
    };
    for (const Case& c : cases) {
        std::uint8_t row[3] = {c.rgb[0], c.rgb[1], c.rgb[2]};
        toYCbCr(row, 1);
        EXPECT_EQ(int{row[0]}, int{c.ycbcr[0]});
        EXPECT_EQ(int{row[1]}, int{c.ycbcr[1]});
        EXPECT_EQ(int{row[2]}, int{c.ycbcr[2]});
    }
}

}  // namespace
}  // namespace platform::image
