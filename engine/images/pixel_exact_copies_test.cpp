/*
 * Tests the pixel-exact export path end to end. Each test builds a small PNG in a temporary
 * directory, or a BMP made from one by an external conversion, and decodes it with the platform
 * image source. It then hands the result to encodeWebPCopy or encodePNGCopy and decodes or parses
 * the output to compare bytes and container chunks. Colour-space choice, alpha rendering and the
 * checks on written files are called directly. writePNG must run before webpOf for the same name,
 * because webpOf rereads that file for its chunks.
 */
#include "engine/images/pixel_exact_copies.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/images/webp/webp_codec.h"
#include "engine/images/webp/webp_container.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
namespace image = platform::image;
using namespace testing_support;
using Failure = CompressionError::ExportFailure;

class PixelExactCopies : public ::testing::Test {
protected:
    // Writes a PNG and returns its decoded first frame.
    image::Image writePNG(const std::string& name, const std::vector<Bytes>& chunks) {
        writeFile(dir / name, pngFile(chunks));
        auto source = image::ImageSource::createWithFile(dir / name, {});
        EXPECT_TRUE(source);
        return source->decodeFrame(0)->image;
    }
    Bytes webpOf(const std::string& name, const image::Image& picture, int orientation = 1) {
        // The encoder gets both the decoded picture and the raw chunks of the same file, with the
        // picture's own size, source kind png, high dynamic range off and frame 0.
        const auto chunks = PNGChunk::parse(readFile(dir / name));
        return encodeWebPCopy(dir / name, ImageSourceKind::png, picture, picture.width, picture.height,
                              orientation, false, chunks, 0, dir.path());
    }
    static std::vector<std::string> chunkTypes(const Bytes& webp) {
        std::vector<std::string> types;
        for (const auto& chunk : WebPContainer::parse(webp)) types.push_back(chunk.type);
        return types;
    }
    TempDir dir;
};

TEST_F(PixelExactCopies, WebPCopiesOfPNGsKeepEveryPixelAndTransparency) {
    // 40×30 RGBA, so rows are 40·4 = 160 bytes, the stride given to pngImageData below; byte 3 is
    // the first pixel's alpha and byte 7 the second's.
    Bytes pixels = noisyRGBA(40, 30, 1);
    pixels[3] = 0;  // one fully transparent pixel
    pixels[7] = 128;
    const auto picture = writePNG(
        "alpha.png",
        {pngHeader(40, 30, 8, 6), pngChunk("IDAT", pngImageData(pixels, 160)), pngChunk("IEND", {})});
    const Bytes webp = webpOf("alpha.png", picture);
    const auto decoded = WebPCodec::decodeRGBA(webp);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->hasTransparency);
    EXPECT_EQ(decoded->pixels[3], 0);
    // Lossless: every byte, the colours of the transparent pixel included.
    EXPECT_EQ(decoded->pixels, pixels);
    // sRGB needs no profile; orientation 1 no Exif.
    for (const auto& type : chunkTypes(webp)) EXPECT_TRUE(type != "ICCP" && type != "EXIF") << type;
}

TEST_F(PixelExactCopies, GreyPNGColourRules) {
    // 20×10 greyscale (colour type 0, one byte a pixel, so 20-byte rows), every pixel 90; the two
    // files differ only in their gAMA value.
    const Bytes grey(20 * 10, 90);
    auto file = [&](const Bytes& gamma) {
        return std::vector<Bytes>{pngHeader(20, 10, 8, 0), pngChunk("gAMA", gamma),
                                  pngChunk("IDAT", pngImageData(grey, 20)), pngChunk("IEND", {})};
    };
    // 45455 is the one gAMA that pngExportColorSpace accepts for grey, exported as sRGB, so no
    // ICCP chunk may appear.
    const auto srgbish = writePNG("grey.png", file(bigEndian32(45455)));
    const Bytes webp = webpOf("grey.png", srgbish);
    for (const auto& type : chunkTypes(webp)) EXPECT_NE(type, "ICCP");
    // A gAMA of 100000 falls outside the grey rule, and the copy is expected to fail with
    // unsupportedVariant.
    const auto linear = writePNG("linear.png", file(bigEndian32(100000)));
    try {
        webpOf("linear.png", linear);
        ADD_FAILURE() << "a grey PNG with its own gamma was converted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure, Failure::unsupportedVariant);
    }
}

