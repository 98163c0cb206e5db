#include "engine/documents/office_inspector.h"

#include <stdexcept>

namespace zorvane {

// Inspection needs the document readers that are not here yet; failing closed keeps every
// document out of the paths that rely on a fingerprint.
OfficeDescriptor OfficeInspector::inspect(const std::filesystem::path& url, OfficeFormat) {
    throw std::runtime_error("Office and iWork documents cannot be inspected yet: " + url.string());
}

}  // namespace zorvane
