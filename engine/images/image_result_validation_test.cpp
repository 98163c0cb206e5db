#include "engine/images/image_result_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/formats/documents/office_failure.h"
#include "engine/images/core/deflate.h"
#include "engine/images/core/exif_sanitizer.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/jpeg/jpeg_test_files.h"
#include "engine/images/png/png_encoder.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/color_space.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::gifFile;
using testing_support::gifFrame;
using TestGIFFrame = decltype(gifFrame(1, 1, {}));
using testing_support::pngChunk;
using testing_support::pngFile;
using testing_support::pngHeader;
using testing_support::pngImageData;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::writeFile;

enum class Verdict { passes, unreadable, animationChanged, invalidMedia };

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
    const char* names[] = {"passes", "unreadable", "animationChanged", "invalidMedia"};
    return out << names[static_cast<int>(verdict)];
}

class ImageResultValidation : public ::testing::Test {
protected:
    testing_support::TempDir dir;

    fs::path file(const std::string& name, const Bytes& bytes) {
        writeFile(dir / name, bytes);
        return dir / name;
    }

    Verdict verdict(const fs::path& original, const fs::path& result, ImageFormat format,
                    CompressionLevel level = CompressionLevel::optimal) {
        try {
            validateImageResult(original, result, format, level);
            return Verdict::passes;
        } catch (const CompressionError& error) {
            EXPECT_EQ(error.url(), original);
            if (error.kind() == CompressionError::Case::resultUnreadable) return Verdict::unreadable;
            if (error.kind() == CompressionError::Case::resultAnimationChanged)
                return Verdict::animationChanged;
            ADD_FAILURE() << error.what();
        } catch (const OfficeFailure&) {
            return Verdict::invalidMedia;
        }
        return Verdict::passes;
    }
};

// A 2 × 2 RGBA PNG of colour type 6 (alpha kept even when opaque), or RGB when alpha is none.
Bytes rgbaPNG(const Bytes& rgba, const std::vector<Bytes>& extra = {}) {
    std::vector<Bytes> chunks{pngHeader(2, 2, 8, 6)};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back(pngChunk("IDAT", pngImageData(rgba, 8)));
    chunks.push_back(pngChunk("IEND", {}));
    return pngFile(chunks);
}

Bytes rgbPNG(const Bytes& rgb, const std::vector<Bytes>& extra = {}) {
    std::vector<Bytes> chunks{pngHeader(2, 2, 8, 2)};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back(pngChunk("IDAT", pngImageData(rgb, 6)));
    chunks.push_back(pngChunk("IEND", {}));
    return pngFile(chunks);
}

