/*
 * Tests ImageOpacity: the band heights it picks for given widths, opacity judged by the alpha
 * sample alone for 8- and 16-bit layouts, images with no alpha or padding only, images that cannot
 * be drawn or whose data are too short, and a stop that is already requested.
 */
#include "engine/images/core/image_opacity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stop_token>
#include <utility>

#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using platform::image::AlphaInfo;
using platform::image::Image;
using testing_support::uniformImage;

// Writes a 16-bit sample in native byte order, the same order in which isOpaque reads it back with
// memcpy.
void setSixteen(Image& made, std::size_t sample, std::uint16_t value) {
    std::memcpy(made.data.data() + 2 * sample, &value, 2);
}

TEST(ImageOpacity, BandHeightsFollowTheWidth) {
    EXPECT_EQ(ImageOpacity::bandHeight(1), 128);
    // 4,194,304 / (32,768 × 16) = 8, within the 1 to 128 range.
    EXPECT_EQ(ImageOpacity::bandHeight(32'768), 8);
    EXPECT_EQ(ImageOpacity::bandHeight(262'144), 1);
    EXPECT_EQ(ImageOpacity::bandHeight(1'000'000), 1);
}

TEST(ImageOpacity, EveryAlphaMustBeAtItsMaximum) {
    auto rgba = uniformImage(5, 300, 8, 4, AlphaInfo::last);
    EXPECT_TRUE(ImageOpacity::isOpaque(rgba));
    // Row 299, pixel 4, sample 3 of rows 20 bytes long. Width 5 gives bands of 128 rows, so row
    // 299 lies in the band of rows 256 to 299.
    rgba.data[(299 * 5 + 4) * 4 + 3] = 254;  // the last pixel, in the third band
    EXPECT_FALSE(ImageOpacity::isOpaque(rgba));

    auto greyAlpha = uniformImage(3, 2, 16, 2, AlphaInfo::premultipliedLast);
    EXPECT_TRUE(ImageOpacity::isOpaque(greyAlpha));
    // Sample 11 is pixel 5's second sample, its alpha: the last pixel of a 3 × 2 grey-and-alpha
    // image.
    setSixteen(greyAlpha, 2 * 5 + 1, 65'534);
    EXPECT_FALSE(ImageOpacity::isOpaque(greyAlpha));
    setSixteen(greyAlpha, 2 * 5 + 0, 0);  // colour samples do not count
    setSixteen(greyAlpha, 2 * 5 + 1, 65'535);
    EXPECT_TRUE(ImageOpacity::isOpaque(greyAlpha));

    // No alpha sample: opaque whatever the padding holds.
    for (const auto info : {AlphaInfo::none, AlphaInfo::skipLast}) {
        // none has three colour samples; skipLast has a fourth sample that is padding. Zeroing all
        // bytes shows that padding is never read as alpha.
        auto opaqueLayout = uniformImage(2, 2, 8, info == AlphaInfo::none ? 3 : 4, info);
        std::fill(opaqueLayout.data.begin(), opaqueLayout.data.end(), 0);
        EXPECT_TRUE(ImageOpacity::isOpaque(opaqueLayout));
    }

    // Pixel data shorter than the layout cannot be drawn: not opaque.
    rgba.data.resize(10);
    EXPECT_FALSE(ImageOpacity::isOpaque(rgba));
}

TEST(ImageOpacity, AnImageThatCannotBeDrawnIsNotOpaqueAndAStopIsCancelled) {
    // Zero width or height fails drawable.
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}}) {
        EXPECT_FALSE(ImageOpacity::isOpaque(uniformImage(width, height, 8, 4, AlphaInfo::last)));
    }
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the check before the first band throws even for a
    // 2 × 2 image.
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(ImageOpacity::isOpaque(uniformImage(2, 2, 8, 4, AlphaInfo::last)), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
