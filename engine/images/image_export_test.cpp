/*
 * Exercises exportImageCopy end to end against real files, checking both the refusals and the
 * copies it writes. A suite fixture builds every shared source image once in one temporary folder,
 * some assembled byte by byte and the rest made by external tools (convert, avifenc, cjxl, and a
 * DNG helper). Each test calls exportImageCopy and inspects the outcome, and for a converted
 * result also the copy at its destination. The copy is decoded through platform::image, and some
 * tests also read it with exiftool or libheif, which share none of the engine's reading code. The
 * tests that need exact file names, or that must write special files, work in their own TempDir,
 * because copies made by the table test pile up beside the shared fixtures.
 */
#include "engine/images/image_export.h"

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/formats/images/png_chunk.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/deflate.h"
#include "engine/images/core/exif_sanitizer.h"
#include "engine/images/jpeg/jpeg_auxiliary_images.h"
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
    // Each row is padded to a multiple of four bytes: a width of 5 gives 15 bytes rounded up to
    // 16, while the 16384-wide fixture gives exactly 49152.
    const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
    // The 54 bytes are the 14-byte file header plus the 40-byte info header, and the pixel data
    // starts straight after them.
    const std::uint32_t size = 54 + stride * height;
    Bytes out{'B', 'M'};
    // Writes v as four little-endian bytes, the byte order every BMP header field uses.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // File header: total size, a reserved zero word, then the offset of the pixels (54).
    u32(size);
    u32(0);
    u32(54);
    // Info header: its own size 40, then width, then a positive height, which marks the rows as
    // stored bottom-up.
    u32(40);
    u32(width);
    u32(height);
    // One colour plane at 24 bits per pixel.
    u16(1);
    u16(24);
    // Zeros for compression, image size, the two resolutions, colours used and important colours,
    // so the pixels are uncompressed.
    for (int i = 0; i < 6; ++i) u32(0);
    // Rows are emitted from the last source row to the first, which matches the bottom-up order
    // the positive height declares.
    for (std::uint32_t y = height; y-- > 0;) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            // Pixels go out in BGR order, and the fourth byte (alpha) is dropped.
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
        // Pads each row from width*3 bytes up to the stride with zero bytes.
        out.resize(out.size() + (stride - width * 3), 0);
    }
    return out;
}

// A 20 x 10 uniform grey PNG (colour type 0, value 90) with a gAMA chunk. gAMA stores gamma times
// 100000, so 45455 is about 1/2.2, the sRGB value, and 100000 is a gamma of 1.0.
Bytes greyPNG(std::uint32_t gamma) {
    const Bytes grey(20 * 10, 90);
    return pngFile({pngHeader(20, 10, 8, 0), pngChunk("gAMA", bigEndian32(gamma)),
                    pngChunk("IDAT", pngImageData(grey, 20)), pngChunk("IEND", {})});
}

// A still WebP whose EXIF chunk holds only an orientation.
Bytes orientedWebP(int orientation) {
    // Seed 9 keeps the noise fixed, so the file's bytes are the same on every run.
    const Bytes pixels = noisyRGBA(24, 16, 9);
    const Bytes encoded = WebPCodec::encodeAdvanced(24, 16, pixels, true);
    const auto block = orientationExifBlock(orientation);
    return WebPContainer::assembleStill(encoded, {{"EXIF", Bytes(block.begin(), block.end())}}, 24, 16,
                                        false);
}

// Text for assertion messages: the error's message when the result carries one, otherwise the name
// of the result's case.
std::string describe(const CompressionOutcome& outcome) {
    return outcome.result.error() ? outcome.result.error()->what() : std::string(outcome.result.caseName());
}

// Decodes the widest frame of a file. For the icon holding 16, 256 and 48 pixel images, the loop
// settles on index 1, the 256 one. A missing source or an incomplete frame becomes a test failure
// plus an empty frame, so the caller's comparison fails instead of crashing.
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

// Renders a picture to 8-bit RGBA with premultiplied alpha in sRGB, so two files compare as equal
// only when they draw identically. A failed render gives empty bytes, which fails any comparison
// with a real image.
Bytes drawn(const image::Image& picture) {
    return image::renderRGBA8(picture, image::ColorSpace::sRGB(), image::RGBAAlpha::premultipliedLast)
        .value_or(Bytes{});
}

// Lists the chunk types of a WebP file in file order.
std::vector<std::string> webpChunkTypes(const Path& file) {
    std::vector<std::string> types;
    for (const auto& chunk : WebPContainer::parse(readFile(file))) types.push_back(chunk.type);
    return types;
}

