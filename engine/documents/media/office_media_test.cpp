#include "engine/documents/media/office_media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stop_token>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using platform::image::AlphaInfo;
using platform::image::Image;

Image image(std::int64_t width, std::int64_t height, int bits, int components, AlphaInfo alpha) {
    Image made;
    made.width = width;
    made.height = height;
    made.bitsPerComponent = bits;
    made.componentsPerPixel = components;
    made.alphaInfo = alpha;
    made.bytesPerRow = static_cast<std::size_t>(width) * components * (bits / 8);
    made.data.assign(made.bytesPerRow * static_cast<std::size_t>(height), 0xFF);
    return made;
}

void setSixteen(Image& made, std::size_t sample, std::uint16_t value) {
    std::memcpy(made.data.data() + 2 * sample, &value, 2);
}

TEST(OfficeMediaIsOpaque, BandHeightsFollowTheWidth) {
    EXPECT_EQ(OfficeMedia::opacityBandHeight(1), 128);
    EXPECT_EQ(OfficeMedia::opacityBandHeight(32'768), 8);
    EXPECT_EQ(OfficeMedia::opacityBandHeight(262'144), 1);
    EXPECT_EQ(OfficeMedia::opacityBandHeight(1'000'000), 1);
}

TEST(OfficeMediaIsOpaque, EveryAlphaMustBeAtItsMaximum) {
    auto rgba = image(5, 300, 8, 4, AlphaInfo::last);
    EXPECT_TRUE(OfficeMedia::isOpaque(rgba));
    rgba.data[(299 * 5 + 4) * 4 + 3] = 254;  // the last pixel, in the third band
    EXPECT_FALSE(OfficeMedia::isOpaque(rgba));

    auto greyAlpha = image(3, 2, 16, 2, AlphaInfo::premultipliedLast);
    EXPECT_TRUE(OfficeMedia::isOpaque(greyAlpha));
    setSixteen(greyAlpha, 2 * 5 + 1, 65'534);
    EXPECT_FALSE(OfficeMedia::isOpaque(greyAlpha));
    setSixteen(greyAlpha, 2 * 5 + 0, 0);  // colour samples do not count
    setSixteen(greyAlpha, 2 * 5 + 1, 65'535);
    EXPECT_TRUE(OfficeMedia::isOpaque(greyAlpha));

    // No alpha sample: opaque whatever the padding holds.
    for (const auto info : {AlphaInfo::none, AlphaInfo::skipLast}) {
        auto opaqueLayout = image(2, 2, 8, info == AlphaInfo::none ? 3 : 4, info);
        std::fill(opaqueLayout.data.begin(), opaqueLayout.data.end(), 0);
        EXPECT_TRUE(OfficeMedia::isOpaque(opaqueLayout));
    }

    // Pixel data shorter than the layout cannot be drawn: not opaque.
    rgba.data.resize(10);
    EXPECT_FALSE(OfficeMedia::isOpaque(rgba));
}

TEST(OfficeMediaIsOpaque, AnEmptyImageIsInvalidAndAStopIsCancelled) {
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}}) {
        EXPECT_THROW(OfficeMedia::isOpaque(image(width, height, 8, 4, AlphaInfo::last)),
                     OfficeMedia::Failure);
    }
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(OfficeMedia::isOpaque(image(2, 2, 8, 4, AlphaInfo::last)), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
