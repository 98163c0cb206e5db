#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zorvane {

struct OfficeFormat {
    enum Value : std::uint8_t { docx, pptx, xlsx, pages, keynote, numbers };
    static constexpr std::array<Value, 6> allCases{docx, pptx, xlsx, pages, keynote, numbers};

    constexpr OfficeFormat(Value v = docx) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    // "docx", "pptx", "xlsx", "pages", "key", "numbers".
    std::string_view rawValue() const;
    static std::optional<OfficeFormat> fromRawValue(std::string_view raw);

    // The lower-case extensions of the iWork packages: "pages", "key", "numbers".
    static const std::set<std::string>& packageExtensions();

    // The Office or iWork format of a ZIP file or folder package, or none. Throws when the item
    // cannot be opened as such a container.
    static std::optional<OfficeFormat> detect(const std::filesystem::path& url);

    Value value;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::OfficeFormat> {
    std::size_t operator()(zorvane::OfficeFormat f) const noexcept { return f.value; }
};
