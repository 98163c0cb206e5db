#include "engine/images/image_export.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/formats/images/png_chunk.h"
#include "engine/images/core/deflate.h"
#include "engine/images/core/exif_sanitizer.h"
#include "engine/images/jpeg/jpeg_test_files.h"
#include "engine/images/webp/webp_codec.h"
#include "engine/images/webp/webp_container.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"
#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
namespace image = platform::image;
using namespace testing_support;
using Failure = CompressionError::ExportFailure;
using Path = fs::path;

// A 24-bit bottom-up bitmap of RGBA pixels (alpha dropped), as image tools refuse so wide a picture.
Bytes bitmap24(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
    const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
    const std::uint32_t size = 54 + stride * height;
    Bytes out{'B', 'M'};
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    u32(size);
    u32(0);
    u32(54);
    u32(40);
    u32(width);
    u32(height);
    u16(1);
    u16(24);
    for (int i = 0; i < 6; ++i) u32(0);
    for (std::uint32_t y = height; y-- > 0;) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
        out.resize(out.size() + (stride - width * 3), 0);
    }
    return out;
}

Bytes greyPNG(std::uint32_t gamma) {
    const Bytes grey(20 * 10, 90);
    return pngFile({pngHeader(20, 10, 8, 0), pngChunk("gAMA", bigEndian32(gamma)),
                    pngChunk("IDAT", pngImageData(grey, 20)), pngChunk("IEND", {})});
}

// A still WebP whose EXIF chunk holds only an orientation.
Bytes orientedWebP(int orientation) {
    const Bytes pixels = noisyRGBA(24, 16, 9);
    const Bytes encoded = WebPCodec::encodeAdvanced(24, 16, pixels, true);
    const auto block = orientationExifBlock(orientation);
    return WebPContainer::assembleStill(encoded, {{"EXIF", Bytes(block.begin(), block.end())}}, 24, 16,
                                        false);
}

std::string describe(const CompressionOutcome& outcome) {
    return outcome.result.error() ? outcome.result.error()->what() : std::string(outcome.result.caseName());
}

image::DecodedFrame decoded(const Path& file) {
    auto source = image::ImageSource::createWithFile(file, {});
    EXPECT_TRUE(source) << file;
    if (!source) return {};
    std::size_t best = 0;
    for (std::size_t i = 0; i < source->count(); ++i) {
        if (source->properties(i)->pixelWidth > source->properties(best)->pixelWidth) best = i;
    }
    auto frame = source->decodeFrame(best);
    EXPECT_TRUE(frame && frame->complete) << file;
    return frame ? *frame : image::DecodedFrame{};
}

Bytes drawn(const image::Image& picture) {
    return image::renderRGBA8(picture, image::ColorSpace::sRGB(), image::RGBAAlpha::premultipliedLast)
        .value_or(Bytes{});
}

std::vector<std::string> webpChunkTypes(const Path& file) {
    std::vector<std::string> types;
    for (const auto& chunk : WebPContainer::parse(readFile(file))) types.push_back(chunk.type);
    return types;
}

// The payload of the first chunk of a type in a PNG or WebP file; none when there is none.
std::optional<Bytes> chunkPayload(const Path& file, const std::string& type) {
    const Bytes bytes = readFile(file);
    if (bytes.size() > 4 && bytes[0] == 'R') {
        for (const auto& chunk : WebPContainer::parse(bytes)) {
            if (chunk.type == type) return chunk.payload;
        }
        return std::nullopt;
    }
    for (const auto& chunk : PNGChunk::parse(bytes)) {
        if (chunk.type == type) return chunk.data;
    }
    return std::nullopt;
}

class ImageExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sources = new TempDir;
        const TempDir& dir = *sources;
        // Failures are counted, not asserted: an assertion here would skip the tests, not fail them.
        bool made = true;
        auto run = [&](const std::string& command) { made = runCommand(command) && made; };
        auto magick = [&](const std::string& arguments) {
            run("cd " + shellQuoted(dir.path()) + " && convert " + arguments);
        };
        writeFile(dir / "photo.png", rgbaPNG(64, 48, noisyRGBA(64, 48, 1)));
        Bytes half = noisyRGBA(32, 32, 2);
        half[4 * 100 + 3] = 128;
        writeFile(dir / "half.png", rgbaPNG(32, 32, half));
        writeFile(dir / "opaque.png", rgbaPNG(32, 32, noisyRGBA(32, 32, 3)));
        writeFile(dir / "late-actl.png", rgbaPNG(8, 8, noisyRGBA(8, 8, 4), {}));
        {
            // acTL after the image data still makes an animation of the file.
            auto chunks = PNGChunk::parse(readFile(dir / "late-actl.png"));
            chunks.insert(chunks.end() - 1, PNGChunk{"acTL", concatenated({bigEndian32(1), bigEndian32(0)})});
            writeFile(dir / "late-actl.png", PNGChunk::assemble(chunks));
        }
        writeFile(dir / "grey-srgb.png", greyPNG(45455));
        writeFile(dir / "grey-linear.png", greyPNG(100000));
        writeFile(dir / "wide.bmp", bitmap24(16384, 10, noisyRGBA(16384, 10, 5)));
        const auto& p3 = *image::ColorSpace::displayP3()->iccData();
        writeFile(
            dir / "p3.png",
            rgbaPNG(
                32, 32, noisyRGBA(32, 32, 6),
                {pngChunk("iCCP", concatenated({bytesOf("ICC"), Bytes{0, 0},
                                                *Deflate::compress(p3, 9, Deflate::Strategy::standard)}))}));
        writeFile(dir / "oriented6.webp", orientedWebP(6));
        writeFile(dir / "oriented9.webp", orientedWebP(9));
        const Bytes palette{0, 0, 0, 255, 0, 0};
        writeFile(dir / "anim.gif",
                  gifFile(4, 2, palette, {gifFrame(4, 2, Bytes(8, 0)), gifFrame(4, 2, Bytes(8, 1))}, 0));
        magick("photo.png photo.jpg");
        magick("photo.png -colorspace CMYK cmyk.jpg");
        magick("photo.png -colorspace CMYK cmyk.tif");
        magick("photo.png opaque.png two-page.tif");
        magick("opaque.png -interlace PNG interlaced.png");
        magick("photo.png photo.bmp");
        magick("photo.png photo.psd");
        magick(
            "photo.png -resize 16x16! i16.png && convert photo.png -resize 256x256! i256.png && "
            "convert photo.png -resize 48x48! i48.png && convert i16.png i256.png i48.png icon.ico");
        run("avifenc -s 8 " + shellQuoted(dir / "opaque.png") + " " + shellQuoted(dir / "photo.avif") +
            " >/dev/null");
        run("cjxl -q 90 " + shellQuoted(dir / "opaque.png") + " " + shellQuoted(dir / "photo.jxl") +
            " >/dev/null 2>&1");
        ready = made && makeLinearDNG(dir / "photo.dng", 40, 30);
    }
    // A fixture that could not be made fails every test rather than skipping it.
    void SetUp() override { ASSERT_TRUE(ready); }
    static void TearDownTestSuite() {
        delete sources;
        sources = nullptr;
    }

    static TempDir* sources;
    static bool ready;
};

TempDir* ImageExport::sources = nullptr;
bool ImageExport::ready = false;

