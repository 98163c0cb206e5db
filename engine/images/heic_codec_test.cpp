#include "engine/images/heic_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/files/generation_marker.h"
#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/images/image_result_validation.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_source.h"
#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::ImageSource;
using zorvane::CodecDeclineReason;
using zorvane::CodecOutput;
using zorvane::CompressionError;
using zorvane::CompressionLevel;
using zorvane::GenerationMarker;
using zorvane::HEICCodec;
using zorvane::ImageFormat;
using zorvane::MetadataPolicy;

// A textured picture, so the encoder has something to spend bits on.
Bytes texture(int width, int height, int bytesPerSample = 1) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int n = (x * 7919 + y * 104729) % 37;
            for (int v : {x * 255 / width + n, y * 255 / height, 120 + 3 * n}) {
                const auto sample = static_cast<std::uint8_t>(std::min(v, 255));
                pixels.push_back(sample);
                if (bytesPerSample == 2) pixels.push_back(static_cast<std::uint8_t>(n * 7));
            }
        }
    }
    return pixels;
}

fs::path writePNG(const TempDir& dir, const std::string& name, int width, int height, int depth = 8) {
    const int rowBytes = width * 3 * depth / 8;
    writeFile(dir / name,
              pngFile({pngHeader(width, height, static_cast<std::uint8_t>(depth), 2),
                       pngChunk("IDAT", pngImageData(texture(width, height, depth / 8), rowBytes)),
                       pngChunk("IEND", {})}));
    return dir / name;
}

fs::path heifEnc(const TempDir& dir, const fs::path& input, const std::string& name,
                 const std::string& options) {
    EXPECT_TRUE(
        runCommand("heif-enc " + options + " -o " + shellQuoted(dir / name) + " " + shellQuoted(input)));
    return dir / name;
}

// A one-image grey HEIC of 64 x 64 (stored as one coded item), a ramp from `from`.
Bytes grey(const TempDir& dir, const std::string& name, int from) {
    Bytes pixels;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) pixels.push_back(static_cast<std::uint8_t>((from + x + 3 * y) & 255));
    writeFile(
        dir / (name + ".png"),
        pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(pixels, 64)), pngChunk("IEND", {})}));
    return readFile(heifEnc(dir, dir / (name + ".png"), name + ".heic", "-q 90"));
}

CodecOutput encode(const fs::path& source, const fs::path& destination, CompressionLevel level) {
    return HEICCodec().encode(source, destination, level, MetadataPolicy::forLevel(level));
}

const CodecOutput declinedVariant =
    CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::heic));

std::unique_ptr<ImageSource> open(const fs::path& path) {
    return ImageSource::createWithFile(path, {});
}

TEST(HEICCodec, RecompressesAndMarksItsResult) {
    TempDir dir;
    const auto source = heifEnc(dir, writePNG(dir, "a.png", 256, 192), "a.heic", "-q 98");
    ASSERT_EQ(encode(source, dir / "out.heic", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_LT(fs::file_size(dir / "out.heic"), fs::file_size(source));
    EXPECT_NO_THROW(
        zorvane::validateImageResult(source, dir / "out.heic", ImageFormat::heic, CompressionLevel::optimal));
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->level, CompressionLevel::optimal);
    const auto result = open(dir / "out.heic");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->properties(0)->pixelWidth, 256);

    for (const auto level : {CompressionLevel::light, CompressionLevel::optimal}) {
        EXPECT_EQ(encode(dir / "out.heic", dir / "again.heic", level),
                  CodecOutput::declined(CodecDeclineReason::alreadyProcessed()));
    }
    EXPECT_FALSE(fs::exists(dir / "again.heic"));
    EXPECT_TRUE(encode(dir / "out.heic", dir / "harder.heic", CompressionLevel::hard).isWrote());
}

// A setting that cannot beat the source ends the work at the encode: the result is handed back
// for the size rule to refuse, without the checks and the marker a kept result gets.
TEST(HEICCodec, LeavesAResultNoSmallerThanTheSourceUnmarked) {
    TempDir dir;
    const auto source = heifEnc(dir, writePNG(dir, "a.png", 256, 192), "a.heic", "-q 20");
    ASSERT_EQ(encode(source, dir / "out.heic", CompressionLevel::light),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_GE(fs::file_size(dir / "out.heic"), fs::file_size(source));
    EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic"));
    const auto result = open(dir / "out.heic");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->properties(0)->pixelWidth, 256);
}

