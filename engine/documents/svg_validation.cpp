#include "engine/documents/svg_validation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/fs/bounded_read.h"
#include "platform/runtime/task_context.h"
#include "platform/svg/svg_document.h"

namespace zorvane {
namespace {

std::vector<std::uint8_t> readWhole(const std::filesystem::path& url) {
    return platform::fs::readFileUpTo(url, std::numeric_limits<std::size_t>::max());
}

// A side in pixels: rounded half away from zero, at least 1.
int pixels(double points) {
    return std::max(1, static_cast<int>(std::round(points)));
}

}  // namespace

void SVGInspector::compare(const std::filesystem::path& original, const std::filesystem::path& candidate) {
    const auto originalLog = readStructure(readWhole(original));
    const auto candidateLog = readStructure(readWhole(candidate));
    if (originalLog != candidateLog) throw Failure::changed();
    platform::checkCancellation();
    // No tolerance: the cleaner changes nothing that draws.
    if (render(original) != render(candidate)) throw Failure::changed();
}

std::optional<SVGInspector::Rendering> SVGInspector::render(const std::filesystem::path& url) {
    std::optional<platform::svg::SVGDocument> document;
    try {
        document = platform::svg::SVGDocument::load(readWhole(url));
    } catch (const std::exception&) {
        // A file that cannot be read draws nothing, like one that cannot be loaded.
    }
    if (!document) return std::nullopt;
    const auto size = document->intrinsicSize();
    if (!size || !std::isfinite(size->width) || !std::isfinite(size->height) || !(size->width > 0) ||
        !(size->height > 0)) {
        return std::nullopt;
    }
    const double scale = std::min(renderedSide / std::max(size->width, size->height), maximumScale);
    Rendering rendering;
    rendering.width = pixels(size->width * scale);
    rendering.height = pixels(size->height * scale);
    auto rgba = document->draw(rendering.width, rendering.height);
    if (!rgba) return std::nullopt;
    rendering.rgba = std::move(*rgba);
    return rendering;
}

}  // namespace zorvane