TEST_F(PixelExactCopies, ProfilesAndOrientationTravelAsTheirOwnChunks) {
    const Bytes pixels = noisyRGBA(16, 16, 2);
    const auto picture =
        writePNG("photo.png",
                 {pngHeader(16, 16, 8, 6), pngChunk("IDAT", pngImageData(pixels, 64)), pngChunk("IEND", {})});
    // Orientation 6 must add an EXIF chunk of 26 bytes whose byte 18 holds that orientation value.
    const Bytes rotated = webpOf("photo.png", picture, 6);
    bool sawExif = false;
    for (const auto& chunk : WebPContainer::parse(rotated)) {
        if (chunk.type != "EXIF") continue;
        sawExif = true;
        EXPECT_EQ(chunk.payload.size(), 26u);
        EXPECT_EQ(chunk.payload[18], 6);
    }
    EXPECT_TRUE(sawExif);

    // A Display P3 picture is tagged with its profile.
    image::Image p3 = picture;
    p3.colorSpace = *image::ColorSpace::displayP3();
    EXPECT_EQ(exportColorSpace(p3.colorSpace), p3.colorSpace);
    EXPECT_EQ(exportColorSpace(image::ColorSpace::genericGray()), image::ColorSpace::sRGB());
    EXPECT_EQ(exportColorSpace(p3.colorSpace.withBT2100TransferFunction(true)), image::ColorSpace::sRGB());
}

TEST_F(PixelExactCopies, RenderingUndoesPremultiplication) {
    image::Image half;
    half.width = 2;
    half.height = 1;
    half.componentsPerPixel = 4;
    half.alphaInfo = image::AlphaInfo::last;
    half.bytesPerRow = 8;
    half.data = {128, 0, 0, 128, 10, 20, 30, 0};
    // The half-transparent red comes back unchanged, but the fully transparent pixel loses its
    // colours to zeros, since nothing of them survives alpha 0 once drawn.
    EXPECT_EQ(renderRGBA(half, image::ColorSpace::sRGB()), (Bytes{128, 0, 0, 128, 0, 0, 0, 0}));
    try {
        renderOpaqueRGBA(half, image::ColorSpace::sRGB());
        ADD_FAILURE() << "an image with alpha rendered as opaque";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure, Failure::unsupportedVariant);
    }
}

TEST_F(PixelExactCopies, PNGCopiesAreVerifiedAndWrittenWhole) {
    // A BMP with alpha: its pixels come through a PNG bridge and must come back exactly.
    const Bytes pixels = noisyRGBA(24, 20, 3, true);
    writeFile(
        dir / "source.png",
        pngFile({pngHeader(24, 20, 8, 6), pngChunk("IDAT", pngImageData(pixels, 96)), pngChunk("IEND", {})}));
    // An external convert command makes the BMP, and the test stops if it fails.
    ASSERT_TRUE(
        runCommand("convert " + shellQuoted(dir / "source.png") + " " + shellQuoted(dir / "source.bmp")));
    auto source = image::ImageSource::createWithFile(dir / "source.bmp", {});
    ASSERT_TRUE(source);
    const auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame);
    // Orientation 1, no high dynamic range, frame 0 and a size of 24×20, with scratch in dir and
    // export.png as the destination; the returned count must match the file's size on disk.
    const auto bytes = encodePNGCopy(dir / "source.bmp", ImageSourceKind::bmp, frame->image, 1, false, 0, 24,
                                     20, dir.path(), dir / "export.png");
    EXPECT_EQ(bytes, static_cast<std::int64_t>(fs::file_size(dir / "export.png")));
    auto copy = image::ImageSource::createWithFile(dir / "export.png", {});
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->decodeFrame(0)->image.data, pixels);
    // After the copy, no intermediate file of that name may be left in the scratch directory.
    EXPECT_FALSE(fs::exists(dir / "imageio-export.png"));

    // Checks of the written file.
    EXPECT_NO_THROW(verifyExportedImage(24, 20, dir / "export.png", ImageFormat::png));
    // A height one off, or the wrong expected format, each make verification throw.
    EXPECT_THROW(verifyExportedImage(24, 21, dir / "export.png", ImageFormat::png), Failure);
    EXPECT_THROW(verifyExportedImage(24, 20, dir / "export.png", ImageFormat::jpeg), Failure);
    writeFile(dir / "empty.png", Bytes{});
    // A zero-byte file is refused; a real one reports the size that encodePNGCopy returned.
    EXPECT_THROW(exportedFileSize(dir / "empty.png"), Failure);
    EXPECT_EQ(exportedFileSize(dir / "export.png"), bytes);
}

}  // namespace
}  // namespace zorvane
