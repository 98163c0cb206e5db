// The HEIF reader and the HEIC writer, on files from heif-enc, avifenc and libheif itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/image/image_destination.h"
#include "platform/image/image_source.h"
#include "platform/image/image_source_test_tools.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::AlphaInfo;
using platform::image::ColorModel;
using platform::image::DestinationOptions;
using platform::image::HEIFProperties;
using platform::image::Image;
using platform::image::ImageDestination;
using platform::image::ImageSource;
namespace types = platform::image::types;

using image_source_test::limit;

// Pixels of a smooth picture: red across, green down, blue constant.
Bytes gradient(int width, int height, int channels) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // x * 255 / (width - 1) runs from 0 at the left edge to 255 at the right; for width
            // 64, x 63 gives 255. max(1, …) keeps a one-pixel width from dividing by zero.
            pixels.push_back(static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1)));
            if (channels >= 3) {
                pixels.push_back(static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1)));
                pixels.push_back(96);
            }
            // Pictures with alpha (RGBA, or grey with alpha) get a transparent top-left pixel and
            // opaque pixels elsewhere, which the alpha test reads back.
            if (channels == 4 || channels == 2) pixels.push_back(x == 0 && y == 0 ? 0 : 255);
        }
    }
    return pixels;
}

fs::path writePNG(const TempDir& dir, const std::string& name, int width, int height, int colorType) {
    // PNG colour type 6 is RGBA, 2 RGB, 4 grey with alpha and anything else one grey channel;
    // samples are 8-bit.
    const int channels = colorType == 6 ? 4 : colorType == 2 ? 3 : colorType == 4 ? 2 : 1;
    const Bytes png =
        pngFile({pngHeader(width, height, 8, static_cast<std::uint8_t>(colorType)),
                 pngChunk("IDAT", pngImageData(gradient(width, height, channels), width * channels)),
                 pngChunk("IEND", {})});
    writeFile(dir / name, png);
    return dir / name;
}

fs::path heifEnc(const TempDir& dir, const fs::path& input, const std::string& name,
                 const std::string& options = "") {
    const fs::path out = dir / name;
    // A failed run is recorded as a test failure, but the path is still returned, so the following
    // open fails too.
    EXPECT_TRUE(runCommand("heif-enc " + options + " -o " + shellQuoted(out) + " " + shellQuoted(input)));
    return out;
}

using image_source_test::open;

TEST(HEIFSource, AnEightBitHEICReadsAtItsStoredSize) {
    TempDir dir;
    // 64 × 48 is written by libheif as a grid around one padded tile.
    const auto file = heifEnc(dir, writePNG(dir, "a.png", 64, 48, 2), "a.heic", "-q 90");
    const auto source = open(file);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), types::heic);
    EXPECT_EQ(source->count(), 1u);
    const auto p = source->properties(0);
    ASSERT_TRUE(p && p->heif);
    EXPECT_EQ(p->pixelWidth, 64);
    EXPECT_EQ(p->pixelHeight, 48);
    EXPECT_EQ(p->depth, 8);
    EXPECT_FALSE(p->hasAlpha);
    EXPECT_EQ(p->orientation, 1);
    EXPECT_EQ(p->heif->compression, HEIFProperties::Compression::hevc);
    EXPECT_EQ(p->heif->chroma, HEIFProperties::Chroma::c420);
    EXPECT_FALSE(p->heif->cleanAperture);
    EXPECT_TRUE(p->auxiliaryDataTypes.empty());

    // 8-bit RGB decodes to three one-byte components, so the red byte of pixel 63, the right edge
    // of row 0, is at offset 189.
    const auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->complete);
    EXPECT_EQ(frame->image.width, 64);
    EXPECT_EQ(frame->image.height, 48);
    EXPECT_EQ(frame->image.componentsPerPixel, 3);
    EXPECT_EQ(frame->image.bitsPerComponent, 8);
    // Lossy, but close: the last pixel of the first row is near full red.
    EXPECT_GT(frame->image.data[63 * 3], 230);
}

