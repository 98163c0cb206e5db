// Conversion suggestions and copies through the service as the application builds it: the standard
// codecs, the real conversions and checks, and the Trash of an isolated home.

#include <gtest/gtest.h>

#include "engine/images/image_conversion_preparation.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using namespace service_testing;
using namespace testing_support;
using Result = CompressionOutcome::Result;

class StandardImageConversion : public ServiceTestBase {
protected:
    std::unique_ptr<CompressionService> service = makeStandardCompressionService();
};

TEST_F(StandardImageConversion, PhotosInPNGAndTIFFComeBackWithASuggestion) {
    // A PNG stored without compression is compressed first; the suggestion survives that.
    const Path png = dir / "photo.png";
    ASSERT_TRUE(
        runCommand("convert -seed 3 -size 600x400 plasma:fractal -depth 8 -define png:compression-level=0 " +
                   shellQuoted(png)));
    // An LZW TIFF that the TIFF codec cannot improve.
    const Path tiff = dir / "photo.tif";
    ASSERT_TRUE(runCommand("convert -seed 4 -size 600x400 plasma:fractal -depth 8 -compress lzw " +
                           shellQuoted(tiff)));

    const auto outcomes =
        service->compressWithProgress({png, tiff}, CompressionLevel::optimal, CompressionEffort::standard,
                                      true, recorder.progress(), recorder.outcome());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].result.kind(), Result::Case::compressed) << described(outcomes[0].result);
    EXPECT_EQ(outcomes[1].result.kind(), Result::Case::alreadyOptimal) << described(outcomes[1].result);
    for (const auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.url);
        ASSERT_TRUE(outcome.conversion);
        EXPECT_EQ(outcome.conversion->source, outcome.url);
        EXPECT_EQ(outcome.conversion->target, ImageFormat::jpeg);
        EXPECT_EQ(outcome.conversion->destination, Path(outcome.url).replace_extension("jpg"));
        EXPECT_EQ(outcome.conversion->originalBytes,
                  static_cast<std::int64_t>(std::filesystem::file_size(outcome.url)));
        EXPECT_GE(outcome.conversion->savedPercent(), 20);
    }

    // Accepting the TIFF's suggestion puts the JPEG in its place.
    const auto committed = commitImageConversion(outcomes[1].conversion);
    EXPECT_EQ(committed.result.kind(), Result::Case::compressed) << described(committed.result);
    EXPECT_EQ(committed.url, dir / "photo.jpg");
    EXPECT_FALSE(std::filesystem::exists(tiff));
}

TEST_F(StandardImageConversion, ConvertModeWritesACopyPerFile) {
    const Path png = dir / "photo.png";
    ASSERT_TRUE(runCommand("convert -seed 3 -size 60x40 plasma:fractal -depth 8 " + shellQuoted(png)));
    const Path gif = dir / "anim.gif";
    writeFile(gif, gifFile(4, 2, Bytes{0, 0, 0, 255, 0, 0},
                           {gifFrame(4, 2, Bytes(8, 0)), gifFrame(4, 2, Bytes(8, 1))}, 0));
    const auto outcomes =
        service->convert({png, gif}, ExportFormat::webp, recorder.progress(), recorder.outcome());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].result.kind(), Result::Case::converted) << described(outcomes[0].result);
    EXPECT_EQ(outcomes[0].result.destination(), dir / "photo.webp");
    EXPECT_EQ(outcomes[1].result.kind(), Result::Case::converted) << described(outcomes[1].result);
    EXPECT_EQ(outcomes[1].result.destination(), dir / "anim.webp");
}

}  // namespace
}  // namespace zorvane
