#include "engine/documents/svg_validation.h"

#include <stdexcept>

namespace zorvane {

// The XML and drawing layers are not here yet: no SVG original passes its pre-check, so every one
// is kept.
std::vector<std::string> SVGInspector::readStructure(std::span<const std::uint8_t>) {
    throw std::runtime_error("The SVG checks are not available yet");
}

void SVGInspector::compare(const std::filesystem::path&, const std::filesystem::path&) {
    throw std::runtime_error("The SVG checks are not available yet");
}

}  // namespace zorvane
