#include "platform/image/image_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "platform/image/image_rendering.h"
#include "platform/image/image_source_test_tools.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::ImageSource;

using image_source_test::limit;

std::unique_ptr<ImageSource> open(const Bytes& bytes) {
    return ImageSource::createWithData(bytes, limit());
}

// A little-endian Exif TIFF structure with Orientation alone.
Bytes orientationBlock(std::uint8_t orientation) {
    return {0x49, 0x49, 0x2A, 0, 8, 0,           0, 0, 1, 0, 0x12, 0x01, 3,
            0,    1,    0,    0, 0, orientation, 0, 0, 0, 0, 0,    0,    0};
}

TEST(ImageSource, TheContentPicksTheReaderNeverTheName) {
    TempDir dir;
    writeFile(dir / "picture.jpg", rgbaPNG(1, 1, {1, 2, 3, 255}));
    auto source = ImageSource::createWithFile(dir / "picture.jpg", limit());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "public.png");
    writeFile(dir / "notes.png", std::string_view("just some text, no image"));
    EXPECT_FALSE(ImageSource::createWithFile(dir / "notes.png", limit()));
    writeFile(dir / "empty.gif", Bytes{});
    EXPECT_FALSE(ImageSource::createWithFile(dir / "empty.gif", limit()));
    EXPECT_FALSE(ImageSource::createWithFile(dir / "missing.png", limit()));
    fs::create_symlink(dir / "picture.jpg", dir / "link.png");
    EXPECT_FALSE(ImageSource::createWithFile(dir / "link.png", limit()));
}

TEST(ImageSource, PNGPropertiesComeFromTheHeaders) {
    const auto pixels = Bytes{10, 20, 30, 255};
    // pHYs 2835 per metre is the rounding of 72 dpi; 2836 is not any whole dpi's.
    const auto physical = [](std::uint32_t perMetre) {
        return pngChunk("pHYs", concatenated({bigEndian32(perMetre), bigEndian32(perMetre), {1}}));
    };
    auto source = open(rgbaPNG(1, 1, pixels, {physical(2835), pngChunk("eXIf", orientationBlock(6))}));
    ASSERT_TRUE(source);
    const auto p = source->properties(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->orientation, 6);
    EXPECT_EQ(p->dpiWidth, 72.0);
    EXPECT_EQ(p->exif, orientationBlock(6));
    EXPECT_TRUE(p->hasAlpha);
    EXPECT_EQ(p->depth, 8);
    EXPECT_FALSE(p->colorSpace.iccData());

    const auto other = open(rgbaPNG(1, 1, pixels, {physical(2836)}))->properties(0);
    EXPECT_NE(other->dpiWidth, 72.0);
    EXPECT_NEAR(*other->dpiWidth, 72.03, 0.01);
}

TEST(ImageSource, GammaAndChromaticitiesMakeTheSameProfileOnEveryRead) {
    const Bytes gamma = pngChunk("gAMA", bigEndian32(45455));
    Bytes chrm;
    for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
        const Bytes b = bigEndian32(v);
        chrm.insert(chrm.end(), b.begin(), b.end());
    }
    const Bytes file = rgbaPNG(1, 1, {1, 2, 3, 255}, {gamma, pngChunk("cHRM", chrm)});
    const auto first = open(file)->properties(0)->colorSpace;
    const auto second = open(file)->properties(0)->colorSpace;
    ASSERT_TRUE(first.iccData());
    EXPECT_EQ(*first.iccData(), *second.iccData());
    EXPECT_EQ(first.model(), platform::image::ColorModel::rgb);

    // An sRGB chunk wins over gAMA and means sRGB without profile bytes.
    const auto srgb =
        open(rgbaPNG(1, 1, {1, 2, 3, 255}, {pngChunk("sRGB", {0}), gamma}))->properties(0)->colorSpace;
    EXPECT_FALSE(srgb.iccData());
    EXPECT_EQ(srgb.name(), platform::image::ColorSpace::Name::sRGB);

    const Bytes cicp = pngChunk("cICP", {9, 16, 0, 1});
    EXPECT_TRUE(
        open(rgbaPNG(1, 1, {1, 2, 3, 255}, {cicp}))->properties(0)->colorSpace.usesBT2100TransferFunction());
}