TEST(HEIFSource, DeepGreyAndTransparentPicturesKeepTheirLayout) {
    TempDir dir;
    // An 8×8 RGB PNG of 16-bit samples with every byte 0xC3, so each sample is 0xC3C3.
    const Bytes png16 =
        pngFile({pngHeader(8, 8, 16, 2), pngChunk("IDAT", pngImageData(Bytes(8 * 8 * 6, 0xC3), 8 * 6)),
                 pngChunk("IEND", {})});
    writeFile(dir / "deep.png", png16);
    const auto deep = open(heifEnc(dir, dir / "deep.png", "deep.heic", "-b 10 -q 95"));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->properties(0)->depth, 10);
    const auto deepFrame = deep->decodeFrame(0);
    ASSERT_TRUE(deepFrame);
    // A 10-bit picture decodes into 16-bit components, widened so a sample stays near its source
    // value despite lossy coding.
    EXPECT_EQ(deepFrame->image.bitsPerComponent, 16);
    std::uint16_t sample = 0;
    std::memcpy(&sample, deepFrame->image.data.data(), 2);
    EXPECT_NEAR(sample, 0xC3C3, 0x400);

    const auto grey = open(heifEnc(dir, writePNG(dir, "g.png", 64, 64, 0), "g.heic", "-q 90"));
    ASSERT_TRUE(grey);
    // A grey PNG becomes a monochrome HEIC, reported as monochrome in both the chroma and the
    // colour space, and decoded with one component.
    EXPECT_EQ(grey->properties(0)->heif->chroma, HEIFProperties::Chroma::monochrome);
    EXPECT_EQ(grey->properties(0)->colorSpace.model(), ColorModel::monochrome);
    const auto greyFrame = grey->decodeFrame(0);
    ASSERT_TRUE(greyFrame);
    EXPECT_EQ(greyFrame->image.componentsPerPixel, 1);

    const auto alpha = open(heifEnc(dir, writePNG(dir, "t.png", 64, 64, 6), "t.heic", "-q 90"));
    ASSERT_TRUE(alpha);
    EXPECT_TRUE(alpha->properties(0)->hasAlpha);
    const auto alphaFrame = alpha->decodeFrame(0);
    ASSERT_TRUE(alphaFrame);
    EXPECT_EQ(alphaFrame->image.componentsPerPixel, 4);
    // Straight alpha, not premultiplied; the source's top-left pixel has alpha 0, so byte 3 stays
    // low.
    EXPECT_EQ(alphaFrame->image.alphaInfo, AlphaInfo::last);
    EXPECT_LT(alphaFrame->image.data[3], 128);
}

TEST(HEIFSource, TheTypeFollowsTheCodingAndTheBrand) {
    TempDir dir;
    const auto png = writePNG(dir, "a.png", 64, 64, 2);
    ASSERT_TRUE(
        runCommand("avifenc -s 10 " + shellQuoted(png) + " " + shellQuoted(dir / "a.avif") + " >/dev/null"));
    const auto avif = open(dir / "a.avif");
    ASSERT_TRUE(avif);
    EXPECT_EQ(avif->type(), types::avif);
    EXPECT_EQ(avif->properties(0)->heif->compression, HEIFProperties::Compression::av1);

    // The same AV1 file under the mif1 brand is still no HEIC.
    Bytes relabelled = readFile(dir / "a.avif");
    std::memcpy(relabelled.data() + 8, "mif1", 4);
    writeFile(dir / "relabelled.heic", relabelled);
    const auto mif1 = open(dir / "relabelled.heic");
    ASSERT_TRUE(mif1);
    EXPECT_EQ(mif1->type(), types::avif);

    Bytes sequence = readFile(heifEnc(dir, png, "s.heic", "-q 50"));
    // Rebranded hevc, the HEIC reads as a sequence; rebranded mif1, it reads as plain HEIF, since
    // mif1 is not among the HEIC brands.
    std::memcpy(sequence.data() + 8, "hevc", 4);
    writeFile(dir / "sequence.heic", sequence);
    EXPECT_EQ(open(dir / "sequence.heic")->type(), types::heicSequence);
    std::memcpy(sequence.data() + 8, "mif1", 4);
    writeFile(dir / "plain.heif", sequence);
    EXPECT_EQ(open(dir / "plain.heif")->type(), types::heif);
}

