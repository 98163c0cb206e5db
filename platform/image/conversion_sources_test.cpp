// The sources that only conversions read: BMP, icons, Photoshop documents, JPEG XL and camera raw.
// Files come from ImageMagick, cjxl and a DNG script, or are built here byte by byte; pixels are
// compared with ImageMagick's own reading of the same file.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "platform/image/image_source_test_tools.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::ImageSource;

using image_source_test::limit;

using image_source_test::open;

// Frame index of a file as 8-bit RGBA in sRGB, colours premultiplied.
Bytes rendered(const fs::path& path, std::size_t index = 0) {
    auto source = open(path);
    if (!source) return {};
    auto frame = source->decodeFrame(index);
    // A partial decode counts as failure here too, so every pixel comparison below sees whole
    // frames only. The damage cases call decodeFrame themselves.
    if (!frame || !frame->complete) return {};
    return platform::image::renderRGBA8(frame->image, platform::image::ColorSpace::sRGB(),
                                        platform::image::RGBAAlpha::premultipliedLast)
        .value_or(Bytes{});
}

void magick(const std::string& arguments) {
    // Every fixture file comes from ImageMagick's convert run with these arguments; a failing
    // command records a test failure here.
    ASSERT_TRUE(runCommand("convert " + arguments));
}

void putLE16(Bytes& b, std::size_t at, std::uint16_t v) {
    // These helpers write little-endian values into bytes that must already exist. They never grow
    // the buffer, so callers size it first, as bmpFile does with its 54 zeroed bytes.
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void putLE32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A BMP with a 40-byte header; pixels and palette given as stored.
Bytes bmpFile(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression,
              const Bytes& palette, const Bytes& pixels) {
    // The 54 bytes are a 14-byte file header followed by the 40-byte information header. Every
    // field not set below stays zero, including compression-related sizes and densities.
    Bytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    // These are the file size and the pixel offset. For the 2 × 2 top-down picture below they are
    // 54 + 0 + 16 = 70 and 54.
    putLE32(b, 2, static_cast<std::uint32_t>(54 + palette.size() + pixels.size()));
    putLE32(b, 10, static_cast<std::uint32_t>(54 + palette.size()));
    putLE32(b, 14, 40);
    putLE32(b, 18, static_cast<std::uint32_t>(width));
    // A negative height is stored as its two's-complement bits, which is how the top-down case is
    // encoded.
    putLE32(b, 22, static_cast<std::uint32_t>(height));
    putLE16(b, 26, 1);
    putLE16(b, 28, bits);
    putLE32(b, 30, compression);
    // Colours used is one per 4-byte palette entry, so the three-entry RLE4 palette below declares
    // 3.
    putLE32(b, 46, static_cast<std::uint32_t>(palette.size() / 4));
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

class ConversionSources : public ::testing::Test {
protected:
    void SetUp() override {
        // A seeded plasma gives an opaque 64 × 48 picture with varied colours. Every BMP and
        // Photoshop case is made from it.
        magick("-size 64x48 plasma:fractal -seed 7 -type TrueColor -depth 8" + plain +
               shellQuoted(dir / "photo.png"));
        // The alpha is set to the column index i over the width w. The left column is fully
        // transparent and coverage grows to the right, reaching 63/64 at the last column.
        magick(shellQuoted(dir / "photo.png") + " -alpha set -channel A -fx 'i/w' +channel" + plain +
               shellQuoted(dir / "alpha.png"));
    }
    // ImageMagick's reading of a file's first image, as an 8-bit RGBA PNG beside it with no colour
    // chunk (which would make the comparison a colour conversion).
    fs::path reference(const fs::path& file, int index = 0) {
        fs::path png = file;
        png += ".reference.png";
        // The [index] suffix picks one image of a multi-image file. PNG32 forces 8-bit RGBA, so
        // the reference decodes to the same layout as the file under test.
        magick(shellQuoted(file.string() + "[" + std::to_string(index) + "]") +
               " -depth 8 -define png:exclude-chunks=gAMA,cHRM,sRGB,iCCP,bKGD PNG32:" + shellQuoted(png));
        return png;
    }
    // No colour chunks: the files are sRGB as they stand.
    const std::string plain = " -define png:exclude-chunks=gAMA,cHRM,sRGB,iCCP,bKGD ";
    TempDir dir;
};

TEST_F(ConversionSources, BMPVariantsDecodeAsImageMagickReadsThem) {
    struct Case {
        const char* name;
        std::string arguments;
        bool alpha;
    };
    const std::string photo = shellQuoted(dir / "photo.png");
    // The cases cover three header forms, palettes of 16 and 200 colours, run-length encoding, one
    // bit per pixel, RGB565 bit fields and 32 bits with alpha.
    const std::vector<Case> cases{
        {"v5-24", photo + " bmp:", false},
        {"v3-24", photo + " bmp3:", false},
        {"core-24", photo + " bmp2:", false},
        {"rle8", photo + " -colors 200 -compress RLE bmp3:", false},
        {"palette4", photo + " -colors 16 bmp3:", false},
        {"bilevel", photo + " -type bilevel bmp3:", false},
        {"rgb565", photo + " -define bmp:subtype=RGB565 bmp:", false},
        {"argb32", shellQuoted(dir / "alpha.png") + " bmp:", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".bmp");
        magick(c.arguments + shellQuoted(file));
        auto source = open(file);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->type(), "com.microsoft.bmp");
        EXPECT_EQ(source->count(), 1u);
        const auto properties = source->properties(0);
        EXPECT_EQ(properties->pixelWidth, 64);
        EXPECT_EQ(properties->pixelHeight, 48);
        // Only argb32 comes from alpha.png; every other case is made from the opaque photo.
        EXPECT_EQ(properties->hasAlpha, c.alpha);
        const Bytes pixels = rendered(file);
        // The expected size is 64 × 48 × 4 = 12,288 bytes. Checking it first means an empty render
        // cannot pass the comparison below.
        ASSERT_EQ(pixels.size(), 64u * 48 * 4);
        // Both sides go through rendered, so the reference PNG and the BMP are compared after the
        // same conversion to premultiplied sRGB.
        EXPECT_EQ(pixels, rendered(reference(file)));
    }
}

TEST_F(ConversionSources, HandBuiltBitmapsTopDownRLE4AndDamage) {
    // 2 × 2, rows top to bottom: red green / blue white.
    const Bytes rows{0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 255, 0};
    // Height −2 marks top-down rows. Each 2-pixel 24-bit row is 6 bytes padded to 8, with each
    // pixel stored blue, green, red.
    writeFile(dir / "topdown.bmp", bmpFile(2, -2, 24, 0, {}, rows));
    EXPECT_EQ(rendered(dir / "topdown.bmp"),
              (Bytes{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}));

    // RLE4 4 × 2: bottom row a run of four pixels alternating 1 and 2, top row absolute 2 1 1 2.
    const Bytes palette{0, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
    const Bytes rle{4, 0x12, 0, 0, 0, 4, 0x21, 0x12, 0, 1};
    writeFile(dir / "rle4.bmp", bmpFile(4, 2, 4, 2, palette, rle));
    const Bytes red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    // The absolute row 2 1 1 2 came second in the data but renders on top, because run-length rows
    // go bottom-up.
    EXPECT_EQ(rendered(dir / "rle4.bmp"), concatenated({blue, red, red, blue, red, blue, red, blue}));

    // A truncated file decodes what is there, marked incomplete; indices past the palette are black.
    auto cut = bmpFile(2, 2, 24, 0, {}, rows);
    // The rows are 8 bytes each, so dropping 8 bytes removes exactly the second stored row. In
    // this bottom-up file that is the top row.
    cut.resize(cut.size() - 8);
    writeFile(dir / "cut.bmp", cut);
    auto source = open(dir / "cut.bmp");
    ASSERT_TRUE(source);
    auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->complete);

    // "BM" followed by anything else is no bitmap; nor is a header claiming 16,777,216 × 16,777,216
    // pixels something anyone decodes.
    writeFile(dir / "letter.bmp", std::string_view("BMW is a car maker, not a bitmap header at all"));
    // The bytes after the two letters are read as headers too, and these do not form one.
    EXPECT_FALSE(open(dir / "letter.bmp"));
    writeFile(dir / "huge.bmp", bmpFile(1 << 24, 1 << 24, 24, 0, {}, rows));
    source = open(dir / "huge.bmp");
    ASSERT_TRUE(source);
    // Opening reads only the header, so it succeeds. Decoding weighs the output, 2^24 × 3 bytes a
    // row times 2^24 rows, against the byte limit and returns none.
    EXPECT_FALSE(source->decodeFrame(0));
}

TEST_F(ConversionSources, IconEntriesAreItsImages) {
    magick("-size 16x16 xc:red" + plain + shellQuoted(dir / "16.png"));
    magick("-size 256x256 plasma:fractal -seed 3 -depth 8" + plain + shellQuoted(dir / "256.png"));
    // The 48 × 48 entry has a transparent 10 × 10 region, so the comparison below covers alpha as
    // well as colour.
    magick("-size 48x48 xc:'rgb(0,128,0)' -alpha set -region 10x10 -alpha transparent" + plain +
           shellQuoted(dir / "48.png"));
    magick(shellQuoted(dir / "16.png") + " " + shellQuoted(dir / "256.png") + " " +
           shellQuoted(dir / "48.png") + " " + shellQuoted(dir / "icon.ico"));
    auto source = open(dir / "icon.ico");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "com.microsoft.ico");
    ASSERT_EQ(source->count(), 3u);
    const std::int64_t sizes[] = {16, 256, 48};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(source->properties(i)->pixelWidth, sizes[i]);
        EXPECT_EQ(source->properties(i)->pixelHeight, sizes[i]);
        // Each entry must render exactly like the PNG it came from.
        EXPECT_EQ(rendered(dir / "icon.ico", i), rendered(dir / (std::to_string(sizes[i]) + ".png")));
    }

    // Entries that overlap each other are refused: reading every entry must read the file once.
    Bytes bytes = readFile(dir / "icon.ico");
    // The directory follows the 6-byte header in 16-byte entries, each with its data offset at
    // byte 12. Bytes 18 to 21 are the first entry's offset.
    const std::uint32_t firstOffset = bytes[18] | (bytes[19] << 8) | (bytes[20] << 16) | (bytes[21] << 24);
    // The offset goes into the second entry at 6 + 16 + 12 = 34, so both entries claim the same
    // data.
    putLE32(bytes, 6 + 16 + 12, firstOffset);
    writeFile(dir / "overlap.ico", bytes);
    EXPECT_FALSE(open(dir / "overlap.ico"));
}

