/*
 * Tests the GIF-to-APNG conversion end to end on GIF files written into a temporary directory. The
 * fixture's convert runs the conversion and checks the outcome against the file actually written.
 * It then decodes both the APNG and the GIF and compares their frames pixel for pixel, so every
 * successful test also proves the copy lossless. failureOf runs a conversion that must throw and
 * returns its ExportFailure.
 */
#include "engine/images/png/gif_to_apng.h"

#include <gtest/gtest.h>

#include "engine/images/gif/gif_raster.h"
#include "engine/images/gif/gif_test_support.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/environment.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
using Path = std::filesystem::path;
using ExportFailure = CompressionError::ExportFailure;
using gif_test::Animation;

// Packs pixels copies of one RGBA value.
Bytes solid(int pixels, std::array<std::uint8_t, 4> rgba) {
    Bytes out;
    for (int i = 0; i < pixels; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

// The fcTL fields that follow the sequence number. Dispose and blend are not read.
struct FrameControl {
    std::uint32_t width, height, x, y;
    std::uint16_t delayNumerator, delayDenominator;
};

// Collects every fcTL in chunk order, skipping its 4-byte sequence number. Each 16-bit delay is
// assembled from two big-endian bytes.
std::vector<FrameControl> frameControls(const std::vector<PNGChunk>& chunks) {
    std::vector<FrameControl> out;
    for (const auto& c : chunks) {
        if (c.type != "fcTL") continue;
        out.push_back({readBigEndianUInt32(c.data, 4), readBigEndianUInt32(c.data, 8),
                       readBigEndianUInt32(c.data, 12), readBigEndianUInt32(c.data, 16),
                       static_cast<std::uint16_t>(c.data[20] << 8 | c.data[21]),
                       static_cast<std::uint16_t>(c.data[22] << 8 | c.data[23])});
    }
    return out;
}

// Each test gets a fresh temporary directory, dir, which holds both its GIFs and the copies.
class GIFToAPNGTest : public ::testing::Test {
protected:
    TempDir dir;

    // Converts, checks that the copy lies beside the source and decodes to the GIF's own frames,
    // and gives back its chunks.
    std::vector<PNGChunk> convert(const Path& source, const Path& expected) {
        const auto outcome = convertGIFToAPNG(source);
        // The outcome is keyed by the source, while its result names the new file and that file's
        // size on disk.
        EXPECT_EQ(outcome.url, source);
        EXPECT_EQ(outcome.result,
                  CompressionOutcome::Result::converted(
                      expected, static_cast<std::int64_t>(std::filesystem::file_size(expected))));
        EXPECT_FALSE(outcome.pixelsUntouched);
        EXPECT_FALSE(outcome.quality);
        const auto chunks = PNGChunk::parse(readFile(expected));
        const auto animation = APNGDecoder::decode(chunks, false);
        const auto raster = GIFRaster::decode(source);
        EXPECT_EQ(animation.width, raster.width);
        EXPECT_EQ(animation.height, raster.height);
        // The conversion never writes a hidden default, so the first frame doubles as the still
        // image.
        EXPECT_FALSE(animation.hiddenDefault);
        EXPECT_EQ(animation.frames.size(), raster.frames.size());
        for (std::size_t i = 0; i < std::min(animation.frames.size(), raster.frames.size()); ++i) {
            EXPECT_EQ(animation.frames[i].pixels, raster.frames[i].pixels) << "frame " << i;
        }
        return chunks;
    }

    ExportFailure failureOf(const Path& source) {
        try {
            convertGIFToAPNG(source);
        } catch (const ExportFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "converted";
        return ExportFailure::unsupportedFormat;
    }
};

TEST_F(GIFToAPNGTest, OneFramePlaysOnceInOneImage) {
    // A 3 × 2 single-frame GIF with no loop extension, so it must play once.
    gif_test::writeGIF(dir / "still.gif", Animation{3, 2, {solid(6, {9, 8, 7, 255})}, {5}}, std::nullopt);
    const auto chunks = convert(dir / "still.gif", dir / "still.png");
    std::vector<std::string> types;
    for (const auto& c : chunks) types.push_back(c.type);
    // One frame means exactly one fcTL over one IDAT and no fdAT.
    EXPECT_EQ(std::count(types.begin(), types.end(), "fcTL"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "IDAT"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "fdAT"), 0);
    const auto animation = APNGDecoder::decode(chunks, false);
    EXPECT_EQ(animation.plays, 1u);

    // Converting again takes the next free name.
    convert(dir / "still.gif", dir / "still 2.png");
}

TEST_F(GIFToAPNGTest, LoopCountsBecomePlays) {
    // No loop extension gives 1 play, a loop count of 0 gives 0 (endless), and 2 gives 3.
    const Animation two{2, 1, {solid(2, {255, 0, 0, 255}), solid(2, {0, 0, 255, 255})}, {10, 10}};
    for (const auto& [loops, plays] :
         {std::pair{std::optional<int>{}, 1u}, std::pair{std::optional<int>{0}, 0u},
          std::pair{std::optional<int>{2}, 3u}}) {
        // Naming each file by its plays keeps the three conversions apart in dir.
        const auto name = "loop" + std::to_string(plays);
        gif_test::writeGIF(dir / (name + ".gif"), two, loops);
        EXPECT_EQ(APNGDecoder::decode(convert(dir / (name + ".gif"), dir / (name + ".png")), false).plays,
                  plays);
    }
}

TEST_F(GIFToAPNGTest, DelaysAndUnchangedFrames) {
    // An unchanged frame is kept as the single pixel at the origin, with its own delay.
    const Bytes first = solid(12, {10, 20, 30, 255});
    Bytes second = first;
    // Byte 20 is the red of pixel 5, which on a 4-wide canvas is (1, 1). The second frame
    // therefore crops to 1 × 1 at (1, 1).
    second[4 * 5] = 99;
    // Delays are 0, the 16-bit maximum and 7. The third frame repeats the second, so it becomes
    // the 1 × 1 pixel at the origin.
    const Animation animation{4, 3, {first, second, second}, {0, 65'535, 7}};
    gif_test::writeGIF(dir / "delays.gif", animation, 0);
    const auto controls = frameControls(convert(dir / "delays.gif", dir / "delays.png"));
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].delayNumerator, 0);
    EXPECT_EQ(controls[1].delayNumerator, 65'535);
    EXPECT_EQ(controls[2].delayNumerator, 7);
    for (const auto& c : controls) EXPECT_EQ(c.delayDenominator, 100);
    EXPECT_EQ(controls[1].width, 1u);
    EXPECT_EQ(controls[1].x, 1u);
    EXPECT_EQ(controls[1].y, 1u);
    EXPECT_EQ(controls[2].width, 1u);
    EXPECT_EQ(controls[2].height, 1u);
    EXPECT_EQ(controls[2].x, 0u);
    EXPECT_EQ(controls[2].y, 0u);
}

TEST_F(GIFToAPNGTest, ManyColoursGiveTruecolourAndFewAPalette) {
    gif_test::writeGIF(dir / "many.gif", gif_test::photoAnimation(2, 24, 16), 0);
    const auto many = convert(dir / "many.gif", dir / "many.png");
    // The photo-like animation needs truecolour, so IHDR byte 9, the colour type, must be 2 or 6.
    EXPECT_TRUE(many[0].data[9] == 2 || many[0].data[9] == 6);
    Animation few{40, 30, {Bytes(), Bytes()}, {10, 10}};
    // i × 37 mod 60 reaches all 60 values, so c runs over the multiples of 4 up to 236. Frame 1
    // swaps red and green, giving odd reds there, so the union is 120 colours and fits a palette
    // (type 3).
    for (int i = 0; i < 40 * 30; ++i) {
        const auto c = static_cast<std::uint8_t>((i * 37 % 60) * 4);
        few.frames[0].insert(few.frames[0].end(), {c, static_cast<std::uint8_t>(255 - c), 9, 255});
        few.frames[1].insert(few.frames[1].end(), {static_cast<std::uint8_t>(255 - c), c, 9, 255});
    }
    gif_test::writeGIF(dir / "few.gif", few, 0);
    EXPECT_EQ(convert(dir / "few.gif", dir / "few.png")[0].data[9], 3);
    // ImageMagick's transparency and disposal come through exactly as well.
    ASSERT_TRUE(
        runCommand("convert -delay 7 -dispose Background -size 3x2 xc:red xc:none -dispose Previous "
                   "xc:'#0000ff' -loop 0 " +
                   shellQuoted(dir / "magick.gif")));
    convert(dir / "magick.gif", dir / "magick.png");
}

TEST_F(GIFToAPNGTest, ASourceChangedMeanwhilePlacesNothing) {
    gif_test::writeGIF(dir / "anim.gif", Animation{2, 1, {solid(2, {1, 2, 3, 255})}, {10}}, std::nullopt);
    // The scratch folder is made after the copy was proven: rewrite the source just then.
    FakeEnvironment environment;
    // The hook rewrites the GIF whenever it is called, after the version was captured, and returns
    // no directory.
    environment.setItemReplacementDirectory([&](const Path&) -> std::optional<Path> {
        writeFile(dir / "anim.gif", std::string_view("rewritten"));
        return std::nullopt;
    });
    const platform::fs::ScopedEnvironment scope(environment);
    EXPECT_EQ(failureOf(dir / "anim.gif"), ExportFailure::sourceChanged);
    EXPECT_FALSE(std::filesystem::exists(dir / "anim.png"));
    // Only the rewritten GIF may remain: no copy and no leftover scratch entries.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(GIFToAPNGTest, UnreadableAndUnsupportedSources) {
    writeFile(dir / "text.gif", std::string_view("no picture"));
    EXPECT_EQ(failureOf(dir / "text.gif"), ExportFailure::unreadable);
    // The file declares a 65,535 × 65,535 screen with a 1 × 1 frame. The decoder reports it as
    // unsupported, and that happens before any size check runs.
    writeFile(dir / "huge.gif", gifFile(65535, 65535, Bytes{0, 0, 0, 255, 255, 255}, {gifFrame(1, 1, {1})}));
    EXPECT_EQ(failureOf(dir / "huge.gif"), ExportFailure::unsupportedVariant);
    EXPECT_FALSE(std::filesystem::exists(dir / "text.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "huge.png"));
}

}  // namespace
}  // namespace zorvane
