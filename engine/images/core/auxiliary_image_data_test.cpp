#include "engine/images/core/auxiliary_image_data.h"

#include <gtest/gtest.h>

#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using platform::image::AuxiliaryDataInfo;
using Bytes = std::vector<std::uint8_t>;

AuxiliaryDataInfo gainMap(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                          AuxiliaryDataInfo::Value format, Bytes data) {
    AuxiliaryDataInfo info;
    info.description = std::map<std::string, AuxiliaryDataInfo::Value>{
        {"Width", width}, {"Height", height}, {"BytesPerRow", bytesPerRow}, {"PixelFormat", format}};
    info.data = std::move(data);
    info.metadata = testing_support::bytesOf("<x:xmpmeta>gain</x:xmpmeta>");
    return info;
}

TEST(AuxiliaryImageData, PixelGeometryOfEachFormat) {
    struct Row {
        AuxiliaryDataInfo::Value format;
        int bytesPerPixel;  // 0: no geometry
    };
    const std::vector<Row> rows{{std::int64_t{24}, 3},         {std::int64_t{32}, 4},
                                {std::int64_t{1111970369}, 4}, {std::int64_t{1380401729}, 4},
                                {std::int64_t{1278226488}, 1}, {1278226488.0, 1},
                                {std::int64_t{1751411059}, 0},  // a half-float format
                                {std::string("L008"), 0}};
    for (const auto& row : rows) {
        const auto geometry = auxiliaryPixelGeometry(gainMap(10, 4, 40, row.format, {}));
        if (row.bytesPerPixel == 0) {
            EXPECT_FALSE(geometry);
        } else {
            ASSERT_TRUE(geometry);
            EXPECT_EQ(*geometry, (AuxiliaryPixelGeometry{10, 4, 40, row.bytesPerPixel}));
        }
    }
    // Rows too short for the pixels, or no pixels at all.
    EXPECT_FALSE(auxiliaryPixelGeometry(gainMap(10, 4, 39, std::int64_t{32}, {})));
    EXPECT_FALSE(auxiliaryPixelGeometry(gainMap(0, 4, 40, std::int64_t{32}, {})));
    AuxiliaryDataInfo missing = gainMap(10, 4, 40, std::int64_t{32}, {});
    missing.description->erase("Height");
    EXPECT_FALSE(auxiliaryPixelGeometry(missing));
}

TEST(AuxiliaryImageData, GainMapsMatchWithinTheirTolerance) {
    // 64 × 64 one-byte pixels in rows of 68 bytes; the padding never counts.
    Bytes source(68 * 64, 100);
    const auto info = [&](Bytes data) {
        return gainMap(64, 64, 68, std::int64_t{1278226488}, std::move(data));
    };
    Bytes within = source;
    within[0] = 124;                                                       // off by 24
    for (std::size_t row = 0; row < 64; ++row) within[row * 68 + 66] = 0;  // padding
    EXPECT_TRUE(auxiliaryDataInfoMatches(info(source), info(within), true));
    // The same bytes are no gain map's licence elsewhere: a depth map must be identical.
    EXPECT_FALSE(auxiliaryDataInfoMatches(info(source), info(within), false));
    Bytes beyond = source;
    beyond[0] = 125;  // off by 25
    EXPECT_FALSE(auxiliaryDataInfoMatches(info(source), info(beyond), true));
    // Many small differences: PSNR below 45 dB.
    Bytes noisy = source;
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = static_cast<std::uint8_t>(100 + (i % 2 ? 3 : -3));
    EXPECT_FALSE(auxiliaryDataInfoMatches(info(source), info(noisy), true));
    // Identical data with other XMP.
    AuxiliaryDataInfo otherXMP = info(source);
    otherXMP.metadata = testing_support::bytesOf("<x:xmpmeta>other</x:xmpmeta>");
    EXPECT_FALSE(auxiliaryDataInfoMatches(info(source), otherXMP, true));
    // Fewer bytes than the last row needs.
    Bytes shortData(68 * 63 + 10, 100);
    Bytes shortOther = shortData;
    shortOther[0] = 101;
    EXPECT_FALSE(auxiliaryDataInfoMatches(info(shortData), info(shortOther), true));
}

TEST(AuxiliaryImageData, SourcesWithoutAuxiliaryImagesMatch) {
    const auto png = testing_support::pngFile(
        {testing_support::pngHeader(1, 1, 8, 2),
         testing_support::pngChunk("IDAT", testing_support::pngImageData({1, 2, 3}, 3)),
         testing_support::pngChunk("IEND", {})});
    auto a = platform::image::ImageSource::createWithData(png, {});
    auto b = platform::image::ImageSource::createWithData(png, {});
    EXPECT_TRUE(presentAuxiliaryDataTypes(*a).empty());
    EXPECT_TRUE(auxiliaryImageDataMatches(*a, *b));
}

}  // namespace
}  // namespace zorvane