// The payload of the first chunk of a type in a PNG or WebP file; none when there is none.
std::optional<Bytes> chunkPayload(const Path& file, const std::string& type) {
    // A RIFF file (WebP) starts with 'R', which a PNG signature never does; anything else is
    // parsed as PNG chunks.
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

// Owns the shared source folder for the whole suite. It is created once in SetUpTestSuite and
// freed in TearDownTestSuite, so tests must only read it or add files to it.
class ImageExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sources = new TempDir;
        const TempDir& dir = *sources;
        // Failures are counted, not asserted: an assertion here would skip the tests, not fail them.
        bool made = true;
        // runCommand sits before && made so that a command still runs after an earlier one failed.
        // With the operands swapped, the first failure would skip every later command.
        auto run = [&](const std::string& command) { made = runCommand(command) && made; };
        auto magick = [&](const std::string& arguments) {
            // convert runs inside the folder, so the bare file names in the arguments resolve
            // there.
            run("cd " + shellQuoted(dir.path()) + " && convert " + arguments);
        };
        writeFile(dir / "photo.png", rgbaPNG(64, 48, noisyRGBA(64, 48, 1)));
        Bytes half = noisyRGBA(32, 32, 2);
        // Pixel 100 gets alpha 128 (byte 4*100+3), so exactly one pixel is half transparent and
        // the rest stay as noisyRGBA made them.
        half[4 * 100 + 3] = 128;
        writeFile(dir / "half.png", rgbaPNG(32, 32, half));
        writeFile(dir / "opaque.png", rgbaPNG(32, 32, noisyRGBA(32, 32, 3)));
        writeFile(dir / "late-actl.png", rgbaPNG(8, 8, noisyRGBA(8, 8, 4), {}));
        {
            // acTL after the image data still makes an animation of the file.
            auto chunks = PNGChunk::parse(readFile(dir / "late-actl.png"));
            // Inserts acTL just before IEND, with one frame and a play count of zero.
            chunks.insert(chunks.end() - 1, PNGChunk{"acTL", concatenated({bigEndian32(1), bigEndian32(0)})});
            writeFile(dir / "late-actl.png", PNGChunk::assemble(chunks));
        }
        writeFile(dir / "grey-srgb.png", greyPNG(45455));
        writeFile(dir / "grey-linear.png", greyPNG(100000));
        writeFile(dir / "wide.bmp", bitmap24(16384, 10, noisyRGBA(16384, 10, 5)));
        // The iCCP payload is the profile name, its terminating zero, compression method zero, and
        // then the compressed Display P3 profile.
        const auto& p3 = *image::ColorSpace::displayP3()->iccData();
        writeFile(
            dir / "p3.png",
            rgbaPNG(
                32, 32, noisyRGBA(32, 32, 6),
                {pngChunk("iCCP", concatenated({bytesOf("ICC"), Bytes{0, 0},
                                                *Deflate::compress(p3, 9, Deflate::Strategy::standard)}))}));
        writeFile(dir / "oriented6.webp", orientedWebP(6));
        writeFile(dir / "oriented9.webp", orientedWebP(9));
        // A two-colour palette: black and pure red.
        const Bytes palette{0, 0, 0, 255, 0, 0};
        writeFile(dir / "anim.gif",
                  gifFile(4, 2, palette, {gifFrame(4, 2, Bytes(8, 0)), gifFrame(4, 2, Bytes(8, 1))}, 0));
        magick("photo.png photo.jpg");
        magick("photo.png -colorspace CMYK cmyk.jpg");
        magick("photo.png -colorspace CMYK cmyk.tif");
        // Two inputs into one TIFF make a two-page file, which the table expects to be refused as
        // animated.
        magick("photo.png opaque.png two-page.tif");
        magick("opaque.png -interlace PNG interlaced.png");
        magick("photo.png photo.bmp");
        magick("photo.png photo.psd");
        // Three resized copies of the photo are packed into one ICO; the export is expected to
        // pick the 256 x 256 image.
        magick(
            "photo.png -resize 16x16! i16.png && convert photo.png -resize 256x256! i256.png && "
            "convert photo.png -resize 48x48! i48.png && convert i16.png i256.png i48.png icon.ico");
        run("avifenc -s 8 " + shellQuoted(dir / "opaque.png") + " " + shellQuoted(dir / "photo.avif") +
            " >/dev/null");
        run("cjxl -q 90 " + shellQuoted(dir / "opaque.png") + " " + shellQuoted(dir / "photo.jxl") +
            " >/dev/null 2>&1");
        // The DNG helper runs last and its result is folded into ready together with every
        // command's result.
        ready = made && makeLinearDNG(dir / "photo.dng", 40, 30);
    }
    // A fixture that could not be made fails every test rather than skipping it.
    void SetUp() override { ASSERT_TRUE(ready); }
    // Frees the shared folder once every test of the suite has run.
    static void TearDownTestSuite() {
        delete sources;
        sources = nullptr;
    }

    static TempDir* sources;
    static bool ready;
};

TempDir* ImageExport::sources = nullptr;
bool ImageExport::ready = false;

