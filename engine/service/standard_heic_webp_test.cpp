// HEIC and WebP files through the compression service as the application builds it: the codecs,
// the production checks and the Trash end to end.

#include <gtest/gtest.h>

#include "engine/images/webp/webp_codec.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using namespace service_testing;
using Result = CompressionOutcome::Result;

class StandardHEICAndWebP : public ServiceTestBase {
protected:
    std::unique_ptr<CompressionService> service = makeStandardCompressionService();

    CompressionOutcome compress(const Path& url) {
        return service
            ->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::standard, false,
                                   recorder.progress(), recorder.outcome())
            .at(0);
    }

    void expectCompressed(const Path& url) {
        const Bytes original = testing_support::readFile(url);
        const auto outcome = compress(url);
        ASSERT_EQ(outcome.result.kind(), Result::Case::compressed)
            << outcome.result.caseName() << " "
            << (outcome.result.error() ? outcome.result.error()->what() : "") << " "
            << (outcome.result.reason() ? outcome.result.reason()->caseName() : "");
        ASSERT_TRUE(outcome.revert.has_value());
        EXPECT_EQ(outcome.revert->trashedURL.parent_path(), home.dataHome() / "Trash" / "files");
        EXPECT_EQ(testing_support::readFile(outcome.revert->trashedURL), original);
        EXPECT_LT(std::filesystem::file_size(url), original.size());
    }
};

// A photo-like picture: smooth gradients under grain, RGB or RGBA.
Bytes texture(int width, int height, int channels) {
    Bytes pixels;
    std::uint32_t seed = 12345;
    const auto grain = [&] {
        seed = seed * 1664525 + 1013904223;
        return static_cast<int>(seed >> 28);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.insert(pixels.end(),
                          {std::uint8_t(x * 200 / width + grain()), std::uint8_t(y * 200 / height + grain()),
                           std::uint8_t(120 + grain())});
            if (channels == 4) pixels.push_back(255);
        }
    }
    return pixels;
}

TEST_F(StandardHEICAndWebP, AHEICAtOptimalIsCompressedWithItsOriginalInTheTrash) {
    const Path png = file(
        "photo.png",
        testing_support::pngFile(
            {testing_support::pngHeader(256, 192, 8, 2),
             testing_support::pngChunk("IDAT", testing_support::pngImageData(texture(256, 192, 3), 256 * 3)),
             testing_support::pngChunk("IEND", {})}));
    const Path heic = dir / "photo.heic";
    ASSERT_TRUE(testing_support::runCommand("heif-enc -q 98 -o " + testing_support::shellQuoted(heic) + " " +
                                            testing_support::shellQuoted(png)));
    expectCompressed(heic);
}

TEST_F(StandardHEICAndWebP, AWebPAtOptimalIsCompressedWithItsOriginalInTheTrash) {
    const Path webp = file("shot.webp", WebPCodec::encodeSimple(256, 192, texture(256, 192, 4), {100, true}));
    expectCompressed(webp);
}

}  // namespace
}  // namespace zorvane