TEST(HEIFSource, TopLevelImagesAndThumbnails) {
    TempDir dir;
    const auto a = writePNG(dir, "a.png", 64, 64, 2);
    const auto b = writePNG(dir, "b.png", 32, 32, 2);
    // Two inputs give two top-level images, and neither is counted twice.
    const auto two = open(heifEnc(dir, a, "two.heic", "-q 50 " + shellQuoted(b)));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);
    // The primary image (the first given) comes first.
    EXPECT_EQ(two->properties(0)->pixelWidth, 32);
    EXPECT_EQ(two->properties(1)->pixelWidth, 64);
    ASSERT_TRUE(two->decodeFrame(1));

    // -t 16 asks for a thumbnail whose longer side is 16; it is not counted as a frame.
    const auto thumbnailed = open(heifEnc(dir, a, "thumb.heic", "-q 50 -t 16"));
    ASSERT_TRUE(thumbnailed);
    EXPECT_EQ(thumbnailed->count(), 1u);
    const auto size = thumbnailed->properties(0)->heif->thumbnailSize;
    ASSERT_TRUE(size);
    EXPECT_EQ(std::max(size->first, size->second), 16);
}

TEST(HEIFSource, OrientationComesFromRotationAndMirror) {
    TempDir dir;
    const Bytes rgb = gradient(64, 32, 3);
    // Every orientation, the quarter turns 5 to 8 included, keeps the stored 64×32 size and
    // decodes 64 pixels wide.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const auto source = ImageSource::createWithData(libheifHEIC(64, 32, rgb, orientation), limit());
        ASSERT_TRUE(source);
        const auto p = source->properties(0);
        EXPECT_EQ(p->orientation, orientation);
        // The stored size, whatever the display does.
        EXPECT_EQ(p->pixelWidth, 64);
        EXPECT_EQ(p->pixelHeight, 32);
        const auto frame = source->decodeFrame(0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->image.width, 64);
    }
}

TEST(HEIFSource, ACleanApertureIsReported) {
    const Bytes rgb = gradient(63, 31, 3);
    // The same 63×31 picture written two ways: one cropped, which reports a clean aperture, and
    // one as a grid, which reports none and keeps the full 63-pixel width.
    const auto cropped = ImageSource::createWithData(libheifHEIC(63, 31, rgb, 1, false), limit());
    ASSERT_TRUE(cropped);
    EXPECT_TRUE(cropped->properties(0)->heif->cleanAperture);
    const auto gridded = ImageSource::createWithData(libheifHEIC(63, 31, rgb, 1, true), limit());
    ASSERT_TRUE(gridded);
    EXPECT_FALSE(gridded->properties(0)->heif->cleanAperture);
    EXPECT_EQ(gridded->properties(0)->pixelWidth, 63);
}

