#include "engine/files/generation_marker.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(GenerationMarkerKind, RawValuesAreExactAndTheNameSetHoldsAllNine) {
    EXPECT_EQ(GenerationMarker::Kind::fromRawValue("com.brimvaler.pngOptimization"),
              GenerationMarker::Kind(GenerationMarker::Kind::png));
    EXPECT_FALSE(GenerationMarker::Kind::fromRawValue("com.brimvaler.PngOptimization"));
    EXPECT_FALSE(GenerationMarker::Kind::fromRawValue("com.apple.provenance"));
    for (auto kind : GenerationMarker::Kind::allCases) {
        auto raw = GenerationMarker::Kind(kind).rawValue();
        EXPECT_EQ(GenerationMarker::Kind::fromRawValue(raw), GenerationMarker::Kind(kind)) << raw;
    }
    const auto& names = GenerationMarker::attributeNames();
    EXPECT_EQ(names.size(), 9u);
    EXPECT_TRUE(names.count("com.brimvaler.officeResources"));
}

}  // namespace
}  // namespace zorvane