TEST_F(ConversionSources, PhotoshopCompositesInRGBAndGrey) {
    struct Case {
        const char* name;
        std::string arguments;
        int depth;
    };
    const std::string photo = shellQuoted(dir / "photo.png");
    // rgb16 checks that 16-bit channels report depth 16 while the renders compared are still
    // 8-bit. packbits covers the run-length-compressed composite.
    const std::vector<Case> cases{
        {"rgb8", photo + " -depth 8 ", 8},
        {"rgb16", photo + " -depth 16 ", 16},
        {"grey", photo + " -colorspace gray -type grayscale -depth 8 ", 8},
        {"packbits", photo + " -depth 8 -compress RLE ", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".psd");
        magick(c.arguments + shellQuoted(file));
        auto source = open(file);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->type(), "com.adobe.photoshop-image");
        EXPECT_EQ(source->properties(0)->depth, c.depth);
        const Bytes pixels = rendered(file);
        ASSERT_EQ(pixels.size(), 64u * 48 * 4);
        EXPECT_EQ(pixels, rendered(reference(file)));
    }

    // CMYK without the document's profile: known to be a document, but its colours are not.
    magick(photo + " -colorspace cmyk " + shellQuoted(dir / "cmyk.psd"));
    auto source = open(dir / "cmyk.psd");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->properties(0)->colorSpace.model(), platform::image::ColorModel::cmyk);
    // The document opens and reports its CMYK model, but decoding declines rather than guess the
    // colours.
    EXPECT_FALSE(source->decodeFrame(0));
}

