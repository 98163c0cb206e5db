#include "engine/images/gif/gif_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/files/generation_marker.h"
#include "engine/images/gif/gif_frame_builder.h"
#include "engine/images/gif/gif_frame_comparison.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/images/gif/gif_test_support.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
using Path = std::filesystem::path;
using gif_test::Animation;
using gif_test::photoAnimation;
using gif_test::writeGIF;

// Whether b shows a's animation: alpha masks and merged delays, and with samePixels every byte.
bool shows(const GIFRaster& a, const GIFRaster& b, bool samePixels) {
    return sameGIFAnimation(a, b, samePixels);
}

std::size_t colourCount(const GIFRaster& raster) {
    std::set<std::uint32_t> colours;
    for (const auto& frame : raster.frames) {
        for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
            colours.insert(std::uint32_t(frame.pixels[i]) << 24 | std::uint32_t(frame.pixels[i + 1]) << 16 |
                           std::uint32_t(frame.pixels[i + 2]) << 8 | frame.pixels[i + 3]);
        }
    }
    return colours.size();
}

class GIFCodecTest : public ::testing::Test {
protected:
    TempDir dir;
    GIFCodec codec;

    CodecOutput encode(const Path& source, const Path& destination, CompressionLevel level) {
        return codec.encode(source, destination, level, MetadataPolicy::forLevel(level));
    }
};

TEST_F(GIFCodecTest, AManyColouredAnimationGetsOneSmallPalette) {
    writeGIF(dir / "anim.gif", photoAnimation(30, 40, 30), 0);
    const auto original = GIFRaster::decode(dir / "anim.gif");
    ASSERT_GT(colourCount(original), 2000u);

    const auto output = encode(dir / "anim.gif", dir / "out.gif", CompressionLevel::optimal);
    ASSERT_TRUE(output.isWrote());
    EXPECT_FALSE(output.written()->pixelsUntouched);
    ASSERT_TRUE(output.written()->quality);
    const auto result = GIFRaster::decode(dir / "out.gif");
    EXPECT_LE(colourCount(result), 256u);
    if (*output.written()->quality < 92) {
        EXPECT_GT(colourCount(result), 192u);  // only the 256 trial may miss the level's quality
    }
    EXPECT_EQ(result.loopCount, 0);
    EXPECT_TRUE(shows(original, result, false));
    EXPECT_FALSE(shows(original, result, true));

    const Bytes written = readFile(dir / "out.gif");
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 6), bytesOf("GIF89a"));
    const auto file = gif_test::readWithGiflib(written);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->globalColourTable);
    EXPECT_EQ(file->loopCount, 0);
    EXPECT_GE(file->images.size(), 30u);

    // The marked file is done at optimal and below; hard works on it again.
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::gif, dir / "out.gif")->level,
              CompressionLevel::optimal);
    for (const auto level : {CompressionLevel::light, CompressionLevel::optimal}) {
        EXPECT_EQ(encode(dir / "out.gif", dir / "again.gif", level),
                  CodecOutput::declined(CodecDeclineReason::alreadyProcessed()));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "again.gif"));
    EXPECT_TRUE(encode(dir / "out.gif", dir / "hard.gif", CompressionLevel::hard).isWrote());
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::gif, dir / "hard.gif")->level,
              CompressionLevel::hard);
}