TEST_F(ImageExport, EveryRoadAndRefusal) {
    const TempDir& dir = *sources;
    using Check = std::function<void(const Path& source, const Path& copy)>;
    const Check none = [](const Path&, const Path&) {};
    // Every source pixel in the copy.
    const Check exact = [](const Path& source, const Path& copy) {
        EXPECT_EQ(drawn(decoded(copy).image), drawn(decoded(source).image));
    };
    const Check sizeIs256 = [](const Path&, const Path& copy) {
        EXPECT_EQ(decoded(copy).image.width, 256);
        EXPECT_EQ(decoded(copy).image.height, 256);
    };
    const Check orientationBlock = [](const Path&, const Path& copy) {
        const auto payload = chunkPayload(copy, copy.extension() == ".png" ? "eXIf" : "EXIF");
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->size(), 26u);
        EXPECT_EQ((*payload)[18], 6);
    };
    const Check noProfile = [](const Path&, const Path& copy) {
        for (const auto& type : webpChunkTypes(copy)) EXPECT_NE(type, "ICCP");
    };
    const Check profile = [](const Path&, const Path& copy) {
        EXPECT_EQ(chunkPayload(copy, "ICCP"), *image::ColorSpace::displayP3()->iccData());
    };
    const Check exactWithoutProfile = [&](const Path& source, const Path& copy) {
        exact(source, copy);
        noProfile(source, copy);
    };
    struct Case {
        const char* source;
        ExportFormat target;
        std::optional<Failure> failure;
        Check check;
    };
    const std::vector<Case> cases{
        {"photo.jpg", ExportFormat::jpeg, Failure::unsupportedFormat, none},
        {"anim.gif", ExportFormat::png, Failure::unsupportedFormat, none},
        {"anim.gif", ExportFormat::jpeg, Failure::unsupportedFormat, none},
        {"anim.gif", ExportFormat::heic, Failure::unsupportedFormat, none},
        {"anim.gif", ExportFormat::apng, std::nullopt, none},
        {"anim.gif", ExportFormat::webp, std::nullopt, none},
        {"photo.png", ExportFormat::apng, Failure::unsupportedFormat, none},
        {"half.png", ExportFormat::jpeg, Failure::transparencyUnsupported, none},
        {"opaque.png", ExportFormat::jpeg, std::nullopt, none},
        {"half.png", ExportFormat::webp, std::nullopt, exact},
        {"cmyk.tif", ExportFormat::jpeg, Failure::unsupportedVariant, none},
        {"cmyk.tif", ExportFormat::heic, Failure::unsupportedVariant, none},
        {"cmyk.jpg", ExportFormat::png, Failure::unsupportedVariant, none},
        {"cmyk.jpg", ExportFormat::webp, std::nullopt, none},
        {"interlaced.png", ExportFormat::heic, std::nullopt, none},
        {"interlaced.png", ExportFormat::jpeg, Failure::unsupportedVariant, none},
        {"wide.bmp", ExportFormat::webp, Failure::tooLarge, none},
        {"wide.bmp", ExportFormat::png, std::nullopt, exact},
        {"icon.ico", ExportFormat::png, std::nullopt, sizeIs256},
        {"two-page.tif", ExportFormat::png, Failure::animated, none},
        {"late-actl.png", ExportFormat::jpeg, Failure::animated, none},
        {"oriented9.webp", ExportFormat::jpeg, Failure::unsupportedVariant, none},
        {"oriented6.webp", ExportFormat::png, std::nullopt, orientationBlock},
        {"oriented6.webp", ExportFormat::jpeg, std::nullopt, none},
        {"grey-srgb.png", ExportFormat::webp, std::nullopt, exactWithoutProfile},
        {"grey-linear.png", ExportFormat::webp, Failure::unsupportedVariant, none},
        {"p3.png", ExportFormat::webp, std::nullopt, profile},
        {"photo.png", ExportFormat::webp, std::nullopt, exactWithoutProfile},
        {"photo.bmp", ExportFormat::png, std::nullopt, exact},
        {"photo.bmp", ExportFormat::webp, std::nullopt, exact},
        {"photo.psd", ExportFormat::png, std::nullopt, exact},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + std::string(c.target.rawValue()));
        const Path source = dir / c.source;
        const Bytes before = readFile(source);
        const auto outcome = exportImageCopy(source, c.target);
        EXPECT_EQ(outcome.url, source);
        EXPECT_FALSE(outcome.pixelsUntouched);
        EXPECT_FALSE(outcome.conversion);
        EXPECT_FALSE(outcome.revert);
        EXPECT_EQ(readFile(source), before);
        if (c.failure) {
            EXPECT_EQ(outcome.result, CompressionOutcome::Result::failed(
                                          CompressionError::exportFailed(source, c.target, *c.failure)));
            continue;
        }
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted) << describe(outcome);
        const Path copy = outcome.result.destination();
        EXPECT_EQ(copy.parent_path(), dir.path());
        EXPECT_EQ(copy.stem().string().rfind(source.stem().string(), 0), 0u);
        EXPECT_EQ(outcome.result.bytes(), static_cast<std::int64_t>(fs::file_size(copy)));
        c.check(source, copy);
    }
}

TEST_F(ImageExport, KindsTheImageLayerAloneReadsBecomeEveryStillTarget) {
    const TempDir& dir = *sources;
    for (const char* name : {"photo.avif", "photo.jxl", "photo.psd", "photo.bmp", "photo.dng"}) {
        for (const ExportFormat target :
             {ExportFormat::jpeg, ExportFormat::png, ExportFormat::heic, ExportFormat::webp}) {
            SCOPED_TRACE(std::string(name) + " to " + std::string(target.rawValue()));
            const auto outcome = exportImageCopy(dir / name, target);
            ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
                << describe(outcome);
            const auto copy = decoded(outcome.result.destination());
            const auto original = decoded(dir / name);
            EXPECT_EQ(copy.image.width, original.image.width);
            EXPECT_EQ(copy.image.height, original.image.height);
        }
    }
}

