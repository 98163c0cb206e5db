#include "engine/images/image_conversion_candidates.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/formats/png_chunk.h"
#include "engine/images/formats/png_error.h"
#include "engine/images/png/png_raster.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// An 8-bit RGBA PNG of the pixels.
Bytes rgbaPNG(std::uint32_t width, std::uint32_t height, const Bytes& pixels) {
    return pngFile({pngHeader(width, height, 8, 6), pngChunk("IDAT", pngImageData(pixels, width * 4)),
                    pngChunk("IEND", {})});
}

// Opaque pixels of which exactly `colours` are distinct (the rest repeat the first).
Bytes pixelsWithColours(std::uint32_t width, std::uint32_t height, std::uint32_t colours) {
    Bytes pixels(std::size_t{width} * height * 4, 255);
    for (std::uint32_t i = 0; i < width * height; ++i) {
        const std::uint32_t c = i < colours ? i : 0;
        pixels[i * 4] = static_cast<std::uint8_t>(c >> 16);
        pixels[i * 4 + 1] = static_cast<std::uint8_t>(c >> 8);
        pixels[i * 4 + 2] = static_cast<std::uint8_t>(c);
    }
    return pixels;
}

Bytes noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
    std::mt19937 random(seed);
    Bytes pixels(std::size_t{width} * height * 4, 255);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i % 4 != 3) pixels[i] = static_cast<std::uint8_t>(random());
    }
    return pixels;
}

TEST(IsPhotoPNG, OpaqueManyColouredStillsOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes file;
        bool photo;
    };
    Bytes almostOpaque = noise(200, 150, 1);
    almostOpaque[4 * 777 + 3] = 254;
    const std::vector<Case> cases{
        {"noise", rgbaPNG(200, 150, noise(200, 150, 1)), true},
        {"alpha 254", rgbaPNG(200, 150, almostOpaque), false},
        {"narrow", rgbaPNG(127, 4000, noise(127, 4000, 2)), false},
        {"492 of 128 x 128", rgbaPNG(128, 128, pixelsWithColours(128, 128, 492)), true},
        {"491 of 128 x 128", rgbaPNG(128, 128, pixelsWithColours(128, 128, 491)), false},
        {"animated", sampleAPNG(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "image.png", c.file);
        EXPECT_EQ(isPhotoPNG(dir / "image.png"), c.photo);
    }
    writeFile(dir / "text.png", std::string_view("no PNG at all"));
    EXPECT_THROW(isPhotoPNG(dir / "text.png"), PNGError);
}

TEST(SampleStripes, ThirtyTwoRowsEveryTwoHundredFiftySix) {
    const auto raster = [](int height) {
        PNGRaster r;
        r.width = 2;
        r.height = height;
        r.pixels.resize(static_cast<std::size_t>(height) * 8);
        // Each row's first byte holds its number.
        for (int y = 0; y < height; ++y)
            r.pixels[static_cast<std::size_t>(y) * 8] = static_cast<std::uint8_t>(y / 16);
        return r;
    };
    EXPECT_FALSE(sampleStripes(raster(1023)));
    const auto sample = sampleStripes(raster(4000));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->height, 512);
    EXPECT_EQ(sample->width, 2);
    for (int stripe = 0; stripe < 16; ++stripe) {
        EXPECT_EQ(sample->pixels[static_cast<std::size_t>(stripe) * 32 * 8],
                  static_cast<std::uint8_t>(stripe * 256 / 16));
    }
    EXPECT_EQ(sampleStripes(raster(1024))->height, 4 * 32);
}

TEST(PixelsIdentical, ComparesLayoutsOrDrawnPixels) {
    using platform::image::Image;
    Image a;
    a.width = 2;
    a.height = 2;
    a.componentsPerPixel = 3;
    a.bytesPerRow = 6;
    a.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Image padded = a;
    padded.bytesPerRow = 8;
    padded.data = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    EXPECT_TRUE(pixelsIdentical(a, a));
    EXPECT_TRUE(pixelsIdentical(a, padded));
    padded.data[8] = 99;
    EXPECT_FALSE(pixelsIdentical(a, padded));

    Image wide = a;
    wide.bitsPerComponent = 16;
    wide.bytesPerRow = 12;
    wide.data.assign(24, 0);
    Image widePadded = wide;
    widePadded.bytesPerRow = 16;
    widePadded.data.assign(32, 0);
    EXPECT_FALSE(pixelsIdentical(wide, widePadded));

    Image tagged = a;
    tagged.colorSpace = *platform::image::ColorSpace::displayP3();
    EXPECT_FALSE(pixelsIdentical(a, tagged));
}

class LosslessPNG : public ::testing::Test {
protected:
    // A grey scan: flat paper with text-like noise in the sampled stripes only, so the stripes
    // promise far more bytes than the whole image needs.
    void writeScan(int height, bool noisyStripes) {
        const int width = 256;
        Bytes pixels(static_cast<std::size_t>(width) * height * 4, 240);
        std::mt19937 random(4);
        for (int y = 0; y < height; ++y) {
            const bool sampled = y % 256 < 32;
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                const auto v = static_cast<std::uint8_t>(noisyStripes && sampled ? random() : 240);
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
        }
        writeFile(dir / "scan.png", rgbaPNG(width, static_cast<std::uint32_t>(height), pixels));
    }
    bool convert(std::int64_t limit) {
        return convertTIFFToLosslessPNG(dir / "scan.png", dir / "candidate.png", dir.path(),
                                        MetadataPolicy::forLevel(CompressionLevel::optimal), limit);
    }
    TempDir dir;
};

TEST_F(LosslessPNG, FitsTheLimitToTheByteWithEveryPixelKept) {
    writeScan(300, false);
    ASSERT_TRUE(convert(1 << 30));
    const auto size = static_cast<std::int64_t>(fs::file_size(dir / "candidate.png"));
    const auto written = PNGRaster::decode(PNGChunk::parse(readFile(dir / "candidate.png")), false);
    auto source = PNGRaster::decode(PNGChunk::parse(readFile(dir / "scan.png")), false);
    EXPECT_EQ(written.pixels, source.pixels);
    fs::remove(dir / "candidate.png");

    EXPECT_FALSE(convert(size - 1));
    EXPECT_FALSE(fs::exists(dir / "candidate.png"));
    EXPECT_TRUE(convert(size));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "candidate.png")), size);
    // The temporary PNG never outlives the call.
    EXPECT_FALSE(fs::exists(dir / "imageio.png"));
}

TEST_F(LosslessPNG, TheStripeEstimateRefusesBeforeTheWholeEncode) {
    writeScan(4000, true);
    ASSERT_TRUE(convert(1 << 30));
    const auto whole = static_cast<std::int64_t>(fs::file_size(dir / "candidate.png"));
    fs::remove(dir / "candidate.png");
    // The whole image would fit twice over, but its stripes say it would not.
    EXPECT_FALSE(convert(whole * 2));
    EXPECT_FALSE(fs::exists(dir / "candidate.png"));
}

TEST_F(LosslessPNG, AFileThatDoesNotDecodeIsUnreadable) {
    writeFile(dir / "scan.png", std::string_view("not an image"));
    EXPECT_THROW(convert(1 << 30), ImageIOEncoder::Failure);
}

}  // namespace
}  // namespace zorvane