TEST(HEIFSource, AGridOpensOnlyWhenItNamesTheCanvasOfItsIspe) {
    // libheif's grid for odd sizes keeps its descriptor in the idat box: version, flags (0: 16-bit
    // sizes), rows and columns less one, then the canvas's width and height.
    const Bytes grid = libheifHEIC(63, 31, gradient(63, 31, 3), 1, true);
    // Subtracting one from std::end drops the literal's terminating zero, so only the four letters
    // are searched for.
    const auto idat = std::search(grid.begin(), grid.end(), std::begin("idat"), std::end("idat") - 1);
    ASSERT_NE(idat, grid.end());
    // The descriptor begins right after the box's four-letter type.
    const std::size_t descriptor = static_cast<std::size_t>(idat - grid.begin()) + 4;
    ASSERT_EQ(grid[descriptor + 1], 0);
    // Bytes 4 and 5 of the descriptor are the canvas width, big-endian with 16-bit sizes.
    ASSERT_EQ((grid[descriptor + 4] << 8 | grid[descriptor + 5]), 63);

    struct Case {
        const char* name;
        int width, height;
        bool opens;
    };
    // The canvas opens when it matches the ispe either way round, and is refused when larger or
    // smaller.
    for (const Case& c : {Case{"as its ispe", 63, 31, true}, Case{"turned a quarter", 31, 63, true},
                          // Once libheif filled this canvas whole (gigabytes) for 31 x 63 pixels.
                          Case{"far larger", 60000, 60000, false}, Case{"smaller", 32, 16, false}}) {
        SCOPED_TRACE(c.name);
        Bytes changed = grid;
        // Writes the canvas width and height big-endian; 60000 becomes 0xEA 0x60.
        changed[descriptor + 4] = static_cast<std::uint8_t>(c.width >> 8);
        changed[descriptor + 5] = static_cast<std::uint8_t>(c.width);
        changed[descriptor + 6] = static_cast<std::uint8_t>(c.height >> 8);
        changed[descriptor + 7] = static_cast<std::uint8_t>(c.height);
        const auto source = ImageSource::createWithData(changed, limit());
        EXPECT_EQ(source != nullptr, c.opens);
    }
    // A grid whose canvas was 26,992 x 29,296 pixels for a 16 x 12 ispe, kept from the fuzz target.
    EXPECT_FALSE(ImageSource::createWithData(
        readFile(fuzzInput("heif_source", "grid-canvas-larger-than-ispe.heic")), limit()));
}

TEST(HEIFSource, ADepthItemIsAnAuxiliaryImage) {
    TempDir dir;
    const auto main = heifEnc(dir, writePNG(dir, "m.png", 64, 64, 2), "m.heic", "-q 80");
    const auto depth = heifEnc(dir, writePNG(dir, "d.png", 64, 64, 0), "d.heic", "-q 95");
    ASSERT_TRUE(addHEIFDepthItem(main, depth, dir / "md.heic"));
    const auto source = open(dir / "md.heic");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->count(), 1u);
    // The grey HEIC added as depth is the only auxiliary kind listed.
    EXPECT_EQ(source->properties(0)->auxiliaryDataTypes, std::vector<std::string>{"depth"});
    const auto info = source->auxiliaryDataInfo(0, "depth");
    ASSERT_TRUE(info && info->description);
    // A monochrome auxiliary decodes to one byte per pixel: 64×64 bytes with 64 bytes per row.
    EXPECT_EQ(info->data.size(), 64u * 64u);
    EXPECT_EQ(std::get<std::int64_t>(info->description->at("Width")), 64);
    EXPECT_EQ(std::get<std::int64_t>(info->description->at("BytesPerRow")), 64);
    // A kind the file does not have gives no info.
    EXPECT_FALSE(source->auxiliaryDataInfo(0, "hdrGainMap"));
}

