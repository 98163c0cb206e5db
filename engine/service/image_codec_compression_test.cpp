// PNG, APNG and GIF files through the compression service as the application builds it: the
// standard codecs, the result checks, the markers and the Trash end to end.

#include <gtest/gtest.h>

#include "engine/files/generation_marker.h"
#include "engine/images/gif/gif_raster.h"
#include "engine/images/gif/gif_test_support.h"
#include "engine/images/png/apng_decoder.h"
#include "engine/images/png/png_encoder.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using namespace service_testing;
using testing_support::readFile;
using Result = CompressionOutcome::Result;

Bytes encodedPNG(const PNGRaster& raster) {
    const auto encoding = PNGEncoder::encode(std::span(&raster, 1), CompressionEffort::standard, 0, false);
    auto chunks = PNGEncoder::headerChunks(encoding->header, raster.width, raster.height, {});
    chunks.push_back({"IDAT", encoding->streams.front()});
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

// A photo stand-in with a transparent corner: thousands of colours.
PNGRaster photo(int width, int height) {
    return PNGRaster{width, height, gif_test::photoAnimation(1, width, height).frames[0], false, false};
}

std::int64_t sizeOf(const Path& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

class ImageCodecCompression : public ServiceTestBase {
protected:
    std::unique_ptr<CompressionService> service = makeStandardCompressionService();

    CompressionOutcome compress(const Path& url, CompressionLevel level = CompressionLevel::optimal) {
        return service
            ->compressWithProgress({url}, level, CompressionEffort::standard, false, recorder.progress(),
                                   recorder.outcome())
            .at(0);
    }
};

// The noisy photo's best palette reaches hard's quality floor, not optimal's.
TEST_F(ImageCodecCompression, APhotoPNGIsQuantisedCheckedMarkedAndThenLeftAlone) {
    const Bytes original = encodedPNG(photo(120, 90));
    const Path url = file("photo.png", original);
    const auto first = compress(url, CompressionLevel::hard);
    ASSERT_EQ(first.result.kind(), Result::Case::compressed) << described(first.result);
    EXPECT_LT(sizeOf(url), static_cast<std::int64_t>(original.size()));
    EXPECT_FALSE(first.pixelsUntouched);
    ASSERT_TRUE(first.quality);
    const auto chunks = PNGChunk::parse(readFile(url));
    EXPECT_EQ(chunks[0].data[9], 3);  // a palette
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::png, url)->level, CompressionLevel::hard);
    ASSERT_TRUE(first.revert);
    EXPECT_EQ(readFile(first.revert->trashedURL), original);

    const auto second = compress(url, CompressionLevel::hard);
    EXPECT_EQ(second.result, Result::unchanged(sizeOf(url), CodecDeclineReason::alreadyProcessed()));

    // Without its marker the palette file is only re-encoded losslessly.
    auto unmarked = chunks;
    std::erase_if(unmarked, [](const PNGChunk& c) { return c.type == "bvMk"; });
    const Bytes before = PNGChunk::assemble(unmarked);
    const Path copy = file("unmarked.png", before);
    const auto third = compress(copy);
    EXPECT_TRUE(third.pixelsUntouched) << described(third.result);
    EXPECT_FALSE(third.quality);
    EXPECT_EQ(PNGRaster::decode(PNGChunk::parse(readFile(copy)), false).pixels,
              PNGRaster::decode(unmarked, false).pixels);
}

TEST_F(ImageCodecCompression, GreyscaleStillsKeepTheirGreys) {
    using testing_support::pngChunk;
    using testing_support::pngFile;
    using testing_support::pngHeader;
    using testing_support::pngImageData;
    // 16-bit greys that are no 8-bit values: rounded, so the pixels are not untouched, and never
    // quantised, so no quality.
    Bytes rows;
    for (int i = 0; i < 64 * 64; ++i) {
        rows.insert(rows.end(), {static_cast<std::uint8_t>(i % 251), static_cast<std::uint8_t>(i * 7)});
    }
    const Path url = file(
        "deep.png",
        pngFile({pngHeader(64, 64, 16, 0), pngChunk("IDAT", pngImageData(rows, 128)), pngChunk("IEND", {})}));
    const auto outcome = compress(url, CompressionLevel::hard);
    EXPECT_EQ(outcome.result.kind(), Result::Case::compressed) << described(outcome.result);
    EXPECT_FALSE(outcome.pixelsUntouched);
    EXPECT_FALSE(outcome.quality);
    EXPECT_EQ(PNGChunk::parse(readFile(url))[0].data[9], 0);
}

