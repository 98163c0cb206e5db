// The WebP reader, on files from cwebp, webpmux and img2webp.

#include <gtest/gtest.h>

#include "platform/image/image_source.h"
#include "platform/image/image_source_test_tools.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::AlphaInfo;
using platform::image::ImageSource;

using image_source_test::limit;

fs::path writeRGBA(const TempDir& dir, const std::string& name, std::uint8_t red, std::uint8_t alpha) {
    Bytes pixels;
    for (int i = 0; i < 16 * 8; ++i)
        pixels.insert(pixels.end(), {red, 40, 200, i == 0 ? alpha : std::uint8_t{255}});
    writeFile(dir / name, pngFile({pngHeader(16, 8, 8, 6), pngChunk("IDAT", pngImageData(pixels, 16 * 4)),
                                   pngChunk("IEND", {})}));
    return dir / name;
}

// A little-endian Exif TIFF structure with Orientation alone.
Bytes orientationBlock(std::uint8_t orientation) {
    return {0x49, 0x49, 0x2A, 0, 8, 0,           0, 0, 1, 0, 0x12, 0x01, 3,
            0,    1,    0,    0, 0, orientation, 0, 0, 0, 0, 0,    0,    0};
}

// Makes a lossless WebP from an opaque PNG. Two webpmux runs then add Exif (a.webp to b.webp) and
// XMP (b.webp to c.webp), so c.webp carries both chunks.
TEST(WebPSource, StillsDecodeWholeWithTheirChunksMetadata) {
    TempDir dir;
    const auto png = writeRGBA(dir, "a.png", 250, 255);
    ASSERT_TRUE(
        runCommand("cwebp -quiet -lossless " + shellQuoted(png) + " -o " + shellQuoted(dir / "a.webp")));
    writeFile(dir / "exif.bin", orientationBlock(6));
    writeFile(dir / "xmp.xml", std::string_view("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"));
    ASSERT_TRUE(runCommand("webpmux -set exif " + shellQuoted(dir / "exif.bin") + " " +
                           shellQuoted(dir / "a.webp") + " -o " + shellQuoted(dir / "b.webp")));
    ASSERT_TRUE(runCommand("webpmux -set xmp " + shellQuoted(dir / "xmp.xml") + " " +
                           shellQuoted(dir / "b.webp") + " -o " + shellQuoted(dir / "c.webp")));

    const auto plain = ImageSource::createWithFile(dir / "a.webp", limit());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->type(), "org.webmproject.webp");
    EXPECT_EQ(plain->count(), 1u);
    const auto p = plain->properties(0);
    EXPECT_EQ(p->pixelWidth, 16);
    EXPECT_EQ(p->pixelHeight, 8);
    EXPECT_FALSE(p->hasAlpha);
    // a.webp has no Exif chunk, so no orientation is reported at all.
    EXPECT_FALSE(p->orientation);
    const auto frame = plain->decodeFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->complete);
    // An opaque source decodes to three samples per pixel. The red of 250 comes back exactly
    // because the encoding was lossless.
    EXPECT_EQ(frame->image.componentsPerPixel, 3);
    EXPECT_EQ(frame->image.data[0], 250);

    const auto tagged = ImageSource::createWithFile(dir / "c.webp", limit());
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->properties(0)->orientation, 6);
    // The Exif payload is returned byte for byte as it was written, not rebuilt from the
    // orientation.
    EXPECT_EQ(tagged->properties(0)->exif, orientationBlock(6));
    EXPECT_EQ(tagged->properties(0)->xmp, readFile(dir / "xmp.xml"));
}

// The one transparent pixel makes the file report alpha. Lossy quality 80 with -exact keeps the
// colour under that pixel.
TEST(WebPSource, TransparencyAndTruncation) {
    TempDir dir;
    const auto png = writeRGBA(dir, "t.png", 10, 0);
    ASSERT_TRUE(
        runCommand("cwebp -quiet -q 80 -exact " + shellQuoted(png) + " -o " + shellQuoted(dir / "t.webp")));
    const auto source = ImageSource::createWithFile(dir / "t.webp", limit());
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->properties(0)->hasAlpha);
    const auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame && frame->complete);
    EXPECT_EQ(frame->image.alphaInfo, AlphaInfo::last);
    // With alpha last in each pixel, sample 3 is the first pixel's alpha, which was written as 0.
    EXPECT_EQ(frame->image.data[3], 0);

    const Bytes whole = readFile(dir / "t.webp");
    // With its last 20 bytes cut off, the file may be refused outright or decoded in part; either
    // is accepted, but a complete frame is not.
    const auto cut = ImageSource::createWithData(Bytes(whole.begin(), whole.end() - 20), limit());
    if (cut) {
        const auto partial = cut->decodeFrame(0);
        EXPECT_TRUE(!partial || !partial->complete);
    }
    // More bytes than the limit allows are not read.
    EXPECT_FALSE(ImageSource::createWithData(whole, {.byteLimit = 16}));
}

// Three frames (red, dark, red) of 100 each, looping 3 times. With four samples per pixel, data[4]
// is the red of the second pixel: 5 for the dark frame 1 and 255 otherwise.
TEST(WebPSource, AnimationsAreComposedFrameByFrame) {
    TempDir dir;
    const auto red = writeRGBA(dir, "r.png", 255, 255);
    const auto dark = writeRGBA(dir, "d.png", 5, 255);
    ASSERT_TRUE(runCommand("img2webp -loop 3 -lossless -d 100 " + shellQuoted(red) + " " + shellQuoted(dark) +
                           " " + shellQuoted(red) + " -o " + shellQuoted(dir / "anim.webp") + " >/dev/null"));
    const auto source = ImageSource::createWithFile(dir / "anim.webp", limit());
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 3u);
    EXPECT_EQ(source->properties(2)->pixelWidth, 16);
    // Out of order on purpose: the decoder starts again for an earlier frame.
    for (std::size_t index : {1u, 2u, 0u, 1u}) {
        SCOPED_TRACE(index);
        const auto frame = source->decodeFrame(index);
        ASSERT_TRUE(frame && frame->complete);
        EXPECT_EQ(frame->image.componentsPerPixel, 4);
        EXPECT_EQ(frame->image.data[4], index == 1 ? 5 : 255);
    }
    // Index 3 is one past the three frames, so no frame is returned.
    EXPECT_FALSE(source->decodeFrame(3));
}

}  // namespace