// Runs each source and target pair of the table, expecting either the exact failure or a converted
// copy that passes the row's check.
TEST_F(ImageExport, EveryRoadAndRefusal) {
    const TempDir& dir = *sources;
    using Check = std::function<void(const Path& source, const Path& copy)>;
    const Check none = [](const Path&, const Path&) {};
    // Every source pixel in the copy.
    const Check exact = [](const Path& source, const Path& copy) {
        // Compares the rendered pixels of the copy and the source in full, so any lossy step or
        // colour change fails the check.
        EXPECT_EQ(drawn(decoded(copy).image), drawn(decoded(source).image));
    };
    // Checks the size only: the icon's copy must come from its 256 x 256 image, not the 16 or 48
    // one.
    const Check sizeIs256 = [](const Path&, const Path& copy) {
        EXPECT_EQ(decoded(copy).image.width, 256);
        EXPECT_EQ(decoded(copy).image.height, 256);
    };
    const Check orientationBlock = [](const Path&, const Path& copy) {
        // A PNG copy keeps EXIF in an eXIf chunk and a WebP copy in an EXIF chunk. The copy must
        // hold a 26-byte block whose byte at offset 18 is the orientation 6.
        const auto payload = chunkPayload(copy, copy.extension() == ".png" ? "eXIf" : "EXIF");
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->size(), 26u);
        EXPECT_EQ((*payload)[18], 6);
    };
    // Fails for every ICCP chunk found in the WebP copy.
    const Check noProfile = [](const Path&, const Path& copy) {
        for (const auto& type : webpChunkTypes(copy)) EXPECT_NE(type, "ICCP");
    };
    const Check profile = [](const Path&, const Path& copy) {
        // The copy's ICCP payload must equal the Display P3 profile byte for byte.
        EXPECT_EQ(chunkPayload(copy, "ICCP"), *image::ColorSpace::displayP3()->iccData());
    };
    const Check exactWithoutProfile = [&](const Path& source, const Path& copy) {
        exact(source, copy);
        noProfile(source, copy);
    };
    // failure is set for pairs that must be refused; check runs only on converted copies.
    struct Case {
        const char* source;
        ExportFormat target;
        std::optional<Failure> failure;
        Check check;
    };
    // Among other things, the table pins these rules: jpeg to jpeg is refused; GIF becomes only
    // apng or webp; half transparency blocks jpeg but not webp; EXIF orientation 9, which lies
    // outside the valid range 1 to 8, is refused for jpeg. WebP's dimension limit of 16383 pixels
    // makes the 16384-wide bitmap tooLarge for webp, while png converts it exactly.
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
    // Every case runs even after one fails, and SCOPED_TRACE names the pair in each failure
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + std::string(c.target.rawValue()));
        const Path source = dir / c.source;
        const Bytes before = readFile(source);
        const auto outcome = exportImageCopy(source, c.target);
        // Whatever the outcome, it names the source url, never marks pixels untouched, a
        // conversion or a revert, and leaves the source bytes as they were.
        EXPECT_EQ(outcome.url, source);
        EXPECT_FALSE(outcome.pixelsUntouched);
        EXPECT_FALSE(outcome.conversion);
        EXPECT_FALSE(outcome.revert);
        EXPECT_EQ(readFile(source), before);
        if (c.failure) {
            // A refusal must match the whole result: failed, with exportFailed carrying this
            // source, this target and the expected reason.
            EXPECT_EQ(outcome.result, CompressionOutcome::Result::failed(
                                          CompressionError::exportFailed(source, c.target, *c.failure)));
            // No copy is inspected after a refusal.
            continue;
        }
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted) << describe(outcome);
        const Path copy = outcome.result.destination();
        EXPECT_EQ(copy.parent_path(), dir.path());
        // rfind(stem, 0) returns 0 only when the copy's stem begins with the source's stem.
        EXPECT_EQ(copy.stem().string().rfind(source.stem().string(), 0), 0u);
        // The reported byte count must equal the size of the file actually written.
        EXPECT_EQ(outcome.result.bytes(), static_cast<std::int64_t>(fs::file_size(copy)));
        c.check(source, copy);
    }
}

// These kinds are read only through the image layer, and each must convert to all four still
// targets with its size kept. Only width and height are compared, since most targets are lossy.
TEST_F(ImageExport, KindsTheImageLayerAloneReadsBecomeEveryStillTarget) {
    const TempDir& dir = *sources;
    for (const char* name : {"photo.avif", "photo.jxl", "photo.psd", "photo.bmp", "photo.dng"}) {
        for (const ExportFormat target :
             {ExportFormat::jpeg, ExportFormat::png, ExportFormat::heic, ExportFormat::webp}) {
            SCOPED_TRACE(std::string(name) + " to " + std::string(target.rawValue()));
            const auto outcome = exportImageCopy(dir / name, target);
            ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
                << describe(outcome);
            // Both the copy and the original are decoded, so any size change between them shows
            // up.
            const auto copy = decoded(outcome.result.destination());
            const auto original = decoded(dir / name);
            EXPECT_EQ(copy.image.width, original.image.width);
            EXPECT_EQ(copy.image.height, original.image.height);
        }
    }
}

