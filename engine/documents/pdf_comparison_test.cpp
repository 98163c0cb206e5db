#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/documents/pdf_validation.h"

namespace zorvane {
namespace {

using Page = PDFDescriptor::Page;

// Twelve letter pages, each with a text field and a flat grey preview.
PDFDescriptor twelvePages() {
    PDFDescriptor descriptor;
    for (int n = 1; n <= 12; ++n) {
        Page page;
        page.boxes.assign(5, {0, 0, 612, 792});
        page.label = std::to_string(n);
        page.text = "Page " + std::to_string(n);
        PDFDescriptor::Annotation field;
        field.type = "Widget";
        field.bounds = {100, 100, 200, 20};
        field.fieldName = "name";
        field.fieldValue = "value";
        field.widgetType = "Tx";
        page.annotations.push_back(field);
        page.preview.assign(PDFDescriptor::previewBytes, 200);
        descriptor.pages.push_back(page);
    }
    descriptor.outline.push_back({"Start", "0:0.0:0.0", "goto:0:0.0:0.0", {}});
    return descriptor;
}

// A preview whose mean difference from the flat grey one is exactly 0.10.
std::vector<std::uint8_t> tenPercentOff() {
    std::vector<std::uint8_t> preview(PDFDescriptor::previewBytes);
    for (std::size_t i = 0; i < preview.size(); ++i)
        preview[i] = static_cast<std::uint8_t>(200 - (i % 2 ? 25 : 26));
    return preview;
}

struct ComparisonCase {
    const char* name;
    std::function<void(PDFDescriptor& candidate)> change;
    CompressionLevel level;
    std::optional<std::string> expected;
};

constexpr auto light = CompressionLevel::light;
constexpr auto optimal = CompressionLevel::optimal;
constexpr auto hard = CompressionLevel::hard;

TEST(PDFComparison, ReportsTheFirstDifferenceOnly) {
    const std::optional<std::string> accepted;
    const std::vector<ComparisonCase> cases{
        {"identical", [](PDFDescriptor&) {}, light, accepted},
        {"a page less", [](PDFDescriptor& c) { c.pages.pop_back(); }, hard,
         "page count changed from 12 to 11"},
        {"a page count hides every other difference",
         [](PDFDescriptor& c) {
             c.pages.pop_back();
             c.outline.clear();
             c.pages[0].text = "changed";
         },
         hard, "page count changed from 12 to 11"},
        {"an outline entry renamed", [](PDFDescriptor& c) { c.outline[0].label = "Begin"; }, hard,
         "document outline changed"},
        {"a crop box moved by 0.01", [](PDFDescriptor& c) { c.pages[0].boxes[1].x = 0.01; }, light, accepted},
        // 100.01 - 100 comes out a little above 0.01 in binary.
        {"an annotation moved by 0.01 at 100",
         [](PDFDescriptor& c) { c.pages[0].annotations[0].bounds.x = 100.01; }, light, accepted},
        {"a crop box moved by 0.011", [](PDFDescriptor& c) { c.pages[0].boxes[1].x = 0.011; }, hard,
         "page 1 boxes changed"},
        {"a box that is not a number",
         [](PDFDescriptor& c) { c.pages[0].boxes[4].height = std::numeric_limits<double>::quiet_NaN(); },
         hard, "page 1 boxes changed"},
        {"a box less", [](PDFDescriptor& c) { c.pages[0].boxes.pop_back(); }, hard, "page 1 boxes changed"},
        {"a page turned", [](PDFDescriptor& c) { c.pages[1].rotation = 90; }, hard,
         "page 2 rotation changed"},
        {"a label gone", [](PDFDescriptor& c) { c.pages[2].label.reset(); }, hard, "page 3 label changed"},
        {"the fourth page lost a character", [](PDFDescriptor& c) { c.pages[3].text = "Page "; }, hard,
         "page 4 text changed"},
        {"an annotation moved by 0.005",
         [](PDFDescriptor& c) { c.pages[4].annotations[0].bounds.y += 0.005; }, light, accepted},
        {"a field value changed", [](PDFDescriptor& c) { c.pages[4].annotations[0].fieldValue = "other"; },
         hard, "page 5 annotations or form fields changed"},
        {"an annotation flag changed", [](PDFDescriptor& c) { c.pages[4].annotations[0].shouldPrint = true; },
         hard, "page 5 annotations or form fields changed"},
        {"an annotation less", [](PDFDescriptor& c) { c.pages[4].annotations.clear(); }, hard,
         "page 5 annotations or form fields changed"},
        {"a preview 0.10 off at hard", [](PDFDescriptor& c) { c.pages[5].preview = tenPercentOff(); }, hard,
         accepted},
        {"a preview 0.10 off at optimal", [](PDFDescriptor& c) { c.pages[5].preview = tenPercentOff(); },
         optimal, accepted},
        {"a preview 0.10 off at light", [](PDFDescriptor& c) { c.pages[5].preview = tenPercentOff(); }, light,
         "page 6 rendering changed beyond the selected level"},
        {"an empty preview", [](PDFDescriptor& c) { c.pages[5].preview.clear(); }, hard,
         "page 6 rendering changed beyond the selected level"},
        {"differences on two pages",
         [](PDFDescriptor& c) {
             c.pages[8].rotation = 180;
             c.pages[6].text.reset();
         },
         hard, "page 7 text changed"},
        {"two differences on one page",
         [](PDFDescriptor& c) {
             c.pages[7].text = "changed";
             c.pages[7].boxes[0].width = 600;
         },
         hard, "page 8 boxes changed"},
    };
    const auto original = twelvePages();
    for (const auto& c : cases) {
        auto candidate = original;
        c.change(candidate);
        EXPECT_EQ(PDFInspector::compare(candidate, c.level, original), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zorvane
