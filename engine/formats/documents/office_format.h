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

    // Pages, Keynote and Numbers; the others are Office Open XML.
    constexpr bool isIWork() const noexcept { return value == pages || value == keynote || value == numbers; }

    // The format of a document judged from its content: for Office Open XML the content type of
    // the main part that the root relationships name, for iWork the metadata members, the type of
    // the document archive's first message and the name's extension. None for anything else. Reads
    // only. Throws what opening the container (OfficeContainer::open), reading a member or parsing
    // an XML part (OfficeXML::parse) or the document archive throws.
    static std::optional<OfficeFormat> detect(const std::filesystem::path& url);

    Value value;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::OfficeFormat> {
    std::size_t operator()(zorvane::OfficeFormat f) const noexcept { return f.value; }
};