const Bytes fourRed{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
const Bytes fourRedRGB{255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};

Bytes iccChunk(const Bytes& profile) {
    Bytes data{'p', 0, 0};
    const auto compressed = *Deflate::compress(profile, 9, Deflate::Strategy::standard);
    data.insert(data.end(), compressed.begin(), compressed.end());
    return pngChunk("iCCP", data);
}

// A JPEG whose gain map follows it behind an MPF index, recompressed with the gain map carried: the
// checks a replacement runs read the first image of each and accept it.
TEST_F(ImageResultValidation, AJPEGWithItsGainMapCarriedPasses) {
    const Bytes source = jpeg_testing::mpfFile(jpeg_testing::photoJPEG(dir.path(), 95),
                                               {jpeg_testing::photoJPEG(dir.path(), 40, "-grayscale")});
    const auto original = file("mpf.jpg", source);
    const auto result = dir / "mpf-out.jpg";
    ASSERT_TRUE(JPEGCodec()
                    .encode(original, result, CompressionLevel::optimal,
                            MetadataPolicy::forLevel(CompressionLevel::optimal))
                    .isWrote());
    EXPECT_EQ(ImageIOInspector().inspect(result), ImageIOInspector().inspect(original));
    EXPECT_EQ(ImageIOInspector().inspect(result), (PixelSize{320, 240}));
    EXPECT_EQ(verdict(original, result, ImageFormat::jpeg), Verdict::passes);
}

TEST_F(ImageResultValidation, OrientationMustSurvive) {
    const auto plain = dir / "plain.jpg";
    ASSERT_TRUE(runCommand("convert -size 16x8 xc:orange " + shellQuoted(plain)));
    fs::copy_file(plain, dir / "turned.jpg");
    ASSERT_TRUE(runCommand("exiftool -q -overwrite_original -JFIF:all= -n -Orientation=6 " +
                           shellQuoted(dir / "turned.jpg")));
    fs::copy_file(dir / "turned.jpg", dir / "upright.jpg");
    ASSERT_TRUE(runCommand("jpegexiforient -1 " + shellQuoted(dir / "upright.jpg")));

    EXPECT_EQ(verdict(dir / "turned.jpg", plain, ImageFormat::jpeg), Verdict::unreadable);
    EXPECT_EQ(verdict(dir / "turned.jpg", dir / "upright.jpg", ImageFormat::jpeg), Verdict::unreadable);
    EXPECT_EQ(verdict(plain, dir / "upright.jpg", ImageFormat::jpeg), Verdict::passes);  // 1 either way
    EXPECT_EQ(verdict(dir / "turned.jpg", dir / "turned.jpg", ImageFormat::jpeg), Verdict::passes);

    // The same in a PNG's eXIf chunk.
    const auto block = orientationExifBlock(6);
    const auto withExif =
        file("exif.png", rgbPNG(fourRedRGB, {pngChunk("eXIf", Bytes(block.begin(), block.end()))}));
    EXPECT_EQ(verdict(withExif, file("none.png", rgbPNG(fourRedRGB)), ImageFormat::png), Verdict::unreadable);
}

TEST_F(ImageResultValidation, EmbeddedProfilesMustMatchByteForByte) {
    const auto p3 = platform::image::ColorSpace::displayP3();
    ASSERT_TRUE(p3 && p3->iccData());
    Bytes profile = *p3->iccData();
    Bytes edited = profile;
    edited[24] ^= 1;  // the profile's creation year
    const auto original = file("p3.png", rgbPNG(fourRedRGB, {iccChunk(profile)}));
    EXPECT_EQ(verdict(original, file("same.png", rgbPNG(fourRedRGB, {iccChunk(profile)})), ImageFormat::png),
              Verdict::passes);
    EXPECT_EQ(verdict(original, file("edited.png", rgbPNG(fourRedRGB, {iccChunk(edited)})), ImageFormat::png),
              Verdict::unreadable);
    EXPECT_EQ(verdict(original, file("untagged.png", rgbPNG(fourRedRGB)), ImageFormat::png),
              Verdict::unreadable);
    EXPECT_EQ(verdict(dir / "untagged.png", file("untagged2.png", rgbPNG(fourRedRGB)), ImageFormat::png),
              Verdict::passes);
}

TEST_F(ImageResultValidation, TransparencyMayNeitherBeLostNorGained) {
    const auto rgb = file("rgb.png", rgbPNG(fourRedRGB));
    EXPECT_EQ(verdict(file("opaque.png", rgbaPNG(fourRed)), rgb, ImageFormat::png), Verdict::passes);
    Bytes oneClear = fourRed;
    oneClear[15] = 0;
    const auto transparent = file("transparent.png", rgbaPNG(oneClear));
    EXPECT_EQ(verdict(transparent, rgb, ImageFormat::png), Verdict::invalidMedia);
    EXPECT_EQ(verdict(rgb, transparent, ImageFormat::png), Verdict::invalidMedia);
}

TEST_F(ImageResultValidation, APNGDelaysCompareAsFractions) {
    const auto write = [&](const std::string& name, std::uint16_t numerator, std::uint16_t denominator) {
        PNGRaster red;
        red.width = red.height = 2;
        red.pixels = fourRed;
        PNGRaster blue = red;
        for (std::size_t i = 0; i < 16; i += 4) std::swap(blue.pixels[i], blue.pixels[i + 2]);
        const std::vector<PNGEncoder::AnimationFrame> frames{{red, 0, 0, 1, 10},
                                                             {blue, 0, 0, numerator, denominator}};
        return file(name, *PNGEncoder::encodeAnimation(2, 2, 0, frames, std::nullopt, {},
                                                       CompressionEffort::standard, 0, true));
    };
    EXPECT_EQ(verdict(write("tenth.png", 1, 10), write("hundredths.png", 10, 100), ImageFormat::png),
              Verdict::passes);
    EXPECT_EQ(verdict(write("zero.png", 0, 0), write("one.png", 1, 100), ImageFormat::png),
              Verdict::animationChanged);
    EXPECT_EQ(verdict(dir / "tenth.png", file("still.png", rgbPNG(fourRedRGB)), ImageFormat::png),
              Verdict::animationChanged);
}

TEST_F(ImageResultValidation, GIFAnimationsCompareMergedFramesMasksAndLoops) {
    const Bytes palette{255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0};
    const auto frame = [](Bytes indices, std::uint16_t delay) {
        auto f = gifFrame(2, 1, std::move(indices));
        f.delay = delay;
        f.transparent = 3;
        f.disposal = 2;
        return f;
    };
    const auto gif = [&](const std::string& name, std::vector<TestGIFFrame> frames,
                         std::optional<std::uint16_t> loop) {
        return file(name, gifFile(2, 1, palette, frames, loop));
    };

    const auto original = gif("original.gif", {frame({0, 3}, 5), frame({0, 3}, 5), frame({1, 1}, 10)}, 0);
    const auto merged = gif("merged.gif", {frame({0, 3}, 10), frame({1, 1}, 10)}, 0);
    const auto recoloured = gif("recoloured.gif", {frame({0, 3}, 10), frame({2, 1}, 10)}, 0);
    const auto unmasked = gif("unmasked.gif", {frame({0, 3}, 10), frame({1, 3}, 10)}, 0);
    const auto noLoop = gif("noloop.gif", {frame({0, 3}, 10), frame({1, 1}, 10)}, std::nullopt);
    for (const auto level : CompressionLevel::allCases) {
        EXPECT_EQ(verdict(original, merged, ImageFormat::gif, level), Verdict::passes);
        EXPECT_EQ(verdict(original, unmasked, ImageFormat::gif, level), Verdict::animationChanged);
        EXPECT_EQ(verdict(original, noLoop, ImageFormat::gif, level), Verdict::animationChanged);
    }
    EXPECT_EQ(verdict(original, recoloured, ImageFormat::gif, CompressionLevel::light),
              Verdict::animationChanged);
    EXPECT_EQ(verdict(original, recoloured, ImageFormat::gif, CompressionLevel::optimal), Verdict::passes);
    EXPECT_EQ(verdict(original, recoloured, ImageFormat::gif, CompressionLevel::hard), Verdict::passes);

    // A still GIF is written without a loop extension.
    EXPECT_EQ(verdict(gif("still-loop.gif", {frame({0, 3}, 10)}, 0),
                      gif("still.gif", {frame({0, 3}, 10)}, std::nullopt), ImageFormat::gif),
              Verdict::passes);

    // Every delay zero: the last frames stand for the animations.
    const auto zero = gif("zero.gif", {frame({1, 1}, 0), frame({0, 3}, 0)}, std::nullopt);
    EXPECT_EQ(verdict(zero, gif("zero-same.gif", {frame({1, 0}, 0), frame({0, 3}, 0)}, std::nullopt),
                      ImageFormat::gif),
              Verdict::passes);
    EXPECT_EQ(verdict(zero, gif("zero-lost.gif", {frame({1, 1}, 0), frame({0, 0}, 0)}, std::nullopt),
                      ImageFormat::gif),
              Verdict::animationChanged);
}

TEST_F(ImageResultValidation, UnreadableFilesAndOtherFormatsFrameCounts) {
    const auto jpeg = dir / "a.jpg";
    ASSERT_TRUE(runCommand("convert -size 4x4 xc:green " + shellQuoted(jpeg)));
    EXPECT_EQ(verdict(jpeg, file("text.jpg", testing_support::bytesOf("not an image")), ImageFormat::jpeg),
              Verdict::unreadable);
    EXPECT_EQ(verdict(jpeg, dir / "missing.jpg", ImageFormat::jpeg), Verdict::unreadable);
    // A still GIF given as another format's result is compared by frame count alone.
    const Bytes palette{0, 255, 0, 0, 0, 0};
    const auto two =
        file("two.gif", gifFile(4, 4, palette, {gifFrame(4, 4, Bytes(16, 0)), gifFrame(4, 4, Bytes(16, 1))}));
    EXPECT_EQ(verdict(jpeg, two, ImageFormat::webp), Verdict::animationChanged);
}

}  // namespace
}  // namespace zorvane