// Depth maps, mattes and gain maps a copy does not carry (PNG and WebP copies, kinds no XMP or item
// names): the outcome says they were left out, for a HEIC's auxiliary images and a JPEG's MPF
// images alike, and not for a file without them or a copy that carries them all.
TEST_F(ImageExport, ACopyTellsWhenItLeftAuxiliaryImagesOut) {
    // Uses its own folder so that its HEIC and JPEG files stay out of the shared fixtures.
    TempDir dir;
    Bytes grey(64 * 64, 0);
    // Values i % 251 give a smooth grey pattern; 251 does not divide the 64-pixel row, so rows do
    // not repeat.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i % 251);
    writeFile(dir / "g.png", pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(grey, 64)),
                                      pngChunk("IEND", {})}));
    ASSERT_TRUE(
        runCommand("heif-enc -q 90 -o " + shellQuoted(dir / "g.heic") + " " + shellQuoted(dir / "g.png")));
    ASSERT_TRUE(runCommand("heif-enc -q 90 -o " + shellQuoted(dir / "plain.heic") + " " +
                           shellQuoted(*sources / "opaque.png")));
    // The primary image is plain.heic, with a depth map and a gain map attached by URN and no XMP.
    writeFile(dir / "portrait.heic",
              heicWithAuxiliaryImages(readFile(dir / "plain.heic"),
                                      {{depthURN, readFile(dir / "g.heic"), std::nullopt},
                                       {gainMapURN, readFile(dir / "g.heic"), std::nullopt}}));
    const Bytes photo = readFile(*sources / "photo.jpg");
    // A JPEG with one further image behind an MPF index; the copies to png and heic must report it
    // left out.
    writeFile(dir / "hdr.jpg", jpeg_testing::mpfFile(photo, {photo}));
    fs::copy_file(*sources / "photo.jpg", dir / "plain.jpg");
    struct Case {
        const char* name;
        ExportFormat target;
        bool leftOut;
    };
    // An auxiliary image with an unrecognised URN, which even the jpeg copy must report as left
    // out.
    writeFile(dir / "odd-kind.heic",
              heicWithAuxiliaryImages(readFile(dir / "plain.heic"),
                                      {{"urn:example:aux:unknown", readFile(dir / "g.heic"), std::nullopt}}));
    for (const Case c :
         {Case{"portrait.heic", ExportFormat::png, true}, Case{"portrait.heic", ExportFormat::jpeg, false},
          Case{"portrait.heic", ExportFormat::webp, true}, Case{"odd-kind.heic", ExportFormat::jpeg, true},
          Case{"hdr.jpg", ExportFormat::png, true}, Case{"hdr.jpg", ExportFormat::heic, true},
          Case{"plain.heic", ExportFormat::png, false}, Case{"plain.jpg", ExportFormat::webp, false}}) {
        SCOPED_TRACE(std::string(c.name) + " to " + std::string(c.target.rawValue()));
        const auto outcome = exportImageCopy(dir / c.name, c.target);
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted) << describe(outcome);
        // A jpeg copy of portrait.heic carries both maps, while png and webp copies cannot.
        // Sources without further images never report anything left out.
        EXPECT_EQ(outcome.result.auxiliaryImagesLeftOut(), c.leftOut);
    }
}

// A smooth grey map (64 x 64 unless told) from `from` (30 to 130): a ramp with soft hills, as depth
// maps, mattes and gain maps are; no value wraps.
Bytes greyRamp(int from, int width = 64, int height = 64) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The hills stay within ±30, so from 130 the largest value is below 130 + 63 + 31 + 30
            // = 254 and from 30 the smallest is at least 0: no sample leaves 0 to 255.
            const double hills = 30 * std::sin(x * 0.2) * std::sin(y * 0.15);
            // At x = 0, y = 0 the sine product is 0, so the first sample is exactly from.
            pixels.push_back(static_cast<std::uint8_t>(std::lround(from + x + y / 2 + hills)));
        }
    }
    return pixels;
}

// The ramp as a one-image grey HEIC by heif-enc.
Bytes greyHEIC(const TempDir& dir, const std::string& name, const Bytes& pixels) {
    // The PNG is always written as 64 x 64, so pixels must hold 64 * 64 samples.
    writeFile(
        dir / (name + ".png"),
        pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(pixels, 64)), pngChunk("IEND", {})}));
    EXPECT_TRUE(runCommand("heif-enc -q 90 -o " + shellQuoted(dir / (name + ".heic")) + " " +
                           shellQuoted(dir / (name + ".png"))));
    return readFile(dir / (name + ".heic"));
}

