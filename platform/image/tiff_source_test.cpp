#include <gtest/gtest.h>

#include "platform/image/image_layout.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using namespace platform::image;
namespace fs = std::filesystem;

std::unique_ptr<ImageSource> openFile(const fs::path& path) {
    return ImageSource::createWithFile(path, {.byteLimit = 64u << 20});
}

std::vector<std::uint8_t> rendered(const fs::path& path, std::size_t index = 0) {
    auto source = openFile(path);
    if (!source) return {};
    const auto frame = source->decodeFrame(index);
    if (!frame || !frame->complete) return {};
    return renderRGBA8(frame->image, ColorSpace::sRGB(), RGBAAlpha::premultipliedLast).value_or(Bytes{});
}

// The same picture stored every way tiffcp can store it decodes to the same samples and draws the
// same; only planar pages lay them out apart.
TEST(TIFFSource, StorageVariantsDecodeToTheSameSamples) {
    TempDir dir;
    const auto base = dir / "base.tif";
    ASSERT_TRUE(runCommand("convert -size 67x45 gradient:red-blue -swirl 60 -depth 8 " + shellQuoted(base)));
    const auto reference = openFile(base)->decodeFrame(0);
    ASSERT_TRUE(reference && reference->complete);
    EXPECT_EQ(reference->image.bytesPerRow, 67u * 3);
    const Bytes drawn = rendered(base);
    ASSERT_FALSE(drawn.empty());
    struct Case {
        const char* name;
        const char* options;
        bool planar;
    };
    for (const Case& c : std::vector<Case>{{"lzw", "-c lzw", false},
                                           {"predictor", "-c lzw:2", false},
                                           {"deflate", "-c zip:2", false},
                                           {"packbits", "-c packbits -r 4", false},
                                           {"tiles", "-t -w 16 -l 16 -c zip", false},
                                           {"big-endian", "-B -c lzw:2", false},
                                           {"planar", "-p separate -c lzw", true},
                                           {"planar tiles", "-p separate -t -w 32 -l 16", true}}) {
        const auto variant = dir / (std::string(c.name) + ".tif");
        ASSERT_TRUE(runCommand(std::string("tiffcp ") + c.options + " " + shellQuoted(base) + " " +
                               shellQuoted(variant)));
        auto source = openFile(variant);
        ASSERT_TRUE(source) << c.name;
        EXPECT_EQ(source->type(), types::tiff);
        const auto frame = source->decodeFrame(0);
        ASSERT_TRUE(frame && frame->complete) << c.name;
        EXPECT_EQ(frame->image.planar, c.planar) << c.name;
        if (!c.planar) {
            EXPECT_EQ(frame->image.data, reference->image.data) << c.name;
        }
        EXPECT_EQ(rendered(variant), drawn) << c.name;
    }
}

// JPEG-compressed pages in YCbCr, with shared tables, decode to RGB close to the picture stored.
TEST(TIFFSource, JPEGCompressedYCbCrPagesDecodeToRGB) {
    TempDir dir;
    const auto base = dir / "base.tif";
    ASSERT_TRUE(runCommand("convert -size 64x48 gradient:red-blue -swirl 60 -depth 8 " + shellQuoted(base)));
    const auto reference = openFile(base)->decodeFrame(0);
    ASSERT_TRUE(reference && reference->complete);
    std::vector<std::pair<std::string, std::string>> makers{
        {"tiffcp", "tiffcp -c jpeg -r 16 " + shellQuoted(base) + " "},
        {"tiffcp tiles", "tiffcp -c jpeg -t -w 16 -l 16 " + shellQuoted(base) + " "},
    };
    if (runCommand("command -v vips >/dev/null"))
        makers.emplace_back("vips", "vips tiffsave " + shellQuoted(base) + " --compression jpeg ");
    for (const auto& [name, command] : makers) {
        const auto file = dir / (name + ".tif");
        ASSERT_TRUE(runCommand(command + shellQuoted(file))) << name;
        auto source = openFile(file);
        ASSERT_TRUE(source) << name;
        const auto frame = source->decodeFrame(0);
        ASSERT_TRUE(frame && frame->complete) << name;
        ASSERT_EQ(frame->image.componentsPerPixel, 3) << name;
        ASSERT_EQ(frame->image.data.size(), reference->image.data.size()) << name;
        double difference = 0;
        for (std::size_t i = 0; i < frame->image.data.size(); ++i)
            difference += std::abs(int{frame->image.data[i]} - int{reference->image.data[i]});
        EXPECT_LT(difference / static_cast<double>(frame->image.data.size()), 6.0) << name;
    }
}