TEST_F(ConversionSources, JPEGXLLosslessGivesBackItsSourcePixels) {
    for (const char* name : {"photo", "alpha"}) {
        SCOPED_TRACE(name);
        const fs::path png = dir / (std::string(name) + ".png");
        const fs::path jxl = dir / (std::string(name) + ".jxl");
        // At -q 100 cjxl encodes losslessly, so the JXL must render exactly like the PNG it came
        // from.
        ASSERT_TRUE(runCommand("cjxl -q 100 " + shellQuoted(png) + " " + shellQuoted(jxl)));
        auto source = open(jxl);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->type(), "public.jpeg-xl");
        EXPECT_EQ(source->count(), 1u);
        // The source PNGs carry no colour chunks, and the encoded file must report plain sRGB.
        EXPECT_EQ(source->properties(0)->colorSpace.name(), platform::image::ColorSpace::Name::sRGB);
        EXPECT_EQ(rendered(jxl), rendered(png));
    }
    // A bare codestream starts FF 0A; an animation counts its frames.
    magick("-delay 10 -size 8x8 xc:red xc:blue xc:green " + shellQuoted(dir / "three.gif"));
    ASSERT_TRUE(
        runCommand("cjxl -q 100 " + shellQuoted(dir / "three.gif") + " " + shellQuoted(dir / "three.jxl")));
    auto animation = open(dir / "three.jxl");
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->count(), 3u);
    // Frame 1 is the blue one and must render exactly like the GIF's second frame.
    EXPECT_EQ(rendered(dir / "three.jxl", 1), rendered(dir / "three.gif", 1));

    Bytes cut = readFile(dir / "photo.jxl");
    // Half of the file is kept, which is enough for open to succeed. The decoder may then either
    // refuse or return a partial frame, and both outcomes pass.
    cut.resize(cut.size() / 2);
    writeFile(dir / "cut.jxl", cut);
    auto source = open(dir / "cut.jxl");
    ASSERT_TRUE(source);
    auto frame = source->decodeFrame(0);
    EXPECT_TRUE(!frame || !frame->complete);
}