// The ramp as a grey JPEG by cjpeg, with an XMP packet.
Bytes greyJPEG(const TempDir& dir, const std::string& name, const Bytes& pixels, const std::string& xmp,
               int width = 64, int height = 64) {
    // Binary PGM (P5): width, height and a maximum of 255, followed by the raw samples.
    Bytes pgm = bytesOf("P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    pgm.insert(pgm.end(), pixels.begin(), pixels.end());
    writeFile(dir / (name + ".pgm"), pgm);
    EXPECT_TRUE(runCommand("cjpeg -quality 95 -outfile " + shellQuoted(dir / (name + ".jpg")) + " " +
                           shellQuoted(dir / (name + ".pgm"))));
    // Gives the JPEG an APP1 (0xE1) segment with the XMP namespace, whose 29 bytes include the
    // terminating NUL. The explicit length keeps that NUL, which a plain C string would cut off.
    return jpeg_testing::replacingHeader(
        readFile(dir / (name + ".jpg")),
        {jpeg_testing::segment(0xE1, jpeg_testing::withPrefix(
                                         std::string("http://ns.adobe.com/xap/1.0/\0", 29), bytesOf(xmp)))});
}

std::string xmpPacket(const std::string& description) {
    return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/"
           "22-rdf-syntax-ns#'>" +
           description + "</rdf:RDF></x:xmpmeta>";
}

// The one-component samples of a decoded map, rows packed.
Bytes greySamples(const image::Image& picture) {
    Bytes out;
    // Any layout other than one 8-bit component gives empty samples, which fails the size checks
    // in expectCloseMap.
    if (picture.componentsPerPixel != 1 || picture.bitsPerComponent != 8) return out;
    for (std::int64_t y = 0; y < picture.height; ++y) {
        const auto* row = picture.data.data() + static_cast<std::size_t>(y) * picture.bytesPerRow;
        // Copies width bytes per row and skips any padding up to bytesPerRow.
        out.insert(out.end(), row, row + picture.width);
    }
    return out;
}

// The source borrows the caller's bytes, so jpeg must outlive it; here both end within this call.
Bytes decodedMap(std::span<const std::uint8_t> jpeg) {
    const auto source = image::ImageSource::createWithBorrowedData(jpeg, {});
    const auto frame = source ? source->decodeFrame(0) : std::nullopt;
    EXPECT_TRUE(frame && frame->complete);
    return frame ? greySamples(frame->image) : Bytes{};
}

// The tag names and values exiftool lists ("-s" output).
std::map<std::string, std::string> exiftoolTags(const std::string& arguments) {
    std::map<std::string, std::string> tags;
    // With -s, exiftool prints one tag per line as a padded name, " : ", and a value.
    const auto listed = commandOutput("exiftool -s " + arguments);
    EXPECT_TRUE(listed);
    std::istringstream lines(listed.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(" : ");
        // Lines without the separator are skipped.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Strips the padding after the name; a repeated name keeps its last value.
        name.erase(name.find_last_not_of(' ') + 1);
        tags[name] = line.substr(colon + 3);
    }
    return tags;
}

// How far a carried map is from the source's: a gain map within the tolerance a re-encoded one is
// allowed; a depth map or matte closer still, though a lossy re-encode of values that were themselves
// decoded from a lossy image cannot give them back bit for bit.
void expectCloseMap(const std::string& kind, std::span<const std::uint8_t> before,
                    std::span<const std::uint8_t> after, int width = 64, int height = 64) {
    SCOPED_TRACE(kind);
    // Both maps must hold exactly width * height samples before they are compared.
    ASSERT_EQ(before.size(), std::size_t(width) * height);
    ASSERT_EQ(after.size(), std::size_t(width) * height);
    const auto difference = compareAuxiliaryPixels(before, after, {width, height, width, 1});
    // Every kind needs a PSNR of at least 45 and a largest difference under 25.
    EXPECT_GE(difference.psnr, 45.0);
    EXPECT_LT(difference.maximumDifference, 25);
    if (!isGainMapKind(kind)) {
        // Depth maps and mattes must stay within 4 of the source at every sample.
        EXPECT_LE(difference.maximumDifference, 4);
    }
}

// A phone's portrait and HDR photo as a JPEG: the depth map, the portrait matte and the gain map
// become further images behind an MPF index, each with XMP naming its kind (and keeping the map's
// own), which exiftool and our reader both list, decoding to about the same values.
TEST_F(ImageExport, AJPEGCopyOfAHEICCarriesItsDepthMapMatteAndGainMap) {
    TempDir dir;
    ASSERT_TRUE(runCommand("heif-enc -q 90 -o " + shellQuoted(dir / "plain.heic") + " " +
                           shellQuoted(*sources / "opaque.png")));
    // The gain map's XMP: a version and a headroom of 2.5, which must come back on the gain map's
    // image in the copy.
    const std::string headroom = xmpPacket(
        "<rdf:Description rdf:about='' xmlns:HDRGainMap='http://ns.apple.com/HDRGainMap/1.0/'>"
        "<HDRGainMap:HDRGainMapVersion>65536</HDRGainMap:HDRGainMapVersion>"
        "<HDRGainMap:HDRGainMapHeadroom>2.5</HDRGainMap:HDRGainMapHeadroom></rdf:Description>");
    // A custom tag for the matte, checking that a map's own XMP survives beside the kind the copy
    // adds.
    const std::string mark =
        xmpPacket("<rdf:Description rdf:about='' xmlns:t='http://example.com/t/' t:Mark='kept'/>");
    writeFile(dir / "portrait.heic",
              heicWithAuxiliaryImages(readFile(dir / "plain.heic"),
                                      {{depthURN, greyHEIC(dir, "depth", greyRamp(30)), std::nullopt},
                                       {portraitMatteURN, greyHEIC(dir, "matte", greyRamp(60)), mark},
                                       {gainMapURN, greyHEIC(dir, "gain", greyRamp(120)), headroom}}));
    const auto outcome = exportImageCopy(dir / "portrait.heic", ExportFormat::jpeg);
    ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted) << describe(outcome);
    EXPECT_FALSE(outcome.result.auxiliaryImagesLeftOut());
    const Path copy = outcome.result.destination();

    // Four MPF images: the primary plus the depth map, the matte and the gain map.
    EXPECT_EQ(exiftoolTags("-MPF:NumberOfImages " + shellQuoted(copy))["NumberOfImages"], "4");
    struct Expected {
        int image;
        std::map<std::string, std::string> tags;
    };
    // The further images are numbered from 2 in the order depth, matte, gain, with the XMP tags
    // each must show.
    for (const auto& [number, tags] : std::vector<Expected>{
             {2, {{"AuxiliaryImageType", "depth"}, {"DepthDataVersion", "65536"}}},
             {3,
              {{"AuxiliaryImageType", "urn:com:apple:photo:2018:aux:portraiteffectsmatte"},
               {"PortraitEffectsMatteVersion", "65536"},
               {"Mark", "kept"}}},
             {4, {{"HDRGainMapVersion", "65536"}, {"HDRGainMapHeadroom", "2.5"}}},
         }) {
        SCOPED_TRACE(number);
        const Path part = dir / ("part" + std::to_string(number) + ".jpg");
        // exiftool -b extracts MP image n as raw JPEG bytes, which are saved so their XMP can be
        // listed on their own.
        const auto extracted =
            commandOutput("exiftool -b -MPImage" + std::to_string(number) + " " + shellQuoted(copy));
        ASSERT_TRUE(extracted);
        writeFile(part, bytesOf(*extracted));
        auto listed = exiftoolTags("-XMP:all " + shellQuoted(part));
        for (const auto& [name, value] : tags) EXPECT_EQ(listed[name], value) << name;
    }

    const Bytes bytes = readFile(copy);
    // Our own reader must find the same three maps, each with a kind, in the same order.
    const auto further = readJPEGAuxiliaryImages(bytes);
    ASSERT_TRUE(further);
    const auto original = image::ImageSource::createWithFile(dir / "portrait.heic", {});
    ASSERT_TRUE(original);
    std::vector<std::string> kinds;
    for (const auto& map : *further) {
        ASSERT_TRUE(map.kind);
        kinds.push_back(*map.kind);
        // Each carried map is compared with the same kind read from the source HEIC's primary
        // image (index 0).
        const auto before = original->auxiliaryDataInfo(0, *map.kind);
        ASSERT_TRUE(before);
        expectCloseMap(*map.kind, before->data, decodedMap(map.bytes));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"depth", "portraitEffectsMatte", "hdrGainMap"}));
}

