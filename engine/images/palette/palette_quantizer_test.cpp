#include "engine/images/palette/palette_quantizer.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(PaletteQuantizerOklab, MatchesPublishedOklabValuesAtScale8192) {
    struct Case {
        std::uint8_t r, g, b;
        double L, a, bb;
    };
    // Reference coordinates of the sRGB primaries, white and black in Oklab.
    for (const auto& c :
         {Case{255, 0, 0, 0.627955, 0.224863, 0.125846}, Case{0, 255, 0, 0.866440, -0.233888, 0.179498},
          Case{0, 0, 255, 0.452014, -0.032457, -0.311528}, Case{255, 255, 255, 1.0, 0.0, 0.0},
          Case{0, 0, 0, 0.0, 0.0, 0.0}}) {
        const auto lab = PaletteQuantizer::oklab(c.r, c.g, c.b);
        EXPECT_NEAR(lab.L, c.L * 8192, 0.01 * 8.192) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(lab.a, c.a * 8192, 0.01 * 8.192);
        EXPECT_NEAR(lab.b, c.bb * 8192, 0.01 * 8.192);
    }
}

TEST(PaletteQuantizerOklab, LinearisationHasItsLinearToeAndPowerCurve) {
    const auto& table = PaletteQuantizer::linearisationTable();
    EXPECT_EQ(&table, &PaletteQuantizer::linearisationTable());
    EXPECT_EQ(table[0], 0.0);
    EXPECT_DOUBLE_EQ(table[255], 1.0);
    EXPECT_DOUBLE_EQ(table[10], 10.0 / 255 / 12.92);  // 0.0392 lies on the linear toe
    EXPECT_NEAR(table[11], 0.0033465, 1e-6);          // 0.0431 is past 0.04045
    EXPECT_NEAR(table[128], 0.2158605, 1e-6);
    for (int i = 1; i < 256; ++i) EXPECT_GT(table[i], table[i - 1]);
    // Greys get increasing lightness and no chroma.
    double previous = -1;
    for (int v = 0; v < 256; v += 15) {
        const auto grey = PaletteQuantizer::oklab(v, v, v);
        EXPECT_GT(grey.L, previous);
        EXPECT_NEAR(grey.a, 0, 1);
        EXPECT_NEAR(grey.b, 0, 1);
        previous = grey.L;
    }
}

}  // namespace
}  // namespace zorvane