TEST_F(ConversionSources, LinearDNGIsRawWithItsOrientationReported) {
    // The checks below expect this file to report 64 × 48 pixels and orientation 6.
    ASSERT_TRUE(makeLinearDNG(dir / "scene.dng", 64, 48, 6));
    auto source = open(dir / "scene.dng");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "com.adobe.raw-image");
    // The DNG's type conforms to camera raw, which neither the plain TIFF nor the TIFF type name
    // below may do.
    EXPECT_TRUE(platform::image::conformsToCameraRaw(source->type()));
    const auto properties = source->properties(0);
    EXPECT_EQ(properties->pixelWidth, 64);
    EXPECT_EQ(properties->pixelHeight, 48);
    EXPECT_EQ(properties->orientation, 6);
    auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->complete);
    // Developed as stored: no rotation.
    EXPECT_EQ(frame->image.width, 64);
    EXPECT_EQ(frame->image.height, 48);
    // The orientation is only reported. The decoded frame keeps the stored 64 × 48 layout at 16
    // bits per component.
    EXPECT_EQ(frame->image.bitsPerComponent, 16);

    // A plain TIFF is no camera's raw file.
    magick(shellQuoted(dir / "photo.png") + " " + shellQuoted(dir / "plain.tif"));
    auto tiff = open(dir / "plain.tif");
    // A reader may refuse the TIFF altogether. Either way it must not be classed as raw.
    EXPECT_TRUE(!tiff || !platform::image::conformsToCameraRaw(tiff->type()));
    EXPECT_FALSE(platform::image::conformsToCameraRaw("public.tiff"));
}

}  // namespace
