#include "engine/documents/formats/office_format.h"

#include "engine/common/raw_values.h"

namespace zorvane {
namespace {

constexpr RawValueTable<OfficeFormat::Value, 6> kRawValues{{
    {OfficeFormat::docx, "docx"},
    {OfficeFormat::pptx, "pptx"},
    {OfficeFormat::xlsx, "xlsx"},
    {OfficeFormat::pages, "pages"},
    {OfficeFormat::keynote, "key"},
    {OfficeFormat::numbers, "numbers"},
}};

}  // namespace

std::string_view OfficeFormat::rawValue() const {
    return rawValueOf(kRawValues, value);
}

std::optional<OfficeFormat> OfficeFormat::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kRawValues, raw)) return OfficeFormat(*v);
    return std::nullopt;
}

const std::set<std::string>& OfficeFormat::packageExtensions() {
    static const std::set<std::string> extensions{"pages", "key", "numbers"};
    return extensions;
}

std::optional<OfficeFormat> OfficeFormat::detect(const std::filesystem::path&) {
    // Office and iWork detection needs the ZIP reader and the package checks of the document
    // work; until they exist nothing is recognised as an Office document.
    return std::nullopt;
}

}  // namespace zorvane