// The auxiliary images libheif lists for a HEIC's primary, by URN, decoded to grey samples (the red
// of RGB).
struct GreyMap {
    int width = 0;
    int height = 0;
    Bytes samples;
};
// Reads the file through libheif alone. The context is always freed and the primary released once
// obtained, so a failed read gives an empty map and leaks nothing.
std::map<std::string, GreyMap> libheifAuxiliaryMaps(const Path& file) {
    std::map<std::string, GreyMap> maps;
    heif_context* context = heif_context_alloc();
    heif_image_handle* primary = nullptr;
    if (heif_context_read_from_file(context, file.c_str(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok) {
        const int count = heif_image_handle_get_number_of_auxiliary_images(primary, 0);
        // A negative count gives an empty list instead of a huge allocation.
        std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
        heif_image_handle_get_list_of_auxiliary_image_IDs(primary, 0, ids.data(), count);
        for (const heif_item_id id : ids) {
            heif_image_handle* handle = nullptr;
            const char* urn = nullptr;
            heif_image* decoded = nullptr;
            // The && chain stops at the first failure; the releases below check each pointer, so
            // only what was obtained is freed.
            if (heif_image_handle_get_auxiliary_image_handle(primary, id, &handle).code == heif_error_Ok &&
                heif_image_handle_get_auxiliary_type(handle, &urn).code == heif_error_Ok &&
                heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                        .code == heif_error_Ok) {
                // As RGB: libheif gives a grey grid (its wrapper of an odd size) no other way.
                GreyMap& map = maps[urn];
                map.width = heif_image_get_width(decoded, heif_channel_interleaved);
                map.height = heif_image_get_height(decoded, heif_channel_interleaved);
                int stride = 0;
                const std::uint8_t* plane =
                    heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
                for (int y = 0; y < map.height; ++y) {
                    // Takes every third byte from each row start, the red of interleaved RGB;
                    // stride steps over any row padding.
                    for (int x = 0; x < map.width; ++x) map.samples.push_back(plane[y * stride + 3 * x]);
                }
            }
            if (decoded) heif_image_release(decoded);
            // The URN string belongs to libheif and is handed back through free_auxiliary_types,
            // not freed directly.
            if (urn) heif_image_handle_free_auxiliary_types(handle, &urn);
            if (handle) heif_image_handle_release(handle);
        }
    }
    if (primary) heif_image_handle_release(primary);
    heif_context_free(context);
    return maps;
}

// JPEGs with a gain map and a depth map behind their MPF index, named in their XMP as phones do: the
// HEIC copy holds them as hidden auxiliary images of its primary that libheif lists with their
// URNs and decodes to about the same values, with their XMP; a map of an odd size too. An MPF image
// whose kind nothing names, or too large to decode, is left out, and the outcome says so.
TEST_F(ImageExport, AHEICCopyOfAJPEGCarriesItsGainAndDepthMaps) {
    TempDir dir;
    // The main photo at quality 90; empty bytes mean the helper could not make it.
    const Bytes photo = jpeg_testing::photoJPEG(dir.path(), 90);
    ASSERT_FALSE(photo.empty());
    const std::string gainXMP = xmpPacket(
        "<rdf:Description rdf:about='' xmlns:HDRGainMap='http://ns.apple.com/HDRGainMap/1.0/' "
        "HDRGainMap:HDRGainMapVersion='65536'/>");
    const std::string depthXMP = xmpPacket(
        "<rdf:Description rdf:about='' xmlns:apdi='http://ns.apple.com/pixeldatainfo/1.0/' "
        "xmlns:depthData='http://ns.apple.com/depthData/1.0/' apdi:AuxiliaryImageType='depth' "
        "depthData:Accuracy='relative'/>");
    const Bytes gain = greyJPEG(dir, "gain", greyRamp(120), gainXMP);
    const Bytes depth = greyJPEG(dir, "depth", greyRamp(30), depthXMP);
    // A 63 x 45 gain map, an odd size, to check that the map keeps its dimensions in HEIC.
    const Bytes oddGain = greyJPEG(dir, "odd", greyRamp(100, 63, 45), gainXMP, 63, 45);
    writeFile(dir / "hdr.jpg", jpeg_testing::mpfFile(photo, {gain, depth}));
    writeFile(dir / "mixed.jpg",
              jpeg_testing::mpfFile(photo, {jpeg_testing::photoJPEG(dir.path(), 50), gain, depth}));
    writeFile(dir / "odd.jpg", jpeg_testing::mpfFile(photo, {oddGain}));
    // A gain map that claims 30,000 x 30,000 pixels: more than the memory held for the picture
    // allows, so it is never decoded; the depth map still comes along.
    Bytes huge = gain;
    // Finds the first SOF0 marker (FF C0) after SOI. Its fields are a two-byte length, one
    // precision byte, then a two-byte height at i+5 and a two-byte width at i+7.
    for (std::size_t i = 2; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            // 30000 splits into the big-endian bytes 117 and 48, set for both height and width.
            huge[i + 5] = huge[i + 7] = 30000 >> 8;
            huge[i + 6] = huge[i + 8] = 30000 & 255;
            break;
        }
    }
    writeFile(dir / "huge.jpg", jpeg_testing::mpfFile(photo, {huge, depth}));
    struct Case {
        const char* name;
        // The maps by URN, with their JPEG and size.
        std::map<std::string, std::pair<const Bytes*, std::pair<int, int>>> maps;
        bool leftOut;
    };
    const std::pair<int, int> square{64, 64};
    for (const auto& c : std::vector<Case>{
             {"hdr.jpg", {{gainMapURN, {&gain, square}}, {depthURN, {&depth, square}}}, false},
             {"mixed.jpg", {{gainMapURN, {&gain, square}}, {depthURN, {&depth, square}}}, true},
             {"odd.jpg", {{gainMapURN, {&oddGain, {63, 45}}}}, false},
             {"huge.jpg", {{depthURN, {&depth, square}}}, true},
         }) {
        SCOPED_TRACE(c.name);
        const auto outcome = exportImageCopy(dir / c.name, ExportFormat::heic);
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted) << describe(outcome);
        EXPECT_EQ(outcome.result.auxiliaryImagesLeftOut(), c.leftOut);
        const Path copy = outcome.result.destination();

        // libheif, which shares none of our reading code.
        const auto carried = libheifAuxiliaryMaps(copy);
        std::set<std::string> urns;
        for (const auto& [urn, map] : carried) urns.insert(urn);
        std::set<std::string> expected;
        for (const auto& [urn, map] : c.maps) expected.insert(urn);
        // libheif must list exactly the expected URNs, no more and no fewer.
        EXPECT_EQ(urns, expected);
        for (const auto& [urn, source] : c.maps) {
            const auto found = carried.find(urn);
            // A missing URN has already failed the set comparison above, so it is skipped here.
            if (found == carried.end()) continue;
            const auto [width, height] = source.second;
            EXPECT_EQ(found->second.width, width);
            EXPECT_EQ(found->second.height, height);
            // Each map is compared with the source JPEG's map decoded the same way, under the
            // tolerance of its kind.
            expectCloseMap(image::auxiliary::kindOfTypeURN(urn), decodedMap(*source.first),
                           found->second.samples, width, height);
        }

        // heif-info: the depth channel, and in the boxes each URN and one "auxl" link a map.
        const auto info = commandOutput("heif-info " + shellQuoted(copy));
        ASSERT_TRUE(info);
        // heif-info reports a depth channel exactly when the case carries a depth map.
        EXPECT_EQ(info->find("depth channel: yes") != std::string::npos, c.maps.contains(depthURN)) << *info;
        const auto boxes = commandOutput("heif-info -d " + shellQuoted(copy));
        ASSERT_TRUE(boxes);
        for (const auto& urn : expected) EXPECT_NE(boxes->find(urn), std::string::npos) << urn;
        std::size_t links = 0;
        // Counts every occurrence; ++at moves past each match so the search continues after it.
        // One auxl link per carried map is expected.
        for (std::size_t at = 0; (at = boxes->find("type 'auxl'", at)) != std::string::npos; ++at) ++links;
        EXPECT_EQ(links, expected.size());

        // Our own reader names the same kinds, the gain map with its XMP.
        const auto result = image::ImageSource::createWithFile(copy, {});
        ASSERT_TRUE(result);
        std::set<std::string> kinds;
        for (const auto& urn : expected) kinds.insert(image::auxiliary::kindOfTypeURN(urn));
        // Our reader must name exactly the kinds of the expected URNs.
        EXPECT_EQ(presentAuxiliaryDataTypes(*result), kinds);
        if (c.maps.contains(gainMapURN)) {
            const auto carriedGain = result->auxiliaryDataInfo(0, "hdrGainMap");
            ASSERT_TRUE(carriedGain);
            // The gain map's XMP must come back byte for byte as it was in the source JPEG.
            EXPECT_EQ(carriedGain->metadata, bytesOf(gainXMP));
        }
    }
}

