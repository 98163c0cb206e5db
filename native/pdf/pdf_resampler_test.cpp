#include "native/pdf/pdf_resampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace brimvaler_pdf {
namespace {

std::vector<std::uint8_t> gradient(std::size_t width, std::size_t height, int components) {
    std::vector<std::uint8_t> samples(width * height * static_cast<std::size_t>(components));
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                samples[(y * width + x) * components + c] =
                    static_cast<std::uint8_t>((x * 255 / (width - 1) + c * 40) % 256);
    return samples;
}

TEST(Resampler, CopiesAtTheSameSizeAndRefusesWhatItCannotMake) {
    const auto samples = gradient(30, 20, 3);
    EXPECT_EQ(resample(samples, 30, 20, 30, 20, 3), samples);
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_TRUE(resample(samples, 30, 20, huge, huge, 3).empty());
    EXPECT_TRUE(resample(samples, 30, 20, 0, 10, 3).empty());
    EXPECT_TRUE(resample(samples, 30, 20, 10, 10, 2).empty());
    EXPECT_TRUE(resample(samples, 31, 20, 10, 10, 3).empty());  // fewer samples than the size says
}

TEST(Resampler, KeepsFlatAreasFlatAndOrderInGradients) {
    struct Sizes {
        std::size_t width, height, newWidth, newHeight;
    };
    // The tall one spans many bands of rows in both passes.
    const Sizes sizes[] = {{97, 61, 13, 7}, {50, 900, 21, 333}};
    for (int components : {1, 3}) {
        SCOPED_TRACE(components);
        for (const Sizes& s : sizes) {
            const std::vector<std::uint8_t> flat(s.width * s.height * components, 200);
            const auto shrunk = resample(flat, s.width, s.height, s.newWidth, s.newHeight, components);
            ASSERT_EQ(shrunk.size(), s.newWidth * s.newHeight * components);
            for (std::uint8_t value : shrunk) EXPECT_EQ(value, 200);
        }

        // A horizontal ramp stays a ramp: non-decreasing along each row, the same on every row.
        const auto ramp = resample(gradient(400, 50, 1), 400, 50, 37, 9, 1);
        ASSERT_EQ(ramp.size(), 37u * 9);
        for (std::size_t y = 0; y < 9; ++y)
            for (std::size_t x = 0; x < 37; ++x) {
                EXPECT_EQ(ramp[y * 37 + x], ramp[x]);
                if (x > 0) {
                    EXPECT_GE(ramp[y * 37 + x], ramp[y * 37 + x - 1]);
                }
            }
        EXPECT_LE(ramp.front(), 8);
        EXPECT_GE(ramp[36], 247);
    }
}

TEST(Resampler, GivesTheSameBytesEveryTime) {
    std::vector<std::uint8_t> noise(300 * 200 * 3);
    std::uint32_t state = 7;
    for (auto& value : noise)
        value = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    const auto first = resample(noise, 300, 200, 71, 43, 3);
    ASSERT_EQ(first.size(), 71u * 43 * 3);
    EXPECT_EQ(resample(noise, 300, 200, 71, 43, 3), first);
}

}  // namespace
}  // namespace brimvaler_pdf
