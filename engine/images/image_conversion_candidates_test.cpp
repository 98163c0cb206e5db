/*
 * Tests the photo test, the TIFF target choice, stripe sampling, pixel comparison and the lossless
 * PNG path, mostly on images built in memory. PNG inputs come from rgbaPNG, minimal TIFFs are
 * assembled by hand in plainTIFF, and multi-page, 16-bit and CMYK variants come from the external
 * convert command. The LosslessPNG fixture writes a grey scan into a temporary folder, converts it
 * under varying byte limits and checks what is left on disk.
 */
#include "engine/images/image_conversion_candidates.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>

#include "engine/images/core/image_io_encoder.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "engine/images/png/png_raster.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Opaque pixels of which exactly `colours` are distinct (the rest repeat the first).
Bytes pixelsWithColours(std::uint32_t width, std::uint32_t height, std::uint32_t colours) {
    // Pixel i gets colour i while i < colours, else colour 0, which is already among the first
    // ones. So any colours of at least 1 gives exactly that many distinct values, with alpha left
    // at 255.
    Bytes pixels(std::size_t{width} * height * 4, 255);
    for (std::uint32_t i = 0; i < width * height; ++i) {
        const std::uint32_t c = i < colours ? i : 0;
        pixels[i * 4] = static_cast<std::uint8_t>(c >> 16);
        pixels[i * 4 + 1] = static_cast<std::uint8_t>(c >> 8);
        pixels[i * 4 + 2] = static_cast<std::uint8_t>(c);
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
    // Noise with one pixel, number 777, set to alpha 254; that single pixel is enough to reject
    // the image.
    Bytes almostOpaque = noisyRGBA(200, 150, 1);
    almostOpaque[4 * 777 + 3] = 254;
    // The 127-wide image fails on the 128 minimum alone. 128 × 128 needs the ceiling of 16,384 × 3
    // %, which is 492 distinct colours, so 492 passes and 491 fails.
    const std::vector<Case> cases{
        {"noise", rgbaPNG(200, 150, noisyRGBA(200, 150, 1)), true},
        {"alpha 254", rgbaPNG(200, 150, almostOpaque), false},
        {"narrow", rgbaPNG(127, 4000, noisyRGBA(127, 4000, 2)), false},
        {"492 of 128 x 128", rgbaPNG(128, 128, pixelsWithColours(128, 128, 492)), true},
        {"491 of 128 x 128", rgbaPNG(128, 128, pixelsWithColours(128, 128, 491)), false},
        {"animated", sampleAPNG(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "image.png", c.file);
        EXPECT_EQ(isPhotoPNG(dir / "image.png"), c.photo);
    }
    // Text is no PNG, so chunk parsing throws instead of the call returning false.
    writeFile(dir / "text.png", std::string_view("no PNG at all"));
    EXPECT_THROW(isPhotoPNG(dir / "text.png"), PNGError);
}

// An uncompressed one-strip TIFF, little-endian: grey (1 sample) or RGB (3), 8 bits, with an extra
// tag when given (a private one makes the file one no rewrite understands).
Bytes plainTIFF(std::uint32_t width, std::uint32_t height, int samples, const Bytes& pixels,
                std::optional<std::uint16_t> extraTag = std::nullopt) {
    // Little-endian TIFF header pointing at a directory at offset 8; the lambdas append 16- and
    // 32-bit values low byte first.
    Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    // Each entry is tag, field type and value; the value for 273 is replaced by dataOffset in the
    // loop below.
    std::vector<std::array<std::uint32_t, 3>> entries{{256, 4, width},
                                                      {257, 4, height},
                                                      {258, 3, 8},
                                                      {259, 3, 1},
                                                      {262, 3, samples == 1 ? 1u : 2u},
                                                      {273, 4, 0},
                                                      {277, 3, static_cast<std::uint32_t>(samples)},
                                                      {278, 4, height},
                                                      {279, 4, static_cast<std::uint32_t>(pixels.size())}};
    if (extraTag) entries.push_back({*extraTag, 3, 1});
    // Pixels follow the directory: 8-byte header, 2-byte entry count, 12 bytes an entry and a
    // 4-byte next-directory offset, so 9 entries give 122.
    const std::uint32_t dataOffset = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    u16(static_cast<std::uint32_t>(entries.size()));
    for (auto [tag, type, value] : entries) {
        u16(tag);
        u16(type);
        // Bits per sample of RGB: three equal values in one field.
        u32(tag == 258 ? static_cast<std::uint32_t>(samples) : 1u);
        if (tag == 273) value = dataOffset;
        // For RGB, the three 16-bit values of 258 do not fit the 4-byte value field, so it holds
        // an offset to the three 8s appended after the pixels.
        if (tag == 258 && samples == 3) {
            u32(dataOffset + static_cast<std::uint32_t>(pixels.size()));
        } else if (type == 3) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    }
    // A zero next-directory offset leaves the file with a single page.
    u32(0);
    out.insert(out.end(), pixels.begin(), pixels.end());
    if (samples == 3) {
        u16(8);
        u16(8);
        u16(8);
    }
    return out;
}

// Keeps the first samples bytes of each RGBA pixel: RGB for 3, the red byte alone for 1.
Bytes samplesOf(const Bytes& rgba, int samples) {
    Bytes out;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        out.insert(out.end(), rgba.begin() + i, rgba.begin() + i + samples);
    return out;
}

TEST(TIFFConversionTarget, PhotosBecomeJPEGOtherPicturesPNGAndTheRestNothing) {
    TempDir dir;
    const Bytes photo = samplesOf(noisyRGBA(200, 150, 5), 3);
    // Paper at 240 with every seventh byte at 20: grey with two values, so a picture but no photo.
    Bytes scan(300 * 200, 240);
    for (std::size_t i = 0; i < scan.size(); i += 7) scan[i] = 20;
    writeFile(dir / "photo.tif", plainTIFF(200, 150, 3, photo));
    writeFile(dir / "scan.tif", plainTIFF(300, 200, 1, scan));
    // Tag 65000 lies outside the accepted set, so the target is none.
    writeFile(dir / "private.tif", plainTIFF(200, 150, 3, photo, 65000));
    const auto magick = [&](const std::string& arguments) {
        ASSERT_TRUE(runCommand("cd " + shellQuoted(dir.path()) + " && convert " + arguments));
    };
    // Multi-page, 16-bit and CMYK files are made from photo.tif and scan.tif by the external
    // convert command run in the folder.
    magick("photo.tif scan.tif two-pages.tif");
    magick("photo.tif -depth 16 deep.tif");
    magick("photo.tif -colorspace CMYK cmyk.tif");
    // Begins like a little-endian TIFF header, then holds no directory. missing.tif is never
    // written; both give none.
    writeFile(dir / "broken.tif", std::string_view("II*\0not a TIFF at all"));
    struct Case {
        const char* name;
        std::optional<ImageFormat> target;
    };
    for (const auto& c : {Case{"photo.tif", ImageFormat::jpeg}, Case{"scan.tif", ImageFormat::png},
                          Case{"private.tif", std::nullopt}, Case{"two-pages.tif", std::nullopt},
                          Case{"deep.tif", std::nullopt}, Case{"cmyk.tif", std::nullopt},
                          Case{"broken.tif", std::nullopt}, Case{"missing.tif", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tiffConversionTarget(dir / c.name), c.target);
    }
}

TEST(SampleStripes, ThirtyTwoRowsEveryTwoHundredFiftySix) {
    // Row y's first byte is y / 16, so a stripe starting at row 256k begins with 16k, which fits
    // in a byte for the 16 stripes checked.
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
    // 1,023 rows is one short of the minimum. 4,000 rows give 16 stripes of 32 rows, and 1,024
    // rows exactly 4 stripes.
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
    // a is 2 × 2 with 3 bytes a pixel and no padding. padded adds two bytes to each row, so the
    // layouts differ and the comparison draws both images.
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
    // Index 8 is the first byte of padded's second row, value 7 in a, so the drawn pixels now
    // differ.
    padded.data[8] = 99;
    EXPECT_FALSE(pixelsIdentical(a, padded));

    // At 16 bits, differing layouts are never drawn, so all-zero images with different strides
    // still compare as different.
    Image wide = a;
    wide.bitsPerComponent = 16;
    wide.bytesPerRow = 12;
    wide.data.assign(24, 0);
    Image widePadded = wide;
    widePadded.bytesPerRow = 16;
    widePadded.data.assign(32, 0);
    EXPECT_FALSE(pixelsIdentical(wide, widePadded));

    // A different profile fails the comparison before any pixel is compared.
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
            // Rows with y % 256 < 32 are exactly the rows sampleStripes copies.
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
        // The source is scan.png, a PNG, which decodes through the same ImageSource path as a
        // TIFF.
        return convertTIFFToLosslessPNG(dir / "scan.png", dir / "candidate.png", dir.path(),
                                        MetadataPolicy::forLevel(CompressionLevel::optimal), limit);
    }
    TempDir dir;
};

TEST_F(LosslessPNG, FitsTheLimitToTheByteWithEveryPixelKept) {
    writeScan(300, false);
    // A 1 GiB limit never binds, and 300 rows is under 1,024, so no stripe estimate runs.
    ASSERT_TRUE(convert(1 << 30));
    const auto size = static_cast<std::int64_t>(fs::file_size(dir / "candidate.png"));
    const auto written = PNGRaster::decode(PNGChunk::parse(readFile(dir / "candidate.png")), false);
    auto source = PNGRaster::decode(PNGChunk::parse(readFile(dir / "scan.png")), false);
    EXPECT_EQ(written.pixels, source.pixels);
    fs::remove(dir / "candidate.png");

    // One byte under the measured size is refused with nothing written, while the exact size is
    // accepted: the limit is inclusive.
    EXPECT_FALSE(convert(size - 1));
    EXPECT_FALSE(fs::exists(dir / "candidate.png"));
    EXPECT_TRUE(convert(size));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "candidate.png")), size);
    // The temporary PNG never outlives the call.
    EXPECT_FALSE(fs::exists(dir / "imageio.png"));

    // A name as long as a file system allows leaves room for no prefix: the temporary name is fixed.
    const std::string longName = std::string(246, 'n') + ".png";
    // A 250-character candidate name still works, because the bridge name does not derive from it.
    ASSERT_EQ(longName.size(), 250u);
    EXPECT_TRUE(convertTIFFToLosslessPNG(dir / "scan.png", dir / longName, dir.path(),
                                         MetadataPolicy::forLevel(CompressionLevel::optimal), 1 << 30));
    EXPECT_TRUE(fs::exists(dir / longName));
}

TEST_F(LosslessPNG, TheStripeEstimateRefusesBeforeTheWholeEncode) {
    // With 4,000 rows, the 512 sampled rows are all noise, so the estimate scales that noise by
    // 4,000 / 512 while the whole image is mostly flat.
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
    // Text that does not decode throws ImageIOEncoder::Failure before any bridge is written.
    EXPECT_THROW(convert(1 << 30), ImageIOEncoder::Failure);
}

}  // namespace
}  // namespace zorvane
