#include "engine/vocabulary/compression_level.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace zorvane {
namespace {

TEST(CompressionLevel, RawValuesInLevelOrder) {
    ASSERT_EQ(CompressionLevel::allCases.size(), 3u);
    const std::string_view words[] = {"light", "optimal", "hard"};
    for (std::size_t i = 0; i < CompressionLevel::allCases.size(); ++i) {
        const CompressionLevel level = CompressionLevel::allCases[i];
        EXPECT_EQ(static_cast<std::size_t>(level.value), i);
        EXPECT_EQ(level.rawValue(), words[i]);
        EXPECT_EQ(CompressionLevel::fromRawValue(words[i]), level);
    }
    EXPECT_LT(CompressionLevel(CompressionLevel::light), CompressionLevel(CompressionLevel::optimal));
    EXPECT_LT(CompressionLevel(CompressionLevel::optimal), CompressionLevel(CompressionLevel::hard));
}

TEST(CompressionLevel, ReadingWords) {
    using L = CompressionLevel;
    struct Case {
        std::string_view word;
        std::optional<L> raw;     // fromRawValue
        std::optional<L> stored;  // fromStoredValue
    };
    const Case cases[] = {
        {"light", L::light, L::light},
        {"optimal", L::optimal, L::optimal},
        {"hard", L::hard, L::hard},
        {"medium", std::nullopt, L::optimal},
        {"lossless", std::nullopt, L::light},
        {"", std::nullopt, std::nullopt},
        {"Medium", std::nullopt, std::nullopt},
        {"LOSSLESS", std::nullopt, std::nullopt},
        {"Hard", std::nullopt, std::nullopt},
        {"OPTIMAL", std::nullopt, std::nullopt},
        {"hard ", std::nullopt, std::nullopt},
        {"maximum", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L::fromRawValue(c.word), c.raw) << '"' << c.word << '"';
        EXPECT_EQ(L::fromStoredValue(c.word), c.stored) << '"' << c.word << '"';
    }
}

TEST(CompressionEffort, RawValues) {
    ASSERT_EQ(CompressionEffort::allCases.size(), 2u);
    EXPECT_EQ(CompressionEffort::allCases[0], CompressionEffort::standard);
    EXPECT_EQ(CompressionEffort::allCases[1], CompressionEffort::maximum);
    EXPECT_EQ(CompressionEffort(CompressionEffort::standard).rawValue(), "standard");
    EXPECT_EQ(CompressionEffort(CompressionEffort::maximum).rawValue(), "maximum");
    EXPECT_EQ(CompressionEffort::fromRawValue("maximum"), CompressionEffort::maximum);
    EXPECT_EQ(CompressionEffort::fromRawValue("standard"), CompressionEffort::standard);
    EXPECT_EQ(CompressionEffort::fromRawValue("Maximum"), std::nullopt);
    EXPECT_EQ(CompressionEffort::fromRawValue(""), std::nullopt);
    EXPECT_EQ(CompressionEffort(), CompressionEffort::standard);
}

TEST(MetadataPolicy, PresetsOfEachLevel) {
    struct Case {
        CompressionLevel level;
        MetadataPolicy expected;
    };
    const Case cases[] = {
        {CompressionLevel::light, {true, true, true, true, true}},
        {CompressionLevel::optimal, {true, true, true, false, false}},
        {CompressionLevel::hard, {true, true, false, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MetadataPolicy::forLevel(c.level), c.expected) << c.level.rawValue();
    }
    // Optimal and hard differ only in the capture information.
    MetadataPolicy optimal = MetadataPolicy::forLevel(CompressionLevel::optimal);
    const MetadataPolicy hard = MetadataPolicy::forLevel(CompressionLevel::hard);
    EXPECT_NE(optimal, hard);
    optimal.keepCaptureInfo = false;
    EXPECT_EQ(optimal, hard);
}

TEST(MetadataPolicy, EqualityLooksAtEveryFlag) {
    const MetadataPolicy all;
    for (bool MetadataPolicy::*flag :
         {&MetadataPolicy::keepColorProfile, &MetadataPolicy::keepOrientation,
          &MetadataPolicy::keepCaptureInfo, &MetadataPolicy::keepLocation, &MetadataPolicy::keepAncillary}) {
        MetadataPolicy changed = all;
        changed.*flag = false;
        EXPECT_NE(changed, all);
    }
}

}  // namespace
}  // namespace zorvane
