#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane {

// How far the program may go in making a file smaller. The order of the cases is the level's
// order: light < optimal < hard.
struct CompressionLevel {
    enum Value : std::uint8_t { light, optimal, hard };
    static constexpr std::array<Value, 3> allCases{light, optimal, hard};

    constexpr CompressionLevel(Value v = optimal) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    // "light", "optimal", "hard"; the stored word and the word of a generation marker.
    std::string_view rawValue() const;
    // Exact and case-sensitive.
    static std::optional<CompressionLevel> fromRawValue(std::string_view raw);
    // The lenient reading of a stored word: "medium" is optimal, "lossless" is light.
    static std::optional<CompressionLevel> fromStoredValue(std::string_view word);

    Value value;
};

// How hard the encoders may search.
struct CompressionEffort {
    enum Value : std::uint8_t { standard, maximum };
    static constexpr std::array<Value, 2> allCases{standard, maximum};

    constexpr CompressionEffort(Value v = standard) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    std::string_view rawValue() const;
    static std::optional<CompressionEffort> fromRawValue(std::string_view raw);

    Value value;
};

// Which groups of image metadata survive a re-encode.
struct MetadataPolicy {
    bool keepColorProfile = true;
    bool keepOrientation = true;
    bool keepCaptureInfo = true;
    bool keepLocation = true;
    bool keepAncillary = true;

    // The preset of a level: light keeps everything, optimal drops location and ancillary data,
    // hard also drops capture information.
    static MetadataPolicy forLevel(CompressionLevel level);

    bool operator==(const MetadataPolicy&) const = default;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::CompressionLevel> {
    std::size_t operator()(zorvane::CompressionLevel l) const noexcept { return l.value; }
};
template <>
struct std::hash<zorvane::CompressionEffort> {
    std::size_t operator()(zorvane::CompressionEffort e) const noexcept { return e.value; }
};