// Depths, colour maps and white-as-zero draw as ImageMagick reads the same file.
TEST(TIFFSource, LayoutsRenderAsImageMagickReadsThem) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* options;
        int bits;
    };
    for (const Case& c : std::vector<Case>{
             {"bilevel", "-threshold 50% -depth 1", 1},
             {"bilevel white-is-zero", "-threshold 50% -depth 1 -define tiff:photometric=min-is-white", 1},
             {"grey4", "-colorspace gray -depth 4", 4},
             {"grey16", "-colorspace gray -depth 16", 16},
             {"white-is-zero", "-colorspace gray -depth 8 -define tiff:photometric=min-is-white", 8},
             {"palette", "-colors 16 -type Palette", 4},
             {"rgb16", "-depth 16", 16},
             {"rgba", "-alpha set -channel A -evaluate set 50% +channel -depth 8", 8},
         }) {
        const auto tiff = dir / (std::string(c.name) + ".tif");
        const auto raw = dir / (std::string(c.name) + ".rgb");
        ASSERT_TRUE(runCommand("convert -size 40x30 gradient:yellow-navy -swirl 90 " +
                               std::string(c.options) + " " + shellQuoted(tiff)));
        ASSERT_TRUE(
            runCommand("convert " + shellQuoted(tiff) + " -alpha off -depth 8 rgb:" + shellQuoted(raw)));
        auto source = openFile(tiff);
        ASSERT_TRUE(source) << c.name;
        const auto frame = source->decodeFrame(0);
        ASSERT_TRUE(frame && frame->complete) << c.name;
        EXPECT_EQ(frame->image.bitsPerComponent, c.bits) << c.name;
        const auto drawn = renderRGBA8(frame->image, ColorSpace::sRGB(), RGBAAlpha::skipLast);
        ASSERT_TRUE(drawn) << c.name;
        Bytes rgb;
        for (std::size_t i = 0; i < drawn->size(); i += 4)
            rgb.insert(rgb.end(), drawn->begin() + i, drawn->begin() + i + 3);
        // ImageMagick rounds some 16-bit and grey values the other way.
        const Bytes expected = readFile(raw);
        ASSERT_EQ(rgb.size(), expected.size()) << c.name;
        int largest = 0;
        for (std::size_t i = 0; i < rgb.size(); ++i)
            largest = std::max(largest, std::abs(rgb[i] - expected[i]));
        EXPECT_LE(largest, 1) << c.name;
    }
}

TEST(TIFFSource, PagesPropertiesAndEntries) {
    TempDir dir;
    const auto one = dir / "one.tif";
    const auto two = dir / "two.tif";
    const auto both = dir / "both.tif";
    ASSERT_TRUE(
        runCommand("convert -size 30x20 xc:red -density 300 -units PixelsPerInch " + shellQuoted(one)));
    ASSERT_TRUE(runCommand("convert -size 10x5 xc:blue -density 118.11 -units PixelsPerCentimeter " +
                           shellQuoted(two)));
    ASSERT_TRUE(
        runCommand("tiffcp -c lzw " + shellQuoted(one) + " " + shellQuoted(two) + " " + shellQuoted(both)));
    ASSERT_TRUE(runCommand(
        "exiftool -q -overwrite_original -n -Orientation=6 -Make=Maker -DateTimeOriginal='2020:01:02 "
        "03:04:05' -GPSLatitude=48.1 -GPSLatitudeRef=N -XMP-dc:Title=T " +
        shellQuoted(both)));
    auto source = openFile(both);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 2u);
    const auto first = source->properties(0);
    const auto second = source->properties(1);
    EXPECT_EQ(first->pixelWidth, 30);
    EXPECT_EQ(second->pixelWidth, 10);
    EXPECT_EQ(first->orientation, 6);
    EXPECT_EQ(first->dpiWidth, 300.0);
    EXPECT_NEAR(*second->dpiWidth, 300.0, 0.01);
    EXPECT_TRUE(first->xmp);
    ASSERT_TRUE(first->tiff);
    const auto& tags = first->tiff->tags;
    EXPECT_FALSE(tags.contains(273));
    EXPECT_FALSE(tags.contains(279));
    // The resolution as stored: the rational 300/1, not a float.
    EXPECT_EQ(tags.at(282), (TIFFField{5, 1, {0, 0, 1, 44, 0, 0, 0, 1}}));
    EXPECT_EQ(tags.at(271).value, bytesOf(std::string("Maker\0", 6)));
    EXPECT_TRUE(tags.at(34665).value.empty());
    ASSERT_TRUE(first->tiff->exif && first->tiff->gps);
    EXPECT_TRUE(first->tiff->exif->contains(36867));
    EXPECT_TRUE(first->tiff->gps->contains(2));
    EXPECT_FALSE(source->decodeFrame(2));
}

TEST(TIFFSource, DamagedAndOversizedPages) {
    TempDir dir;
    const auto tiff = dir / "photo.tif";
    ASSERT_TRUE(runCommand("convert -size 200x100 xc: +noise Random -compress lzw " + shellQuoted(tiff)));
    Bytes bytes = readFile(tiff);
    // ImageMagick writes the directory after the data: garble the strip data instead of cutting.
    ASSERT_GT(bytes.size(), 20000u);
    for (std::size_t i = 1000; i < 2000; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    auto damaged = ImageSource::createWithData(bytes, {});
    ASSERT_TRUE(damaged);
    const auto frame = damaged->decodeFrame(0);
    EXPECT_TRUE(!frame || !frame->complete);

    auto small = ImageSource::createWithFile(tiff, {.byteLimit = 50000});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->properties(0)->pixelWidth, 200);
    EXPECT_FALSE(small->decodeFrame(0));

    EXPECT_FALSE(ImageSource::createWithData(Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, {}));
}

// A page of a few hundred bytes claiming 4096-bit samples would have the decoder clear most of a
// gigabyte before finding no strips: it has no layout to read.
TEST(TIFFSource, SamplesWiderThanSixtyFourBitsAreRefused) {
    const auto source = ImageSource::createWithData(
        readFile(fuzzInput("tiff_source", "4096-bit-samples.tif")), {.byteLimit = 1u << 30});
    ASSERT_TRUE(source);
    const auto properties = source->properties(0);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->pixelWidth, 0);
    EXPECT_FALSE(source->decodeFrame(0));
}

}  // namespace