TEST(ImageSource, RenderingSRGBToSRGBIsTheIdentity) {
    Bytes pixels;
    for (int i = 0; i < 64; ++i)
        pixels.insert(pixels.end(), {std::uint8_t(i * 4), std::uint8_t(255 - i), 7, 255});
    auto source = open(rgbaPNG(8, 8, pixels));
    auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame && frame->complete);
    const auto rendered = platform::image::renderRGBA8(frame->image, platform::image::ColorSpace::sRGB(),
                                                       platform::image::RGBAAlpha::premultipliedLast);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, pixels);
    const auto floats = platform::image::renderRGBAFloat(frame->image, platform::image::ColorSpace::sRGB());
    ASSERT_TRUE(floats);
    EXPECT_FLOAT_EQ((*floats)[0 * 4 + 1], 1.0f);
    EXPECT_FLOAT_EQ((*floats)[3 * 4 + 0], 12 / 255.0f);
    // Into Display P3 the colours move, opaque alpha stays.
    const auto p3 = platform::image::renderRGBA8(frame->image, *platform::image::ColorSpace::displayP3(),
                                                 platform::image::RGBAAlpha::premultipliedLast);
    ASSERT_TRUE(p3);
    EXPECT_NE(*p3, pixels);
    EXPECT_EQ((*p3)[3], 255);
}

TEST(ImageSource, SixteenBitGreyKeepsItsSamplesAndRendersToRGBA) {
    // Two grey samples, 0x1234 and 0xFFFF, with alpha 0xFFFF and 0x8000.
    const Bytes rows{0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00};
    auto source = open(
        pngFile({pngHeader(2, 1, 16, 4), pngChunk("IDAT", pngImageData(rows, 8)), pngChunk("IEND", {})}));
    const auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame && frame->complete);
    EXPECT_EQ(frame->image.bitsPerComponent, 16);
    EXPECT_EQ(frame->image.componentsPerPixel, 2);
    const auto* samples = reinterpret_cast<const std::uint16_t*>(frame->image.data.data());
    EXPECT_EQ(samples[0], 0x1234);
    EXPECT_EQ(samples[3], 0x8000);
    const auto rendered = platform::image::renderRGBA8(frame->image, platform::image::ColorSpace::sRGB(),
                                                       platform::image::RGBAAlpha::skipLast);
    ASSERT_TRUE(rendered);
    // The grey space has sRGB's tone curve: the samples come through as grey, alpha dropped.
    EXPECT_NEAR((*rendered)[0], 0x12, 1);
    EXPECT_EQ((*rendered)[0], (*rendered)[2]);
    EXPECT_EQ((*rendered)[3], 255);
    EXPECT_EQ((*rendered)[4], 255);
    EXPECT_EQ((*rendered)[7], 255);
}

TEST(ImageSource, HalfTransparentPixelsRenderPremultiplied) {
    auto source = open(rgbaPNG(1, 1, {200, 100, 0, 128}));
    const auto rendered =
        platform::image::renderRGBA8(source->decodeFrame(0)->image, platform::image::ColorSpace::sRGB(),
                                     platform::image::RGBAAlpha::premultipliedLast);
    EXPECT_EQ(*rendered, (Bytes{100, 50, 0, 128}));
}

TEST(ImageSource, APNGFramesAreCompositedCanvases) {
    auto source = open(sampleAPNG());
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 3u);
    EXPECT_EQ(source->properties(0)->png->unclampedDelayTime, 0.1);
    EXPECT_EQ(source->properties(1)->png->unclampedDelayTime, 0.0);
    EXPECT_EQ(source->properties(1)->png->delayTime, 0.1);
    EXPECT_EQ(source->properties(2)->png->loopCount, 0u);
    const auto f0 = source->decodeFrame(0);
    const auto f1 = source->decodeFrame(1);
    const auto f2 = source->decodeFrame(2);
    ASSERT_TRUE(f0 && f1 && f2);
    EXPECT_TRUE(f0->complete && f1->complete && f2->complete);
    EXPECT_EQ(f0->image.data, (Bytes{255, 0, 0, 255, 255, 0, 0, 255}));
    // Over an opaque red: o = 255 × 127, t = 128 × 255 + o; blue = (t/2 + 128·255·255) / t.
    EXPECT_EQ(f1->image.data, (Bytes{255, 0, 0, 255, 127, 0, 128, 255}));
    // Frame 1's rectangle went back to transparent black.
    EXPECT_EQ(f2->image.data, (Bytes{0, 255, 0, 255, 0, 0, 0, 0}));
    // Asking again from the start composes the same.
    EXPECT_EQ(source->decodeFrame(1)->image.data, f1->image.data);

    auto cut = open(sampleAPNG(true));
    EXPECT_TRUE(cut->decodeFrame(1)->complete);
    const auto damaged = cut->decodeFrame(2);
    EXPECT_TRUE(!damaged || !damaged->complete);
}

