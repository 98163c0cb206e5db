/*
 * Names the six Office and iWork formats and detects which one a document is. detect opens the
 * document through OfficeContainer. When both Open XML root members exist, it follows the root
 * relationship to the single main part and matches that part's Override content type. Otherwise
 * detectIWork checks the package extension, the two metadata members, and the first message type
 * of the document archive, read directly or from an embedded Index.zip. A mismatch gives nullopt,
 * while failures to read or parse are thrown.
 */
#include "engine/formats/documents/office_format.h"

#include <algorithm>

#include "engine/common/path_extension.h"
#include "engine/common/raw_values.h"
#include "engine/formats/documents/document_zip.h"
#include "engine/formats/documents/iwork_data_references.h"
#include "engine/formats/documents/office_container.h"
#include "engine/formats/documents/office_xml.h"

namespace zorvane {
namespace {

// Keynote's raw value is its extension "key", matching packageExtensions, so the other raw values
// also equal their extensions.
constexpr RawValueTable<OfficeFormat::Value, 6> kRawValues{{
    {OfficeFormat::docx, "docx"},
    {OfficeFormat::pptx, "pptx"},
    {OfficeFormat::xlsx, "xlsx"},
    {OfficeFormat::pages, "pages"},
    {OfficeFormat::keynote, "key"},
    {OfficeFormat::numbers, "numbers"},
}};

constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kRootRelationships = "_rels/.rels";

// The content types of the three main parts; macro-enabled documents and templates have others.
constexpr std::array<std::pair<std::string_view, OfficeFormat::Value>, 3> kMainPartTypes{{
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", OfficeFormat::docx},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
     OfficeFormat::pptx},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", OfficeFormat::xlsx},
}};

// The first message types of the document archives.
constexpr std::uint64_t kPagesDocumentType = 10000;
// Keynote and Numbers share this type, so only the extension tells them apart.
constexpr std::uint64_t kKeynoteAndNumbersDocumentType = 1;

// The pointer refers into element and is valid only while element lives; it is null when the
// attribute is absent.
const std::string* attribute(const OfficeXML::Element& element, const std::string& name) {
    const auto found = element.attributes.find(name);
    return found == element.attributes.end() ? nullptr : &found->second;
}

std::optional<OfficeFormat> detectOpenXML(const OfficeContainer& container) {
    // read throws for an unlisted name; detect calls this function only after finding both
    // members.
    const auto types = OfficeXML::parse(container.read(std::string(kContentTypes)));
    const auto relationships = OfficeXML::parse(container.read(std::string(kRootRelationships)));

    const OfficeXML::Element* main = nullptr;
    // Only Relationship elements whose Type ends in "/officeDocument" count toward the main part.
    for (const auto& element : relationships) {
        if (element.element != "Relationship") continue;
        const std::string* type = attribute(element, "Type");
        if (!type || !type->ends_with("/officeDocument")) continue;
        // Exactly one relationship may name the main part.
        if (main) return std::nullopt;
        main = &element;
    }
    if (!main) return std::nullopt;
    // An external target is not a member of the document, so it is refused.
    if (const std::string* mode = attribute(*main, "TargetMode"); mode && *mode == "External")
        return std::nullopt;
    const std::string* target = attribute(*main, "Target");
    if (!target) return std::nullopt;
    // The part name as it is: never resolved against a base, percent-decoded or case-folded.
    std::string_view part = *target;
    // Only one leading "/" is dropped, so "/word/document.xml" and "word/document.xml" both look
    // up the member "word/document.xml".
    if (part.starts_with('/')) part.remove_prefix(1);
    if (!DocumentZIP::isSafeEntryName(part) || !container.contains(part)) return std::nullopt;

    // Override PartName values are absolute, so the "/" is put back for the comparison.
    const std::string partName = "/" + std::string(part);
    // The first Override matching the part decides. A missing ContentType or any type outside the
    // three main ones gives nullopt, and Default entries are never consulted.
    for (const auto& element : types) {
        if (element.element != "Override") continue;
        const std::string* name = attribute(element, "PartName");
        if (!name || *name != partName) continue;
        const std::string* contentType = attribute(element, "ContentType");
        if (!contentType) return std::nullopt;
        for (const auto& [known, format] : kMainPartTypes)
            if (*contentType == known) return OfficeFormat(format);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<OfficeFormat> detectIWork(const std::filesystem::path& url, const OfficeContainer& container) {
    const std::string extension = lowercasedExtension(url);
    // The extension is required even for an archive, so a ZIP file named like a package can be
    // judged as iWork but a ".zip" cannot.
    if (OfficeFormat::packageExtensions().count(extension) == 0) return std::nullopt;
    if (!container.contains("Metadata/Properties.plist") ||
        !container.contains("Metadata/DocumentIdentifier"))
        return std::nullopt;
    DocumentZIP::Bytes document;
    // A direct Index/Document.iwa member is preferred over one inside Index.zip.
    if (container.contains("Index/Document.iwa")) {
        document = container.read("Index/Document.iwa");
    } else if (container.contains("Index.zip")) {
        document = DocumentZIP::parse(container.read("Index.zip")).extract("Index/Document.iwa");
    } else {
        return std::nullopt;
    }
    const auto type = IWorkArchive::decode(document);
    if (!type) return std::nullopt;
    // The decoded type must agree with the extension. A "pages" document with type 1 is left
    // undetected.
    if (extension == "pages" && *type == kPagesDocumentType) return OfficeFormat::pages;
    if (extension == "key" && *type == kKeynoteAndNumbersDocumentType) return OfficeFormat::keynote;
    if (extension == "numbers" && *type == kKeynoteAndNumbersDocumentType) return OfficeFormat::numbers;
    return std::nullopt;
}

}  // namespace

std::string_view OfficeFormat::rawValue() const {
    return rawValueOf(kRawValues, value);
}

std::optional<OfficeFormat> OfficeFormat::fromRawValue(std::string_view raw) {
    // A raw string matching no table entry gives nullopt.
    if (auto v = caseForRawValue(kRawValues, raw)) return OfficeFormat(*v);
    return std::nullopt;
}

const std::set<std::string>& OfficeFormat::packageExtensions() {
    // The set is built on first use and shared by every later call.
    static const std::set<std::string> extensions{"pages", "key", "numbers"};
    return extensions;
}

std::optional<OfficeFormat> OfficeFormat::detect(const std::filesystem::path& url) {
    // open's refusals and file-system errors propagate out of detect rather than becoming nullopt.
    const auto container = OfficeContainer::open(url);
    // With both root members the document is judged as Office Open XML only, never as iWork.
    if (container.contains(kContentTypes) && container.contains(kRootRelationships))
        return detectOpenXML(container);
    return detectIWork(url, container);
}

}  // namespace zorvane
