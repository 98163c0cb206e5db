#include "engine/documents/formats/office_container.h"

#include <stdexcept>

namespace zorvane {

// The ZIP and package readers of the document work are not here yet: until then no document
// opens, so nothing that depends on a container's members can pass by mistake.
OfficeContainer OfficeContainer::open(const std::filesystem::path& url) {
    throw std::runtime_error("Office and iWork containers cannot be read yet: " + url.string());
}

std::vector<std::uint8_t> OfficeContainer::read(const std::string& name) const {
    throw std::runtime_error("Office and iWork containers cannot be read yet: " + name);
}

}  // namespace zorvane