TEST_F(ImageCodecCompression, UnsupportedPNGVariantsStayAsTheyAre) {
    using namespace testing_support;
    ASSERT_TRUE(
        runCommand("convert -size 16x8 gradient:red-blue -interlace PNG " + shellQuoted(dir / "made.png")));
    const Bytes interlaced = readFile(dir / "made.png");
    ASSERT_EQ(PNGChunk::parse(interlaced)[0].data[12], 1);
    const Bytes pixel{255, 0, 0, 255};
    const Bytes miscounted = pngFile(
        {pngHeader(1, 1, 8, 6), pngChunk("acTL", concatenated({bigEndian32(3), bigEndian32(0)})),
         pngChunk("fcTL", pngFrameControl(0, 1, 1, 0, 0, 1, 10, 0, 0)),
         pngChunk("IDAT", pngImageData(pixel, 4)),
         pngChunk("fcTL", pngFrameControl(1, 1, 1, 0, 0, 1, 10, 0, 0)),
         pngChunk("fdAT", concatenated({bigEndian32(2), pngImageData(pixel, 4)})), pngChunk("IEND", {})});
    for (const auto& [name, bytes] :
         {std::pair{"interlaced.png", interlaced}, std::pair{"miscounted.png", miscounted}}) {
        const Path url = file(name, bytes);
        const auto outcome = compress(url);
        EXPECT_EQ(outcome.result, Result::unchanged(static_cast<std::int64_t>(bytes.size()),
                                                    CodecDeclineReason::unsupportedVariant(ImageFormat::png)))
            << name << ": " << described(outcome.result);
        EXPECT_EQ(readFile(url), bytes);
    }
}

TEST_F(ImageCodecCompression, AnAPNGAtLightKeepsItsCanvases) {
    const PNGRaster first = photo(40, 30);
    PNGRaster second = first;
    std::fill(second.pixels.begin(), second.pixels.begin() + 4 * 40 * 5, 0);
    const std::vector<PNGEncoder::AnimationFrame> frames{{first, 0, 0, 1, 10}, {second, 0, 0, 3, 100}};
    // Written with the strongest search off, so the codec's own finds something to save.
    const Bytes original = *PNGEncoder::encodeAnimation(40, 30, 0, frames, std::nullopt, {},
                                                        CompressionEffort::standard, 0, false);
    const Path url = file("anim.png", original);
    const auto before = APNGDecoder::decode(PNGChunk::parse(original), false);
    const auto outcome = compress(url, CompressionLevel::light);
    EXPECT_TRUE(outcome.result.kind() == Result::Case::compressed ||
                outcome.result.kind() == Result::Case::alreadyOptimal)
        << described(outcome.result);
    EXPECT_TRUE(outcome.pixelsUntouched);
    const auto after = APNGDecoder::decode(PNGChunk::parse(readFile(url)), false);
    EXPECT_EQ(after.frames, before.frames);
    EXPECT_EQ(after.plays, before.plays);
}

TEST_F(ImageCodecCompression, AGIFAnimationIsQuantisedCheckedMarkedAndThenLeftAlone) {
    const Path url = dir / "anim.gif";
    gif_test::writeGIF(url, gif_test::photoAnimation(30, 40, 30), 0);
    const auto original = readFile(url);
    const auto first = compress(url);
    ASSERT_EQ(first.result.kind(), Result::Case::compressed) << described(first.result);
    EXPECT_FALSE(first.pixelsUntouched);
    EXPECT_TRUE(first.quality);
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::gif, url)->level, CompressionLevel::optimal);
    EXPECT_EQ(GIFRaster::decode(url).loopCount, 0);

    EXPECT_EQ(compress(url).result, Result::unchanged(sizeOf(url), CodecDeclineReason::alreadyProcessed()));
    EXPECT_EQ(compress(url, CompressionLevel::hard).result.kind(), Result::Case::compressed);
}

}  // namespace
}  // namespace zorvane
