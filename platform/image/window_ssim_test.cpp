/*
 * Checks WindowSSIM two ways. It must rank distortions by strength and ignore pictures with no
 * whole window. It must also match, bit for bit, a brute-force version that sums every window
 * directly.
 */
#include "platform/image/window_ssim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::image::WindowSSIM;

// Feeds the two pictures one row at a time, as a streaming caller would.
double ssimOf(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t width,
              std::size_t height, int channels) {
    WindowSSIM ssim(width, channels);
    const std::size_t row = width * static_cast<std::size_t>(channels);
    for (std::size_t y = 0; y < height; ++y) ssim.addRows(a.data() + y * row, b.data() + y * row);
    return ssim.mean();
}

// A fixed linear congruential sequence seeded with 7. The top six bits give 0 … 63, so samples lie
// in 64 … 127 and repeat from run to run.
std::vector<std::uint8_t> texture(std::size_t samples) {
    std::vector<std::uint8_t> v(samples);
    std::uint32_t state = 7;
    for (auto& s : v) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<std::uint8_t>(64 + (state >> 26));
    }
    return v;
}

TEST(WindowSSIM, RanksDistortionAndIgnoresPicturesWithoutAWholeWindow) {
    const std::size_t width = 37, height = 29;
    const auto reference = texture(width * height * 3);
    // With identical inputs each window's numerator and denominator are the same expression, so
    // every score is exactly 1.
    EXPECT_DOUBLE_EQ(ssimOf(reference, reference, width, height, 3), 1.0);

    auto slight = reference, strong = reference, lastRows = reference;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        // slight raises channel 0 of each pixel by 2. strong halves every sample and adds 60,
        // which lowers the contrast.
        slight[i] = static_cast<std::uint8_t>(reference[i] + (i % 3 == 0 ? 2 : 0));
        strong[i] = static_cast<std::uint8_t>(reference[i] / 2 + 60);
    }
    // A change in the last rows alone is seen too: the final band is measured.
    for (std::size_t i = reference.size() - width * 3 * 4; i < reference.size(); ++i) lastRows[i] = 0;
    const double a = ssimOf(reference, slight, width, height, 3);
    const double b = ssimOf(reference, strong, width, height, 3);
    EXPECT_LT(a, 1.0);
    EXPECT_LT(b, a);
    EXPECT_LT(ssimOf(reference, lastRows, width, height, 3), 1.0);

    // Every channel counts: one of three changed is between none and all three.
    auto oneChannel = reference;
    // Only channel 0 takes strong's values; the other two channels stay as in the reference.
    for (std::size_t i = 0; i < reference.size(); i += 3) oneChannel[i] = strong[i];
    const double c = ssimOf(reference, oneChannel, width, height, 3);
    EXPECT_LT(c, 1.0);
    EXPECT_GT(c, b);

    const auto tiny = texture(7 * 20);
    // A width of 7 leaves no 8 × 8 window, so even an all-black candidate scores 1.
    EXPECT_DOUBLE_EQ(ssimOf(tiny, std::vector<std::uint8_t>(tiny.size()), 7, 20, 1), 1.0);
}

// Every 8 × 8 window summed pixel by pixel, with no running sums: what the incremental bands and
// column groups must reproduce to the last bit, since a comparison of two such means picks an
// encoding.
double directSSIM(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t width,
                  std::size_t height, std::size_t channels, const std::vector<double>& weights) {
    // Loops y, then channel, then x: the order in which addBand adds scores per channel. This
    // makes the floating-point sums agree exactly, while the integer window sums do not depend on
    // order. Windows are counted once, for channel 0.
    const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255), n = 64;
    std::vector<double> sums(channels, 0.0);
    std::uint64_t windows = 0;
    for (std::size_t y = 0; y + 8 <= height; y += 4) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t x = 0; x + 8 <= width; x += 4) {
                std::uint32_t s[5] = {};
                for (std::size_t dy = 0; dy < 8; ++dy)
                    for (std::size_t dx = 0; dx < 8; ++dx) {
                        const std::size_t at = ((y + dy) * width + x + dx) * channels + c;
                        const std::uint32_t p = a[at], q = b[at];
                        s[0] += p, s[1] += q, s[2] += p * p, s[3] += q * q, s[4] += p * q;
                    }
                const double mx = s[0] / n, my = s[1] / n;
                const double vx = s[2] / n - mx * mx, vy = s[3] / n - my * my, cxy = s[4] / n - mx * my;
                sums[c] += ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
                if (c == 0) ++windows;
            }
        }
    }
    double weighted = 0, total = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        weighted += weights[c] * sums[c] / static_cast<double>(windows);
        total += weights[c];
    }
    return weighted / total;
}

TEST(WindowSSIM, EqualsEveryWindowSummedDirectlyToTheLastBit) {
    struct Case {
        std::size_t width, height, channels;
        std::vector<double> weights;
    };
    // 8 × 8 has one window, and 11 × 12 has two bands of one window each. 4103 × 9 has a single
    // band of 1024 windows and leaves row 8 unused. 130 wide tests four channels with unequal
    // weights.
    const Case cases[] = {{8, 8, 1, {1}},     {37, 29, 3, {4, 1, 1}}, {64, 40, 3, {1, 1, 1}},
                          {130, 21, 4, {1, 2, 3, 4}}, {11, 12, 1, {1}}, {4103, 9, 3, {4, 1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        const std::size_t samples = c.width * c.height * c.channels;
        const auto reference = texture(samples);
        auto candidate = reference;
        std::uint32_t state = 99;
        for (auto& s : candidate) {
            state = state * 1103515245u + 12345u;
            // Offsets run from −8 to 7 on samples of 64 … 127, so no result wraps past 0 or 255.
            s = static_cast<std::uint8_t>(s + (state >> 28) - 8);
        }
        WindowSSIM ssim(c.width, static_cast<int>(c.channels), c.weights);
        const std::size_t row = c.width * c.channels;
        for (std::size_t y = 0; y < c.height; ++y)
            ssim.addRows(reference.data() + y * row, candidate.data() + y * row);
        // Exact equality rather than a tolerance.
        EXPECT_EQ(ssim.mean(), directSSIM(reference, candidate, c.width, c.height, c.channels, c.weights));
    }
}

}  // namespace
