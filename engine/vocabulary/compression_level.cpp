#include "engine/vocabulary/compression_level.h"

#include "engine/common/raw_values.h"

namespace zorvane {
namespace {

constexpr RawValueTable<CompressionLevel::Value, 3> kLevels{{
    {CompressionLevel::light, "light"},
    {CompressionLevel::optimal, "optimal"},
    {CompressionLevel::hard, "hard"},
}};

constexpr RawValueTable<CompressionEffort::Value, 2> kEfforts{{
    {CompressionEffort::standard, "standard"},
    {CompressionEffort::maximum, "maximum"},
}};

}  // namespace

std::string_view CompressionLevel::rawValue() const {
    return rawValueOf(kLevels, value);
}

std::optional<CompressionLevel> CompressionLevel::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kLevels, raw)) return CompressionLevel(*v);
    return std::nullopt;
}

std::optional<CompressionLevel> CompressionLevel::fromStoredValue(std::string_view word) {
    if (word == "medium") return CompressionLevel(optimal);
    if (word == "lossless") return CompressionLevel(light);
    return fromRawValue(word);
}

std::string_view CompressionEffort::rawValue() const {
    return rawValueOf(kEfforts, value);
}

std::optional<CompressionEffort> CompressionEffort::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kEfforts, raw)) return CompressionEffort(*v);
    return std::nullopt;
}

MetadataPolicy MetadataPolicy::forLevel(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::light:
            return {true, true, true, true, true};
        case CompressionLevel::optimal:
            return {true, true, true, false, false};
        case CompressionLevel::hard:
            return {true, true, false, false, false};
    }
    return {};
}

}  // namespace zorvane
