// Whether a rewritten PDF still shows the same document as its original.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "engine/documents/pdf_validation.h"

namespace zorvane {

namespace {

constexpr double kBoxTolerance = 0.01;

// A difference that is not a number counts as too large. The slack of a few units in the last place
// keeps a move written as 0.01 accepted at any coordinate, whatever the subtraction rounds to.
bool near(double a, double b) {
    const double slack = 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= kBoxTolerance + slack;
}

bool near(const PDFDescriptor::PDFBox& a, const PDFDescriptor::PDFBox& b) {
    return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

bool sameBoxes(const std::vector<PDFDescriptor::PDFBox>& a, const std::vector<PDFDescriptor::PDFBox>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!near(a[i], b[i])) return false;
    }
    return true;
}

bool sameAnnotation(const PDFDescriptor::Annotation& a, const PDFDescriptor::Annotation& b) {
    return a.type == b.type && a.contents == b.contents && a.fieldName == b.fieldName &&
           a.fieldValue == b.fieldValue && a.widgetType == b.widgetType && a.action == b.action &&
           a.shouldDisplay == b.shouldDisplay && a.shouldPrint == b.shouldPrint && near(a.bounds, b.bounds);
}

bool sameAnnotations(const std::vector<PDFDescriptor::Annotation>& a,
                     const std::vector<PDFDescriptor::Annotation>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameAnnotation(a[i], b[i])) return false;
    }
    return true;
}

// The mean absolute difference of the bytes, from 0 (identical) to 1.
double previewDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return 1;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<std::uint64_t>(std::abs(a[i] - b[i]));
    return static_cast<double>(sum) / static_cast<double>(a.size()) / 255.0;
}

// The first difference of one page, or none.
std::optional<std::string> pageDifference(const PDFDescriptor::Page& candidate,
                                          const PDFDescriptor::Page& original, double threshold) {
    if (!sameBoxes(candidate.boxes, original.boxes)) return " boxes changed";
    if (candidate.rotation != original.rotation) return " rotation changed";
    if (candidate.label != original.label) return " label changed";
    if (candidate.text != original.text) return " text changed";
    if (!sameAnnotations(candidate.annotations, original.annotations)) {
        return " annotations or form fields changed";
    }
    if (previewDifference(candidate.preview, original.preview) > threshold) {
        return " rendering changed beyond the selected level";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PDFInspector::compare(const PDFDescriptor& candidate, CompressionLevel level,
                                                 const PDFDescriptor& original) {
    if (candidate.pages.size() != original.pages.size()) {
        return "page count changed from " + std::to_string(original.pages.size()) + " to " +
               std::to_string(candidate.pages.size());
    }
    if (candidate.outline != original.outline) return "document outline changed";
    const double threshold = renderThreshold(level);
    for (std::size_t n = 0; n < original.pages.size(); ++n) {
        if (auto difference = pageDifference(candidate.pages[n], original.pages[n], threshold)) {
            return "page " + std::to_string(n + 1) + *difference;
        }
    }
    return std::nullopt;
}

}  // namespace zorvane