TEST(HEICCodec, KeepsDepthAndOrientation) {
    TempDir dir;
    const auto deep = heifEnc(dir, writePNG(dir, "deep.png", 128, 64, 16), "deep.heic", "-b 10 -q 98");
    ASSERT_EQ(open(deep)->properties(0)->depth, 10);
    ASSERT_TRUE(encode(deep, dir / "deep-out.heic", CompressionLevel::optimal).isWrote());
    EXPECT_EQ(open(dir / "deep-out.heic")->properties(0)->depth, 10);

    writeFile(dir / "turned.heic", libheifHEIC(128, 64, texture(128, 64), 6));
    ASSERT_TRUE(encode(dir / "turned.heic", dir / "turned-out.heic", CompressionLevel::optimal).isWrote());
    const auto p = open(dir / "turned-out.heic")->properties(0);
    EXPECT_EQ(p->orientation, 6);
    EXPECT_EQ(p->pixelWidth, 128);
    EXPECT_EQ(p->pixelHeight, 64);
}

TEST(HEICCodec, DeclinesWhatItCannotRewrite) {
    TempDir dir;
    const auto png = writePNG(dir, "a.png", 64, 64);
    const auto small = writePNG(dir, "b.png", 32, 32);
    struct Case {
        std::string name;
        std::function<fs::path()> make;
    };
    const std::vector<Case> cases{
        {"two top-level images",
         [&] { return heifEnc(dir, png, "two.heic", "-q 60 " + shellQuoted(small)); }},
        {"AV1 under the mif1 brand",
         [&] {
             EXPECT_TRUE(runCommand("avifenc -s 10 " + shellQuoted(png) + " " + shellQuoted(dir / "a.avif") +
                                    " >/dev/null"));
             Bytes bytes = readFile(dir / "a.avif");
             std::memcpy(bytes.data() + 8, "mif1", 4);
             writeFile(dir / "relabelled.heic", bytes);
             return dir / "relabelled.heic";
         }},
        {"a clean aperture on an odd size",
         [&] {
             writeFile(dir / "clap.heic", libheifHEIC(63, 31, texture(63, 31), 1, false));
             return dir / "clap.heic";
         }},
        {"an auxiliary image of a kind not handled",
         [&] {
             const Bytes main = readFile(heifEnc(dir, png, "m.heic", "-q 90"));
             writeFile(dir / "odd-kind.heic",
                       heicWithAuxiliaryImages(
                           main, {{"urn:example:aux:unknown", grey(dir, "u", 5), std::nullopt}}));
             return dir / "odd-kind.heic";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = dir / ("out-" + std::to_string(&c - cases.data()) + ".heic");
        EXPECT_EQ(encode(c.make(), out, CompressionLevel::optimal), declinedVariant);
        EXPECT_FALSE(fs::exists(out));
    }
    writeFile(dir / "junk.heic", concatenated({ftypBox("heic", "mif1heic"), Bytes(40, 0)}));
    EXPECT_THROW(encode(dir / "junk.heic", dir / "junk-out.heic", CompressionLevel::optimal), std::exception);
}

// A phone's portrait and HDR photo: a depth map, a portrait matte and a gain map (with its XMP)
// come through as stored, linked to the new primary, and decode to the same pixels.
TEST(HEICCodec, CarriesDepthMatteAndGainMap) {
    TempDir dir;
    const Bytes main = readFile(heifEnc(dir, writePNG(dir, "a.png", 256, 192), "a.heic", "-q 98"));
    writeFile(dir / "phone.heic",
              heicWithAuxiliaryImages(main, {{depthURN, grey(dir, "depth", 10), std::nullopt},
                                             {portraitMatteURN, grey(dir, "matte", 100), std::nullopt},
                                             {gainMapURN, grey(dir, "gain", 200),
                                              std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")}}));
    ASSERT_EQ(encode(dir / "phone.heic", dir / "out.heic", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_LT(fs::file_size(dir / "out.heic"), fs::file_size(dir / "phone.heic"));
    const auto source = open(dir / "phone.heic");
    const auto result = open(dir / "out.heic");
    ASSERT_TRUE(source && result);
    const std::set<std::string> kinds{"depth", "portraitEffectsMatte", "hdrGainMap"};
    EXPECT_EQ(zorvane::presentAuxiliaryDataTypes(*result), kinds);
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        const auto before = source->auxiliaryDataInfo(0, kind);
        const auto after = result->auxiliaryDataInfo(0, kind);
        ASSERT_TRUE(before && after);
        EXPECT_EQ(before->data, after->data);
        EXPECT_EQ(before->metadata, after->metadata);
    }
    EXPECT_TRUE(zorvane::auxiliaryImageDataMatches(*source, *result));
    // Marked and accepted by the checks a replacement runs.
    EXPECT_TRUE(GenerationMarker::verify(GenerationMarker::Kind::heic, dir / "out.heic"));
    EXPECT_EQ(zorvane::ImageIOInspector().inspect(dir / "out.heic"),
              zorvane::ImageIOInspector().inspect(dir / "phone.heic"));
    EXPECT_NO_THROW(zorvane::validateImageResult(dir / "phone.heic", dir / "out.heic", ImageFormat::heic,
                                                 CompressionLevel::optimal));
    // The depth map the older fixture script adds is carried too.
    const auto plain = heifEnc(dir, writePNG(dir, "m.png", 128, 128), "m.heic", "-q 98");
    writeFile(dir / "d.heic", grey(dir, "d", 30));
    ASSERT_TRUE(addHEIFDepthItem(plain, dir / "d.heic", dir / "scripted.heic"));
    ASSERT_TRUE(
        encode(dir / "scripted.heic", dir / "scripted-out.heic", CompressionLevel::optimal).isWrote());
    EXPECT_TRUE(
        zorvane::auxiliaryImageDataMatches(*open(dir / "scripted.heic"), *open(dir / "scripted-out.heic")));
}

// A clean aperture of 96 x 64 centred on a picture.
Bytes clapBox() {
    Bytes box{0, 0, 0, 40, 'c', 'l', 'a', 'p'};
    for (const std::uint32_t v : {96u, 1u, 64u, 1u, 0u, 1u, 0u, 1u})
        for (int shift = 24; shift >= 0; shift -= 8) box.push_back(static_cast<std::uint8_t>(v >> shift));
    return box;
}

TEST(HEICCodec, KeepsACleanApertureCrop) {
    TempDir dir;
    writeFile(dir / "crop.heic",
              heicWithAuxiliaryImages(libheifHEIC(128, 96, texture(128, 96)), {}, clapBox()));
    ASSERT_TRUE(encode(dir / "crop.heic", dir / "out.heic", CompressionLevel::optimal).isWrote());
    const auto before = open(dir / "crop.heic")->properties(0);
    const auto after = open(dir / "out.heic")->properties(0);
    ASSERT_TRUE(after && after->heif);
    EXPECT_TRUE(after->heif->cleanAperture);
    EXPECT_EQ(after->heif->cleanApertureBox, clapBox());
    EXPECT_EQ(after->pixelWidth, before->pixelWidth);
    EXPECT_EQ(after->pixelHeight, before->pixelHeight);
}

TEST(HEICCodec, ValidationComparesDepthAndAuxiliaryImages) {
    TempDir dir;
    const auto png16 = writePNG(dir, "deep.png", 64, 64, 16);
    const auto ten = heifEnc(dir, png16, "ten.heic", "-b 10 -q 80");
    const auto eight = heifEnc(dir, writePNG(dir, "flat.png", 64, 64), "eight.heic", "-q 80");
    EXPECT_THROW(zorvane::validateImageResult(ten, eight, ImageFormat::heic, CompressionLevel::optimal),
                 CompressionError);
    EXPECT_NO_THROW(zorvane::validateImageResult(eight, ten, ImageFormat::heic, CompressionLevel::optimal));

    const auto main = heifEnc(dir, writePNG(dir, "m.png", 64, 64), "m.heic", "-q 80");
    Bytes depthPixels(64 * 64, 90);
    const auto withDepth = [&](const std::string& name) {
        writeFile(dir / (name + ".png"),
                  pngFile({pngHeader(64, 64, 8, 0), pngChunk("IDAT", pngImageData(depthPixels, 64)),
                           pngChunk("IEND", {})}));
        const auto depth = heifEnc(dir, dir / (name + ".png"), name + "-d.heic", "-q 100");
        EXPECT_TRUE(addHEIFDepthItem(main, depth, dir / (name + ".heic")));
        return dir / (name + ".heic");
    };
    const auto first = withDepth("first");
    fs::copy_file(first, dir / "copy.heic");
    depthPixels[64 * 32 + 32] = 250;
    const auto changed = withDepth("changed");
    EXPECT_TRUE(zorvane::auxiliaryImageDataMatches(*open(first), *open(dir / "copy.heic")));
    EXPECT_FALSE(zorvane::auxiliaryImageDataMatches(*open(first), *open(changed)));
}

}  // namespace