TEST(ImageSource, AnAPNGWhoseControlsDisagreeIsAStill) {
    const Bytes red = pngImageData({255, 0, 0, 255}, 4);
    // acTL after the image data.
    auto late = open(
        pngFile({pngHeader(1, 1, 8, 6), pngChunk("IDAT", red),
                 pngChunk("acTL", concatenated({bigEndian32(2), bigEndian32(0)})), pngChunk("IEND", {})}));
    EXPECT_EQ(late->count(), 1u);
    EXPECT_FALSE(late->properties(0)->png);
    // acTL announcing 3 frames with 2 fcTL chunks.
    auto counted =
        open(pngFile({pngHeader(1, 1, 8, 6), pngChunk("acTL", concatenated({bigEndian32(3), bigEndian32(0)})),
                      pngChunk("fcTL", pngFrameControl(0, 1, 1, 0, 0, 1, 10, 0, 0)), pngChunk("IDAT", red),
                      pngChunk("fcTL", pngFrameControl(1, 1, 1, 0, 0, 1, 10, 0, 0)),
                      pngChunk("fdAT", concatenated({bigEndian32(2), red})), pngChunk("IEND", {})}));
    EXPECT_EQ(counted->count(), 1u);
    EXPECT_TRUE(counted->decodeFrame(0)->complete);
}

TEST(ImageSource, DamagedPNGDataIsIncomplete) {
    Bytes file = rgbaPNG(4, 4, Bytes(64, 9));
    auto whole = open(file);
    EXPECT_TRUE(whole->decodeFrame(0)->complete);
    // A checksum error in the image data.
    Bytes flipped = file;
    flipped[flipped.size() - 12 - 5] ^= 0xFF;
    const auto bad = open(flipped)->decodeFrame(0);
    EXPECT_TRUE(!bad || !bad->complete);
    // Short data.
    Bytes cut(file.begin(), file.end() - 20);
    const auto shortFrame = open(cut)->decodeFrame(0);
    EXPECT_TRUE(!shortFrame || !shortFrame->complete);
}

