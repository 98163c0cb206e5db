#include "engine/documents/pdf_validation.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace zorvane {

PDFInspector::Failure::Failure(Case kind, std::int64_t pageIndex) : kind_(kind), pageIndex_(pageIndex) {
    static constexpr std::array<std::string_view, 6> names{"notPDF", "encrypted",       "empty",
                                                           "signed", "pageUnavailable", "cannotRender"};
    description_ = std::string(names[static_cast<std::size_t>(kind)]);
    if (kind == Case::pageUnavailable || kind == Case::cannotRender) {
        description_ += ": page " + std::to_string(pageIndex);
    }
}

// The PDF readers are not here yet: no PDF is described, so every PDF original is kept.
PDFDescriptor PDFInspector::describe(const std::filesystem::path&) {
    throw std::runtime_error("The PDF checks are not available yet");
}

std::optional<std::string> PDFInspector::compare(const PDFDescriptor&, CompressionLevel,
                                                 const PDFDescriptor&) {
    return std::string("The PDF checks are not available yet");
}

}  // namespace zorvane