TEST_F(GIFCodecTest, FewColoursKeepTheirValues) {
    Animation few{12, 8, {}, {}};
    for (int f = 0; f < 4; ++f) {
        Bytes pixels;
        for (int i = 0; i < 12 * 8; ++i) {
            const auto c = static_cast<std::uint8_t>(((i + f) % 20) * 12);
            pixels.insert(pixels.end(), {c, static_cast<std::uint8_t>(255 - c), 40, 255});
        }
        few.frames.push_back(pixels);
        few.delays.push_back(10);
    }
    writeGIF(dir / "few.gif", few, 3);
    EXPECT_EQ(encode(dir / "few.gif", dir / "out.gif", CompressionLevel::hard),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_TRUE(shows(GIFRaster::decode(dir / "few.gif"), GIFRaster::decode(dir / "out.gif"), true));
    EXPECT_EQ(GIFRaster::decode(dir / "out.gif").loopCount, 3);
}

TEST_F(GIFCodecTest, AStillLosesItsLoopExtension) {
    writeGIF(dir / "still.gif", Animation{2, 2, {Bytes(16, 200)}, {0}}, 0);
    ASSERT_EQ(GIFRaster::decode(dir / "still.gif").loopCount, 0);
    ASSERT_TRUE(encode(dir / "still.gif", dir / "out.gif", CompressionLevel::light).isWrote());
    EXPECT_EQ(GIFRaster::decode(dir / "out.gif").loopCount, std::nullopt);
    EXPECT_EQ(gif_test::readWithGiflib(readFile(dir / "out.gif"))->loopCount, std::nullopt);
}

TEST_F(GIFCodecTest, FramesThePaletteWouldMergeKeepTheirColours) {
    // The second frame differs from the first in one shade only: one palette colour would serve
    // both, the frames would merge and the result check would refuse the file.
    Animation shades = photoAnimation(1, 40, 30);
    Bytes second = shades.frames[0];
    second[4 * (15 * 40 + 20)] ^= 1;
    shades.frames.push_back(second);
    shades.delays = {10, 10};
    writeGIF(dir / "shades.gif", shades, 0);
    EXPECT_EQ(encode(dir / "shades.gif", dir / "out.gif", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_TRUE(shows(GIFRaster::decode(dir / "shades.gif"), GIFRaster::decode(dir / "out.gif"), true));
}

TEST_F(GIFCodecTest, LightRewritesImageMagickAnimationsExactly) {
    const Path source = dir / "magick.gif";
    ASSERT_TRUE(
        runCommand("convert -delay 9 -size 6x4 -dispose Background xc:red -dispose Previous "
                   "\\( -size 6x4 xc:none -fill blue -draw 'point 2,1' \\) -dispose None "
                   "\\( -size 6x4 xc:green -fill none -draw 'color 0,0 point' \\) -loop 2 " +
                   shellQuoted(source)));
    const auto original = GIFRaster::decode(source);
    ASSERT_EQ(original.frames.size(), 3u);
    EXPECT_EQ(encode(source, dir / "out.gif", CompressionLevel::light),
              CodecOutput::wrote(std::nullopt, false));
    const auto result = GIFRaster::decode(dir / "out.gif");
    EXPECT_TRUE(shows(original, result, true));
    EXPECT_EQ(result.loopCount, original.loopCount);
    ASSERT_TRUE(original.loopCount);
}

TEST_F(GIFCodecTest, AnAnimationTheBuilderCannotDrawIsDeclined) {
    // 256 colours that all vanish in the next frame: clearing them needs one palette with a
    // transparent entry beside them, which GIF cannot hold.
    Bytes palette;
    Bytes indices;
    for (int i = 0; i < 256; ++i) {
        palette.insert(palette.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7});
        indices.push_back(static_cast<std::uint8_t>(i));
    }
    auto all = gifFrame(16, 16, indices);
    all.disposal = 2;
    writeFile(dir / "vanish.gif", gifFile(16, 16, palette, {all, gifFrame(1, 1, {0})}, 0));
    EXPECT_EQ(encode(dir / "vanish.gif", dir / "out.gif", CompressionLevel::light),
              CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::gif)));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
}

// The writer keeps no colour profile: a GIF that embeds one is left alone at every level, and the
// reader sees the profile, so a result without it could not pass the colour check either.
TEST_F(GIFCodecTest, AGIFWithAColourProfileIsDeclined) {
    const auto p3 = platform::image::ColorSpace::displayP3();
    ASSERT_TRUE(p3 && p3->iccData());
    const Bytes& profile = *p3->iccData();
    const Bytes plain = gifFile(2, 2, {255, 0, 0, 0, 0, 255}, {gifFrame(2, 2, {0, 1, 1, 0})});
    // The application extension goes after the screen descriptor and its two-entry palette.
    Bytes extension{0x21, 0xFF, 11};
    for (const char c : std::string_view("ICCRGBG1012")) extension.push_back(static_cast<std::uint8_t>(c));
    for (std::size_t at = 0; at < profile.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, profile.size() - at);
        extension.push_back(static_cast<std::uint8_t>(n));
        extension.insert(extension.end(), profile.begin() + static_cast<std::ptrdiff_t>(at),
                         profile.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    extension.push_back(0);
    Bytes tagged(plain.begin(), plain.begin() + 13 + 6);
    tagged.insert(tagged.end(), extension.begin(), extension.end());
    tagged.insert(tagged.end(), plain.begin() + 13 + 6, plain.end());
    writeFile(dir / "tagged.gif", tagged);

    const auto source = platform::image::ImageSource::createWithFile(dir / "tagged.gif", {});
    ASSERT_TRUE(source);
    const auto* icc = source->properties(0)->colorSpace.iccData();
    ASSERT_TRUE(icc);
    EXPECT_EQ(*icc, profile);
    EXPECT_TRUE(GIFRaster::decode(dir / "tagged.gif").colorProfile);
    for (const auto level : CompressionLevel::allCases) {
        EXPECT_EQ(encode(dir / "tagged.gif", dir / "out.gif", level),
                  CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::gif)));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
    }
    // Without the profile the same picture is rewritten.
    writeFile(dir / "plain.gif", plain);
    EXPECT_FALSE(GIFRaster::decode(dir / "plain.gif").colorProfile);
    EXPECT_TRUE(encode(dir / "plain.gif", dir / "out.gif", CompressionLevel::light).isWrote());
}

}  // namespace
}  // namespace zorvane
