#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvane {

struct VideoFormat {
    enum Value : std::uint8_t { mp4, mov, m4v, webm };
    static constexpr std::array<Value, 4> allCases{mp4, mov, m4v, webm};

    constexpr VideoFormat(Value v = mp4) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    std::string_view rawValue() const;
    static std::optional<VideoFormat> fromRawValue(std::string_view raw);

    // ISO "ftyp" major brand (four characters, compared exactly) to container kind.
    static const std::map<std::string, VideoFormat, std::less<>>& brandTable();
    static std::optional<VideoFormat> forBrand(std::string_view brand);

    // The container kind from a file's first bytes (at most 1024 are looked at): an EBML header
    // with the document type "webm", else an ISO "ftyp" box whose major brand is in the table.
    static std::optional<VideoFormat> detect(std::span<const std::uint8_t> bytes);

    Value value;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::VideoFormat> {
    std::size_t operator()(zorvane::VideoFormat f) const noexcept { return f.value; }
};
