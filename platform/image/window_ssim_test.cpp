#include "platform/image/window_ssim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::image::WindowSSIM;

double ssimOf(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t width,
              std::size_t height, int channels) {
    WindowSSIM ssim(width, channels);
    const std::size_t row = width * static_cast<std::size_t>(channels);
    for (std::size_t y = 0; y < height; ++y) ssim.addRows(a.data() + y * row, b.data() + y * row);
    return ssim.mean();
}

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
    EXPECT_DOUBLE_EQ(ssimOf(reference, reference, width, height, 3), 1.0);

    auto slight = reference, strong = reference, lastRows = reference;
    for (std::size_t i = 0; i < reference.size(); ++i) {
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
    for (std::size_t i = 0; i < reference.size(); i += 3) oneChannel[i] = strong[i];
    const double c = ssimOf(reference, oneChannel, width, height, 3);
    EXPECT_LT(c, 1.0);
    EXPECT_GT(c, b);

    const auto tiny = texture(7 * 20);
    EXPECT_DOUBLE_EQ(ssimOf(tiny, std::vector<std::uint8_t>(tiny.size()), 7, 20, 1), 1.0);
}

}  // namespace
