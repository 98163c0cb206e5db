/*
 * Checks the precomputed standard-table sums against reference values. It also checks that files
 * cjpeg writes at each quality from 1 to 100 estimate back to that quality, and that hand-built
 * headers find, skip or miss their tables. Finally, it checks that the platform JPEG destination,
 * given the encoder's converted quality, writes files that estimate back to the number asked for.
 * The cjpeg-based tests depend on photoJPEG's external tools.
 */
#include "engine/images/jpeg/jpeg_quality.h"

#include <gtest/gtest.h>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_test_files.h"
#include "platform/image/image_destination.h"

namespace zorvane {
namespace {

using namespace testing_support;
using namespace jpeg_testing;

TEST(JPEGQuality, ReferenceSumsOfTheScaledStandardTable) {
    // At q = 1 every entry times 50 is clamped to 255, giving 64 · 255 = 16320. At q = 50 the
    // plain table sums to 3688. At q = 100 every entry becomes 1, giving 64.
    const std::vector<std::pair<int, int>> sums{{1, 16320}, {50, 3688}, {60, 2952}, {75, 1858},
                                                {85, 1109}, {90, 736},  {95, 369},  {100, 64}};
    for (const auto& [q, sum] : sums) EXPECT_EQ(standardJPEGTableSum(q), sum) << q;
}

TEST(JPEGQuality, CjpegBaselineFilesEstimateAtTheirQuality) {
    TempDir dir;
    for (int q = 1; q <= 100; ++q) {
        // The -baseline option keeps 8-bit tables, so the first table's sum matches a standard sum
        // exactly.
        const Bytes jpeg = photoJPEG(dir.path(), q, "-baseline");
        ASSERT_FALSE(jpeg.empty());
        EXPECT_EQ(estimateJPEGQuality(jpeg), q);
    }
}

TEST(JPEGQuality, TablesFoundOrMissing) {
    TempDir dir;
    const Bytes jpeg = photoJPEG(dir.path(), 75);
    ASSERT_FALSE(jpeg.empty());
    // The byte 0 means 8-bit precision, table 0, followed by 64 entries of 1: a sum of 64, which
    // is quality 100.
    Bytes ones(65, 1);
    ones[0] = 0;
    // The byte 0x10 means 16-bit precision, so the payload is 1 + 128 bytes, and each entry reads
    // as 00 02, a sum of 128.
    Bytes sixteen(129, 0);
    sixteen[0] = 0x10;
    for (std::size_t k = 0; k < 64; ++k) sixteen[2 + 2 * k] = 2;
    // A start-of-scan segment ends the header walk, so a table placed after it is not seen.
    const Bytes scan = segment(0xDA, Bytes(10, 0));
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<int> expected;
    };
    const std::vector<Case> cases{
        {"cjpeg 75", jpeg, 75},
        {"all ones", concatenated({Bytes{0xFF, 0xD8}, segment(0xDB, ones), scan}), 100},
        {"16-bit entries of 2", concatenated({Bytes{0xFF, 0xD8}, segment(0xDB, sixteen), scan}), 98},
        {"short table then a full one",
         concatenated({Bytes{0xFF, 0xD8}, segment(0xDB, Bytes(10, 5)), segment(0xDB, ones), scan}), 100},
        {"table after the scan", concatenated({Bytes{0xFF, 0xD8}, scan, segment(0xDB, ones)}), std::nullopt},
        {"not a JPEG", concatenated({Bytes{0xFF, 0xD9}, segment(0xDB, ones)}), std::nullopt},
        {"segment past the end", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0x10, 0x00, 0, 1}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(estimateJPEGQuality(c.bytes), c.expected) << c.name;
}

// The JPEG destination turns the encoder's 0...1 quality back into the quality number it came from.
TEST(JPEGQuality, DestinationWritesTheQualityItWasAskedFor) {
    TempDir dir;
    platform::image::Image image;
    image.width = 16;
    image.height = 16;
    image.componentsPerPixel = 3;
    image.bytesPerRow = 48;
    image.data.assign(16 * 48, 128);
    for (int q = 24; q <= 100; ++q) {
        const auto path = dir / "q.jpg";
        auto destination = platform::image::ImageDestination::create(path, platform::image::types::jpeg, 1);
        platform::image::DestinationOptions options;
        // imageIOQuality turns the quality number into the destination's 0 to 1 scale; the
        // estimate must recover the same number.
        options.lossyQuality = ImageIOEncoder::imageIOQuality(q);
        ASSERT_TRUE(destination->addImage(image, options));
        ASSERT_TRUE(destination->finalize());
        EXPECT_EQ(estimateJPEGQuality(readFile(path)), q);
    }
}

}  // namespace
}  // namespace zorvane
