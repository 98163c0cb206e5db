#include "engine/documents/pdf_validation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/pdf/pdf_document.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

namespace pdf = platform::pdf;

// Bounds on what an outline may cost; a larger one is refused rather than compared in part.
constexpr int kMaxOutlineDepth = 64;
constexpr std::size_t kMaxOutlineEntries = 100'000;
// The page index of a destination whose page is not in the document.
constexpr std::int64_t kPageNotFound = std::numeric_limits<std::int64_t>::max();

// The shortest round-trip form, always recognisable as a real number: 72 is "72.0".
std::string decimal(double value) {
    std::array<char, 64> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    std::string text(buffer.data(), end);
    if (text.find_first_of(".e") == std::string::npos && text.find("inf") == std::string::npos &&
        text.find("nan") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string destinationText(const pdf::Destination& destination) {
    const auto index =
        destination.pageIndex ? static_cast<std::int64_t>(*destination.pageIndex) : kPageNotFound;
    return std::to_string(index) + ":" + decimal(destination.x) + ":" + decimal(destination.y);
}

std::optional<std::string> actionText(const std::optional<pdf::Action>& action) {
    if (!action) return std::nullopt;
    switch (action->kind) {
        case pdf::Action::Kind::url:
            return "url:" + action->url.value_or("");
        case pdf::Action::Kind::goTo:
            return "goto:" + (action->destination ? destinationText(*action->destination) : std::string());
        case pdf::Action::Kind::other:
            break;
    }
    return action->name;
}

PDFDescriptor::PDFBox boxOf(const pdf::Rect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

PDFDescriptor::Annotation annotationOf(const pdf::Annotation& annotation) {
    PDFDescriptor::Annotation result;
    result.type = annotation.subtype;
    result.bounds = boxOf(annotation.rect);
    result.contents = annotation.contents;
    result.fieldName = annotation.fieldName;
    result.fieldValue = annotation.fieldValue;
    result.widgetType = annotation.widget ? annotation.fieldType : std::string();
    result.action = actionText(annotation.action);
    result.shouldDisplay = !annotation.hidden && !annotation.noView;
    result.shouldPrint = annotation.print;
    return result;
}

std::vector<PDFDescriptor::OutlineEntry> outlineOf(const std::vector<pdf::OutlineItem>& items) {
    std::vector<PDFDescriptor::OutlineEntry> entries;
    entries.reserve(items.size());
    for (const auto& item : items) {
        PDFDescriptor::OutlineEntry entry;
        entry.label = item.title;
        if (item.destination) entry.destination = destinationText(*item.destination);
        entry.action = actionText(item.action);
        entry.children = outlineOf(item.children);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The page's crop box drawn into a white 24 x 24 square, fitted against its lower-left corner.
std::vector<std::uint8_t> previewOf(const pdf::Document& document, std::size_t index, const pdf::Rect& crop) {
    if (!(crop.width > 0) || !(crop.height > 0)) {
        throw PDFInspector::Failure::cannotRender(static_cast<std::int64_t>(index));
    }
    constexpr double side = PDFDescriptor::previewSide;
    std::vector<std::uint8_t> preview(PDFDescriptor::previewBytes, 255);
    const double scale = std::min(side / crop.width, side / crop.height);
    const pdf::Bitmap bitmap{PDFDescriptor::previewSide, PDFDescriptor::previewSide, preview};
    if (!document.drawCropBox(index, scale, bitmap)) {
        throw PDFInspector::Failure::cannotRender(static_cast<std::int64_t>(index));
    }
    return preview;
}

PDFDescriptor::Page pageOf(const pdf::Document& document, std::size_t index) {
    const auto structure = document.pageStructure(index);
    PDFDescriptor::Page page;
    page.annotations.reserve(structure.annotations.size());
    for (const auto& annotation : structure.annotations) page.annotations.push_back(annotationOf(annotation));
    // A signature would break; an empty signature field waits for one and breaks nothing.
    if (std::any_of(structure.annotations.begin(), structure.annotations.end(), [](const auto& annotation) {
            return annotation.widget && annotation.fieldType == "Sig" && annotation.holdsSignature;
        })) {
        throw PDFInspector::Failure::signedDocument();
    }
    std::transform(structure.boxes.begin(), structure.boxes.end(), std::back_inserter(page.boxes), boxOf);
    page.rotation = structure.rotation;
    page.label = document.label(index);
    page.text = document.text(index);
    page.preview = previewOf(document, index, structure.boxes[1]);
    return page;
}

}  // namespace

PDFInspector::Failure::Failure(Case kind, std::int64_t pageIndex) : kind_(kind), pageIndex_(pageIndex) {
    static constexpr std::array<std::string_view, 6> names{"pageUnavailable", "cannotRender", "notPDF",
                                                           "encrypted",       "signed",       "empty"};
    description_ = std::string(names[static_cast<std::size_t>(kind)]);
    if (kind == Case::pageUnavailable || kind == Case::cannotRender) {
        description_ += ": page " + std::to_string(pageIndex);
    }
}

PDFDescriptor PDFInspector::describe(const std::filesystem::path& url) {
    return describe(url, {});
}

namespace {

template <class Source>
PDFDescriptor describeSource(const Source& source, const PDFInspector::PageProgress& beforePage) {
    using Failure = PDFInspector::Failure;
    try {
        const auto document = pdf::Document::open(source);
        const std::size_t count = document.pageCount();
        if (count == 0) throw Failure::empty();
        PDFDescriptor descriptor;
        descriptor.pages.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            platform::checkCancellation();
            if (beforePage) beforePage(index, count);
            if (!document.pageAvailable(index))
                throw Failure::pageUnavailable(static_cast<std::int64_t>(index));
            descriptor.pages.push_back(pageOf(document, index));
        }
        descriptor.outline = outlineOf(document.outline(kMaxOutlineDepth, kMaxOutlineEntries));
        return descriptor;
    } catch (const pdf::Error& error) {
        if (error.kind() == pdf::Error::Kind::encrypted) throw Failure::encrypted();
        throw Failure::notPDF();
    }
}

}  // namespace

PDFDescriptor PDFInspector::describe(const std::filesystem::path& url, const PageProgress& beforePage) {
    return describeSource(url, beforePage);
}

PDFDescriptor PDFInspector::describe(int descriptor, const PageProgress& beforePage) {
    return describeSource(descriptor, beforePage);
}

}  // namespace zorvane