// Depth maps, mattes and gain maps no copy carries: the outcome says they were left out, for a
// HEIC's auxiliary images and a JPEG's MPF images alike, and not for a file without them.
TEST_F(ImageExport, ACopyTellsWhenItLeftAuxiliaryImagesOut) {
    TempDir dir;
    Bytes grey(64 * 64, 0);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i % 251);
    writeFile(dir / "g.png", pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(grey, 64)),
                                      pngChunk("IEND", {})}));
    ASSERT_TRUE(
        runCommand("heif-enc -q 90 -o " + shellQuoted(dir / "g.heic") + " " + shellQuoted(dir / "g.png")));
    ASSERT_TRUE(runCommand("heif-enc -q 90 -o " + shellQuoted(dir / "plain.heic") + " " +
                           shellQuoted(*sources / "opaque.png")));
    writeFile(dir / "portrait.heic",
              heicWithAuxiliaryImages(readFile(dir / "plain.heic"),
                                      {{depthURN, readFile(dir / "g.heic"), std::nullopt},
                                       {gainMapURN, readFile(dir / "g.heic"), std::nullopt}}));
    const Bytes photo = readFile(*sources / "photo.jpg");
    writeFile(dir / "hdr.jpg", jpeg_testing::mpfFile(photo, {photo}));
    fs::copy_file(*sources / "photo.jpg", dir / "plain.jpg");
    struct Case {
        const char* name;
        ExportFormat target;
        bool leftOut;
    };
    for (const Case c :
         {Case{"portrait.heic", ExportFormat::png, true}, Case{"portrait.heic", ExportFormat::jpeg, true},
          Case{"portrait.heic", ExportFormat::webp, true}, Case{"hdr.jpg", ExportFormat::png, true},
          Case{"hdr.jpg", ExportFormat::heic, true}, Case{"plain.heic", ExportFormat::png, false},
          Case{"plain.jpg", ExportFormat::webp, false}}) {
        SCOPED_TRACE(std::string(c.name) + " to " + std::string(c.target.rawValue()));
        const auto outcome = exportImageCopy(dir / c.name, c.target);
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted) << describe(outcome);
        EXPECT_EQ(outcome.result.auxiliaryImagesLeftOut(), c.leftOut);
    }
}

TEST_F(ImageExport, ASecondCopyTakesTheNextFreeNameBesideAnUntouchedSource) {
    TempDir dir;
    fs::copy_file(*sources / "photo.png", dir / "photo.png");
    const Bytes before = readFile(dir / "photo.png");
    const auto first = exportImageCopy(dir / "photo.png", ExportFormat::jpeg);
    const auto second = exportImageCopy(dir / "photo.png", ExportFormat::jpeg);
    EXPECT_EQ(first.result, CompressionOutcome::Result::converted(dir / "photo.jpg", first.result.bytes()));
    EXPECT_EQ(second.result,
              CompressionOutcome::Result::converted(dir / "photo 2.jpg", second.result.bytes()));
    EXPECT_EQ(readFile(dir / "photo.png"), before);
    // Nothing else is left beside the source: no scratch folder, no temporary file.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"photo.png", "photo.jpg", "photo 2.jpg"}));
}

TEST_F(ImageExport, WhatIsNoRegularFileOrNoLongerThereOrStopped) {
    TempDir dir;
    fs::copy_file(*sources / "photo.png", dir / "photo.png");
    fs::create_symlink(dir / "photo.png", dir / "link.png");
    fs::create_directory(dir / "folder.png");
    const auto failure = [](const Path& url) {
        const auto outcome = exportImageCopy(url, ExportFormat::jpeg);
        const auto& error = outcome.result.error();
        return error ? std::optional(error->exportFailure()) : std::nullopt;
    };
    EXPECT_EQ(failure(dir / "link.png"), Failure::unsupportedFormat);
    EXPECT_EQ(failure(dir / "folder.png"), Failure::unsupportedFormat);
    EXPECT_EQ(failure(dir / "gone.png"), Failure::unreadable);

    std::stop_source stop;
    stop.request_stop();
    const platform::StopTokenScope scope(stop.get_token());
    EXPECT_EQ(exportImageCopy(dir / "photo.png", ExportFormat::jpeg).result,
              CompressionOutcome::Result::cancelled());
    EXPECT_FALSE(fs::exists(dir / "photo.jpg"));
}

}  // namespace
}  // namespace zorvane
