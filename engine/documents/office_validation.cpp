#include "engine/documents/office_validation.h"

#include <stdexcept>

#include "engine/vocabulary/compression_error.h"

namespace zorvane {

// Inspection needs the document readers that are not here yet; failing closed keeps every
// document out of the paths that rely on a fingerprint.
OfficeDescriptor OfficeInspector::inspect(const std::filesystem::path& url, OfficeFormat) {
    throw std::runtime_error("Office and iWork documents cannot be inspected yet: " + url.string());
}

void OfficeInspector::verifyUnchanged(const std::filesystem::path& url, OfficeFormat format,
                                      const std::optional<std::string>& fingerprint) {
    if (fingerprint && inspect(url, format).fingerprint == *fingerprint) return;
    throw CompressionError::resultDocumentChanged(url, "The source changed while it was being compressed");
}

// No candidate passes a comparison that does not exist yet.
void OfficeInspector::validate(const OfficeDescriptor&, const std::filesystem::path&, CompressionLevel) {
    throw std::runtime_error("The Office checks are not available yet");
}

}  // namespace zorvane
