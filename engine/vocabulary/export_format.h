#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvane {

// The conversion targets.
struct ExportFormat {
    enum Value : std::uint8_t { jpeg, png, heic, webp, apng, mp4, m4a, extractAudio };
    static constexpr std::array<Value, 8> allCases{jpeg, png, heic, webp, apng, mp4, m4a, extractAudio};

    constexpr ExportFormat(Value v = jpeg) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    std::string_view rawValue() const;
    static std::optional<ExportFormat> fromRawValue(std::string_view raw);
    // The extension of the copy: "jpg", "png", "heic", "webp", "png", "mp4", "m4a", "m4a".
    std::string_view fileExtension() const;
    // The short name shown to the user: "JPEG", "PNG", "HEIC", "WebP", "APNG", "MP4", "M4A", "M4A".
    std::string_view label() const;

    // The targets offered for a file, in a fixed order; never fails.
    static std::vector<ExportFormat> choices(const std::filesystem::path& url);
    // The targets offered for a cloud placeholder, by its lower-cased extension.
    static std::vector<ExportFormat> choicesByExtension(std::string_view lowercasedExtension);

    Value value;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::ExportFormat> {
    std::size_t operator()(zorvane::ExportFormat f) const noexcept { return f.value; }
};
