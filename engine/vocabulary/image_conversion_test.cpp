#include "engine/vocabulary/image_conversion.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(ImageConversion, ATestMadeConversionReadsBackItsValues) {
    const auto conversion = ImageConversion::makeForTesting("/photos/holiday.png", "/photos/holiday.jpg",
                                                            ImageFormat::jpeg, 1'000'000, 625'000);
    EXPECT_EQ(conversion->source, "/photos/holiday.png");
    EXPECT_EQ(conversion->destination, "/photos/holiday.jpg");
    EXPECT_EQ(conversion->target, ImageFormat::jpeg);
    EXPECT_EQ(conversion->originalBytes, 1'000'000);
    EXPECT_EQ(conversion->newBytes, 625'000);
}

TEST(ImageConversion, SavedPercentRoundsHalvesAwayFromZero) {
    struct Case {
        std::int64_t original, candidate;
        int percent;
    };
    for (const auto& c : {Case{1'000'000, 625'000, 38}, Case{1'000'000, 800'000, 20}, Case{1'000, 1, 100},
                          Case{3, 2, 33}, Case{8, 5, 38}}) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(
            ImageConversion::makeForTesting("/a.tif", "/a.png", ImageFormat::png, c.original, c.candidate)
                ->savedPercent(),
            c.percent);
    }
}

}  // namespace
}  // namespace zorvane