TEST(HEIFSource, DamagedFilesAndTightLimitsNeverCrash) {
    TempDir dir;
    const Bytes whole = readFile(heifEnc(dir, writePNG(dir, "a.png", 64, 64, 2), "a.heic", "-q 50"));
    // Cut at a quarter, at half and 10 bytes before the end; each cut either fails to open or
    // decodes nothing complete.
    for (std::size_t cut : {whole.size() / 4, whole.size() / 2, whole.size() - 10}) {
        SCOPED_TRACE(cut);
        const auto source = ImageSource::createWithData(Bytes(whole.begin(), whole.begin() + cut), limit());
        if (!source) continue;
        const auto frame = source->decodeFrame(0);
        EXPECT_TRUE(!frame || !frame->complete);
    }
    Bytes flipped = whole;
    // Every seventh byte from offset 40 onwards is changed; only the absence of a crash is
    // checked.
    for (std::size_t i = 40; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    if (const auto source = ImageSource::createWithData(flipped, limit())) (void)source->decodeFrame(0);
    // A picture wider than the limit allows is refused before any pixel is decoded.
    EXPECT_FALSE(ImageSource::createWithData(whole, {.byteLimit = 100}));
}

TEST(HEIFSource, ColourValuesLibheifRefusesLeaveThePictureUntagged) {
    // An nclx colour box whose transfer characteristics no table knows (kept from the fuzz target,
    // where libheif's refusal once leaked the profile it had allocated).
    const auto source = ImageSource::createWithData(
        readFile(fuzzInput("heif_source", "nclx-unknown-transfer.avif")), limit());
    ASSERT_TRUE(source);
    const auto properties = source->properties(0);
    ASSERT_TRUE(properties && properties->heif);
    // The refused profile leaves no nclx and no ICC data, so the space is untagged.
    EXPECT_FALSE(properties->heif->nclx);
    EXPECT_FALSE(properties->colorSpace.iccData());
}

TEST(HEICDestination, KeepsTheSourcesCodingAndMetadata) {
    TempDir dir;
    Image image;
    image.width = 64;
    image.height = 32;
    image.componentsPerPixel = 3;
    image.bytesPerRow = 64 * 3;
    const Bytes samples = gradient(64, 32, 3);
    image.data.assign(samples.begin(), samples.end());

    // A little-endian TIFF header (II, 42, first IFD at offset 8) followed by an IFD with no
    // entries, enough to round-trip as Exif.
    const Bytes exif{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes xmp = bytesOf("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    DestinationOptions options;
    options.lossyQuality = 0.6;
    options.orientation = 6;
    options.exif = exif;
    options.xmp = xmp;
    options.sourceDepth = 10;
    HEIFProperties heif;
    heif.chroma = HEIFProperties::Chroma::c444;
    // The nclx values are written unchanged and must read back equal.
    heif.nclx = HEIFProperties::NCLX{12, 13, 6, true};
    heif.thumbnailSize = std::pair<std::int64_t, std::int64_t>{16, 8};
    options.sourceHEIF = heif;
    // The thumbnail is written only because embedThumbnail is set and the source had one; its
    // longer side of 16 is checked after reading back.
    options.embedThumbnail = true;

    const auto destination = ImageDestination::create(dir / "out.heic", types::heic, 1);
    ASSERT_TRUE(destination);
    ASSERT_TRUE(destination->addImage(image, options));
    ASSERT_TRUE(destination->finalize());

    const auto source = open(dir / "out.heic");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), types::heic);
    const auto p = source->properties(0);
    EXPECT_EQ(p->pixelWidth, 64);
    EXPECT_EQ(p->orientation, 6);
    // The 8-bit input is written at the source depth of 10, which is read back.
    EXPECT_EQ(p->depth, 10);
    EXPECT_EQ(p->heif->chroma, HEIFProperties::Chroma::c444);
    EXPECT_EQ(p->heif->nclx, heif.nclx);
    EXPECT_EQ(p->exif, exif);
    EXPECT_EQ(p->xmp, xmp);
    ASSERT_TRUE(p->heif->thumbnailSize);
    EXPECT_EQ(std::max(p->heif->thumbnailSize->first, p->heif->thumbnailSize->second), 16);

    // Without the thumbnail flag, or a source thumbnail, none is written.
    options.embedThumbnail = false;
    const auto plain = ImageDestination::create(dir / "plain.heic", types::heic, 1);
    ASSERT_TRUE(plain->addImage(image, options) && plain->finalize());
    EXPECT_FALSE(open(dir / "plain.heic")->properties(0)->heif->thumbnailSize);
}

TEST(HEICDestination, RefusesWhatItCannotHold) {
    TempDir dir;
    Image cmyk;
    cmyk.width = cmyk.height = 2;
    cmyk.componentsPerPixel = 4;
    cmyk.colorSpace = platform::image::ColorSpace::deviceCMYK();
    cmyk.bytesPerRow = 8;
    cmyk.data.assign(16, 0);
    const auto destination = ImageDestination::create(dir / "x.heic", types::heic, 1);
    // CMYK cannot be stored in HEIC: the image is refused, finalize then fails, and no file is
    // left behind.
    EXPECT_FALSE(destination->addImage(cmyk, {}));
    EXPECT_FALSE(destination->finalize());
    EXPECT_FALSE(fs::exists(dir / "x.heic"));
    // A HEIC destination for two images cannot be created.
    EXPECT_FALSE(ImageDestination::create(dir / "y.heic", types::heic, 2));
}

}  // namespace
