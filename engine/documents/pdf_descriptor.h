#pragma once

// What a PDF holds, page by page, as the checks of a compressed PDF compare it with its original.
// Equality is exact, field by field (a NaN equals nothing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane {

struct PDFDescriptor {
    // A rectangle in PDF points, x and y its lower-left corner.
    struct PDFBox {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        bool operator==(const PDFBox&) const = default;
    };

    struct Annotation {
        std::optional<std::string> type;  // the subtype
        PDFBox bounds;
        std::optional<std::string> contents;
        std::optional<std::string> fieldName;   // the widget's fully qualified field name
        std::optional<std::string> fieldValue;  // the widget's value as text
        std::string widgetType;                 // the field type; "" when not a widget
        std::optional<std::string> action;      // the action text
        bool shouldDisplay = true;
        bool shouldPrint = false;
        bool operator==(const Annotation&) const = default;
    };

    static constexpr int previewSide = 24;
    static constexpr std::size_t previewBytes = previewSide * previewSide * 4;

    struct Page {
        std::vector<PDFBox> boxes;  // media, crop, bleed, trim, art
        int rotation = 0;           // degrees
        std::optional<std::string> label;
        std::optional<std::string> text;
        std::vector<Annotation> annotations;
        // 24 x 24 premultiplied RGBA, rows top first, the page fitted against the lower-left corner
        // of a white square.
        std::vector<std::uint8_t> preview;
        bool operator==(const Page&) const = default;
    };

    struct OutlineEntry {
        std::optional<std::string> label;
        std::optional<std::string> destination;  // the destination text
        std::optional<std::string> action;       // the action text
        std::vector<OutlineEntry> children;
        bool operator==(const OutlineEntry&) const = default;
    };

    std::vector<Page> pages;
    std::vector<OutlineEntry> outline;  // top level, in order
    bool operator==(const PDFDescriptor&) const = default;
};

}  // namespace zorvane