TEST(ImageSource, GIFFramesAreFullCanvases) {
    const Bytes palette{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::vector<GIFFrameSpec> frames{gifFrame(2, 2, {1, 1, 1, 1}), gifFrame(1, 1, {2}, 1, 0),
                                     gifFrame(2, 1, {3, 0}, 0, 1)};
    frames[0].delay = 7;
    frames[0].disposal = 2;
    frames[1].delay = 1;
    frames[2].control = false;
    auto source = open(gifFile(2, 2, palette, frames, 0));
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 3u);
    EXPECT_EQ(source->type(), "com.compuserve.gif");
    EXPECT_EQ(source->properties(0)->gif->unclampedDelayTime, 0.07);
    EXPECT_EQ(source->properties(1)->gif->delayTime, 0.1);
    EXPECT_EQ(source->properties(0)->gif->loopCount, 0u);
    EXPECT_FALSE(source->properties(2)->gif->unclampedDelayTime);
    const auto f0 = source->decodeFrame(0);
    ASSERT_TRUE(f0 && f0->complete);
    EXPECT_EQ(f0->image.data, (Bytes{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}));
    // Frame 0 was disposed to transparent, not to a background colour.
    EXPECT_EQ(source->decodeFrame(1)->image.data,
              (Bytes{0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
    // No control extension: index 0 is an opaque colour there.
    EXPECT_EQ(source->decodeFrame(2)->image.data,
              (Bytes{0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255}));
}

TEST(ImageSource, AGIFCutInItsThirdFrameDecodesTheFirstTwo) {
    const Bytes palette{0, 0, 0, 255, 255, 255};
    std::vector<GIFFrameSpec> frames(3, gifFrame(20, 20, Bytes(400, 1)));
    Bytes file = gifFile(20, 20, palette, frames);
    file.resize(file.size() - 60);
    auto source = open(file);
    ASSERT_EQ(source->count(), 3u);
    EXPECT_TRUE(source->decodeFrame(0)->complete);
    EXPECT_TRUE(source->decodeFrame(1)->complete);
    const auto third = source->decodeFrame(2);
    EXPECT_TRUE(!third || !third->complete);
}

TEST(ImageSource, JPEGPropertiesAndATruncatedFile) {
    TempDir dir;
    const auto jpeg = dir / "photo.jpg";
    ASSERT_TRUE(runCommand(
        "convert -size 320x200 gradient:red-blue -swirl 90 -density 72 -units PixelsPerInch -quality 92 " +
        shellQuoted(jpeg)));
    ASSERT_TRUE(runCommand("exiftool -q -overwrite_original -n -Orientation=6 " + shellQuoted(jpeg)));
    auto source = ImageSource::createWithFile(jpeg, limit());
    ASSERT_TRUE(source);
    const auto p = source->properties(0);
    EXPECT_EQ(p->orientation, 6);
    EXPECT_EQ(p->dpiWidth, 72.0);
    EXPECT_EQ(p->pixelWidth, 320);
    const auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->complete);
    EXPECT_EQ(frame->image.componentsPerPixel, 3);

    Bytes bytes = readFile(jpeg);
    bytes.resize(bytes.size() - 2048);
    const auto cut = open(bytes)->decodeFrame(0);
    EXPECT_TRUE(!cut || !cut->complete);
}

TEST(ImageSource, DecodersAllocateNothingAHeaderClaimsBeyondTheLimit) {
    // A 1 × 1 canvas whose frame claims 65,535 × 65,535 (its data ends at once).
    const GIFFrameSpec huge = gifFrame(65535, 65535, Bytes(10, 1));
    const Bytes gif = gifFile(1, 1, {0, 0, 0, 255, 255, 255}, {huge});
    const Bytes png = pngFile({pngHeader(60000, 60000, 8, 2),
                               pngChunk("IDAT", pngImageData(Bytes(30, 0), 30)), pngChunk("IEND", {})});
    const int code = runInMemoryCappedChild(std::uint64_t{256} << 20, [&] {
        auto gifSource = ImageSource::createWithData(gif, limit());
        if (!gifSource) return 10;
        const auto frame = gifSource->decodeFrame(0);
        if (!frame || frame->image.width != 1 || frame->image.height != 1) return 11;
        auto pngSource = ImageSource::createWithData(png, limit());
        if (!pngSource || pngSource->properties(0)->pixelWidth != 60000) return 12;
        if (pngSource->decodeFrame(0)) return 13;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(ImageSource, AnEmptyICCProfileChunkLeavesAPNGUntagged) {
    auto source = open(rgbaPNG(1, 1, Bytes{10, 20, 30, 255}, {pngChunk("iCCP", {})}));
    ASSERT_TRUE(source);
    const auto properties = source->properties(0);
    ASSERT_TRUE(properties);
    EXPECT_FALSE(properties->colorSpace.iccData());
    EXPECT_TRUE(source->decodeFrame(0)->complete);
}

// Inputs the fuzz targets once failed on read to an image or to nothing, never to a fault.
TEST(ImageSource, KeptFuzzInputsReadWithoutFault) {
    std::size_t replayed = 0;
    for (const char* target :
         {"png_source", "jpeg_source", "gif_source", "heif_source", "webp_source", "tiff_source",
          "bmp_source", "ico_source", "psd_source", "jxl_source", "raw_source"}) {
        for (const auto& input : fuzzInputs(target)) {
            SCOPED_TRACE(input.string());
            ++replayed;
            const auto source = open(readFile(input));
            if (!source) continue;
            for (std::size_t index = 0; index <= source->count(); ++index) {
                (void)source->properties(index);
                if (const auto frame = source->decodeFrame(index)) {
                    (void)platform::image::renderRGBA8(frame->image, platform::image::ColorSpace::sRGB(),
                                                       platform::image::RGBAAlpha::premultipliedLast);
                }
            }
        }
    }
    EXPECT_GT(replayed, 0u);
}

}  // namespace