TEST_F(ImageExport, ASecondCopyTakesTheNextFreeNameBesideAnUntouchedSource) {
    // A fresh folder, so the copy names are not taken by files from earlier tests.
    TempDir dir;
    fs::copy_file(*sources / "photo.png", dir / "photo.png");
    const Bytes before = readFile(dir / "photo.png");
    const auto first = exportImageCopy(dir / "photo.png", ExportFormat::jpeg);
    const auto second = exportImageCopy(dir / "photo.png", ExportFormat::jpeg);
    EXPECT_EQ(first.result, CompressionOutcome::Result::converted(dir / "photo.jpg", first.result.bytes()));
    // The second copy cannot replace the first, so it takes the name with " 2" added to the stem.
    EXPECT_EQ(second.result,
              CompressionOutcome::Result::converted(dir / "photo 2.jpg", second.result.bytes()));
    EXPECT_EQ(readFile(dir / "photo.png"), before);
    // Nothing else is left beside the source: no scratch folder, no temporary file.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    // Exactly three names may remain: any scratch file or folder left by a copy would fail this
    // comparison.
    EXPECT_EQ(names, (std::set<std::string>{"photo.png", "photo.jpg", "photo 2.jpg"}));
}

TEST_F(ImageExport, WhatIsNoRegularFileOrNoLongerThereOrStopped) {
    TempDir dir;
    fs::copy_file(*sources / "photo.png", dir / "photo.png");
    // A link to a valid PNG and a folder with a .png name: neither is a regular file.
    fs::create_symlink(dir / "photo.png", dir / "link.png");
    fs::create_directory(dir / "folder.png");
    // Gives the failure reason when the result carries an error, and nothing for any other result.
    const auto failure = [](const Path& url) {
        const auto outcome = exportImageCopy(url, ExportFormat::jpeg);
        const auto& error = outcome.result.error();
        return error ? std::optional(error->exportFailure()) : std::nullopt;
    };
    // The link is refused as a format rather than followed to the PNG it points at.
    EXPECT_EQ(failure(dir / "link.png"), Failure::unsupportedFormat);
    EXPECT_EQ(failure(dir / "folder.png"), Failure::unsupportedFormat);
    // A path with nothing at it is unreadable, not an unsupported format.
    EXPECT_EQ(failure(dir / "gone.png"), Failure::unreadable);

    std::stop_source stop;
    // The stop is requested before the call, so the export must give up without writing.
    stop.request_stop();
    // The scope installs the already-stopped token for the export called below.
    const platform::StopTokenScope scope(stop.get_token());
    EXPECT_EQ(exportImageCopy(dir / "photo.png", ExportFormat::jpeg).result,
              CompressionOutcome::Result::cancelled());
    // A cancelled export leaves no copy beside the source.
    EXPECT_FALSE(fs::exists(dir / "photo.jpg"));
}

}  // namespace
}  // namespace zorvane
