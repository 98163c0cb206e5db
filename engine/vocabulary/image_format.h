#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace zorvane {

// The six image formats that have a codec.
struct ImageFormat {
    enum Value : std::uint8_t { jpeg, png, heic, webp, gif, tiff };
    static constexpr std::array<Value, 6> allCases{jpeg, png, heic, webp, gif, tiff};
    // How many leading bytes image detection looks at.
    static constexpr std::size_t headerLength = 16;

    constexpr ImageFormat(Value v = jpeg) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    std::string_view rawValue() const;
    static std::optional<ImageFormat> fromRawValue(std::string_view raw);

    // Detection from the first 16 bytes; never fails.
    static std::optional<ImageFormat> detect(std::span<const std::uint8_t> bytes);
    // Reads at most 16 bytes of a regular file. Throws when it cannot be opened or read; an item
    // that is no regular file gives none.
    static std::optional<ImageFormat> detectFile(const std::filesystem::path& url);

    Value value;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::ImageFormat> {
    std::size_t operator()(zorvane::ImageFormat f) const noexcept { return f.value; }
};
