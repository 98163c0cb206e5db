/*
 * Tests OfficeFormat::detect on Office Open XML and iWork documents written to a temporary folder
 * at test time, plus the raw-value vocabulary. Each row of the edge-case table holds a file name,
 * its members, the expected format and whether to write a folder package instead of a ZIP.
 * writeDocuments writes every row first, all ZIPs in one python3 run, and only then is detect
 * called on each. The second test sets which DocumentZIP::Failure case each kind of unreadable
 * content raises.
 */
#include <gtest/gtest.h>

#include <optional>

#include "engine/formats/documents/office_format.h"
#include "engine/formats/documents/office_test_tools.h"
#include "engine/formats/documents/office_xml.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using office_test::bytesOf;
using office_test::Members;
using Bytes = std::vector<std::uint8_t>;
using testing_support::TempDir;
using Case = DocumentZIP::Failure::Case;
namespace fs = std::filesystem;

// Builds one relationship element; extra is spliced in as raw attribute text, and type and tag let
// rows vary the relationship URI and the element's prefix. With the defaults,
// relationship("word/document.xml") yields a Relationship with Id "r", the officeDocument type,
// that Target, and a space before "/>".
std::string relationship(std::string_view target, std::string_view extra = "",
                         std::string_view type = office_test::kOfficeDocument,
                         std::string_view tag = "Relationship") {
    return "<" + std::string(tag) + R"( Id="r" Type=")" + std::string(type) + R"(" Target=")" +
           std::string(target) + "\" " + std::string(extra) + "/>";
}

Bytes relationships(const std::string& inner) {
    // Binds both the default namespace and "pr" to the same URI, so "pr:Relationship" names the
    // same element as "Relationship".
    return bytesOf(R"(<?xml version="1.0"?><Relationships xmlns="urn:r" xmlns:pr="urn:r">)" + inner +
                   "</Relationships>");
}

// A Word document whose root relationships are replaced.
Members withRelationships(const std::string& inner, Members members = office_test::openXML()) {
    // Only the member named exactly "_rels/.rels" is replaced; without one, the members come back
    // unchanged.
    for (auto& [name, data] : members)
        if (name == "_rels/.rels") data = relationships(inner);
    return members;
}

Members without(Members members, std::string_view name) {
    // Removes every member with exactly that name, not just the first.
    std::erase_if(members, [&](const auto& member) { return member.first == name; });
    return members;
}

// An index archive as the iWork applications store it inside a document.
Bytes innerIndex(std::uint64_t type) {
    // The document archive of the given type goes in deflated (method 8) as "Index/Document.iwa"
    // of a ZIP of its own; rows store those bytes as "Index.zip".
    archive_test::Member member;
    member.name = "Index/Document.iwa";
    member.data = office_test::documentArchive(type);
    member.method = 8;
    return archive_test::Archive({member}).build();
}

struct Row {
    const char* name;  // the document's file name
    Members members;
    std::optional<OfficeFormat> expected;
    // True writes the members as files below a folder named after the row instead of a ZIP file.
    bool package = false;
};

TEST(OfficeFormatDetection, EdgeCases) {
    using office_test::openXML;
    const std::string word = "word/document.xml";
    // Read together, the rows show that only the three main content types count, exactly one
    // officeDocument relationship with an internal target resolving to an existing part is needed,
    // and names compare case-sensitively. The extension must agree with the archive's type: 10000
    // passes as .pages, 1 as .key or .numbers. A present root relationship part wins over iWork
    // members, so with-rels.pages is docx.
    const std::vector<Row> rows{
        {"letter.docx", openXML(), OfficeFormat::docx},
        {"slides.pptx", openXML(office_test::kSlidesMain, "ppt/presentation.xml"), OfficeFormat::pptx},
        {"sheet.xlsx", openXML(office_test::kSheetMain, "xl/workbook.xml"), OfficeFormat::xlsx},
        {"named-by-content.zip", openXML(), OfficeFormat::docx},
        {"macros.docm", openXML("application/vnd.ms-word.document.macroEnabled.main+xml"), std::nullopt},
        {"template.dotx",
         openXML("application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml"),
         std::nullopt},
        {"no-relation.docx", withRelationships(""), std::nullopt},
        {"other-relation-only.docx",
         withRelationships(
             relationship(word, "", "http://schemas.openxmlformats.org/x/2006/relationships/thumbnail")),
         std::nullopt},
        {"two-relations.docx", withRelationships(relationship(word) + relationship(word)), std::nullopt},
        {"strict-namespace.docx",
         withRelationships(relationship(
             word, "", "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument")),
         OfficeFormat::docx},
        {"prefixed.docx",
         withRelationships(relationship(word, "", office_test::kOfficeDocument, "pr:Relationship")),
         OfficeFormat::docx},
        {"external.docx", withRelationships(relationship(word, R"(TargetMode="External")")), std::nullopt},
        {"internal.docx", withRelationships(relationship(word, R"(TargetMode="Internal")")),
         OfficeFormat::docx},
        {"no-target.docx",
         withRelationships(R"(<Relationship Id="r" Type=")" + std::string(office_test::kOfficeDocument) +
                           R"("/>)"),
         std::nullopt},
        {"absolute-target.docx", withRelationships(relationship("/" + word)), OfficeFormat::docx},
        {"double-slash.docx", withRelationships(relationship("//" + word)), std::nullopt},
        {"parent.docx", withRelationships(relationship("../" + word)), std::nullopt},
        {"missing-target.docx", withRelationships(relationship("word/other.xml")), std::nullopt},
        {"other-case-target.docx", withRelationships(relationship("Word/Document.xml")), std::nullopt},
        {"other-case-part-name.docx",
         [&] {
             // The Override and the main part both get the upper-case name, while the relationship
             // targets the lower-case one.
             auto members = openXML(office_test::kWordMain, "Word/Document.xml");
             members.back().first = word;  // the member keeps its lower-case name
             return withRelationships(relationship(word), members);
         }(),
         std::nullopt},
        {"default-only.docx",
         [&] {
             // The Override points at word/other.xml, and the main part is renamed to the
             // relationship's target.
             auto members = openXML("application/xml", "word/other.xml");
             members.back().first = word;
             // The whole content-type table is replaced, so the main part's type could only come
             // from the Default for "xml"; the none expected shows that is not enough.
             for (auto& [name, data] : members)
                 if (name == "[Content_Types].xml")
                     data = bytesOf(std::string(R"(<Types><Default Extension="xml" ContentType=")") +
                                    std::string(office_test::kWordMain) + R"("/></Types>)");
             return withRelationships(relationship(word), members);
         }(),
         std::nullopt},
        {"no-rels.docx", without(openXML(), "_rels/.rels"), std::nullopt},
        {"no-rels.pages", without(office_test::iWork(10000, openXML()), "_rels/.rels"), OfficeFormat::pages},
        {"with-rels.pages", office_test::iWork(10000, openXML()), OfficeFormat::docx},
        {"Report.pages", office_test::iWork(10000), OfficeFormat::pages},
        {"Report.PAGES", office_test::iWork(10000), OfficeFormat::pages},
        {"Folder.pages", office_test::iWork(10000), OfficeFormat::pages, true},
        {"Index.pages",
         without(office_test::iWork(10000, {{"Index.zip", innerIndex(10000)}}), "Index/Document.iwa"),
         OfficeFormat::pages, true},
        {"Index-zip.pages",
         without(office_test::iWork(10000, {{"Index.zip", innerIndex(10000)}}), "Index/Document.iwa"),
         OfficeFormat::pages},
        {"Upper.PAGES", office_test::iWork(10000), OfficeFormat::pages, true},
        {"Pages.key", office_test::iWork(10000), std::nullopt},
        {"Deck.key", office_test::iWork(1), OfficeFormat::keynote, true},
        {"Deck.numbers", office_test::iWork(1), OfficeFormat::numbers},
        {"Deck.docx", office_test::iWork(1), std::nullopt},
        {"Pages.pages", office_test::iWork(1), std::nullopt},
        {"no-identifier.pages", without(office_test::iWork(10000), "Metadata/DocumentIdentifier"),
         std::nullopt},
        {"no-properties.pages", without(office_test::iWork(10000), "Metadata/Properties.plist"),
         std::nullopt},
        {"no-index.pages", without(office_test::iWork(10000), "Index/Document.iwa"), std::nullopt},
        {"photos.zip", {{"a.jpg", bytesOf("jpeg")}, {"b.png", bytesOf("png")}}, std::nullopt},
    };
    // Every file must exist before detection, since ZIPs are written only when writeDocuments
    // ends.
    TempDir dir;
    office_test::writeDocuments(dir.path(), rows);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(OfficeFormat::detect(dir / row.name), row.expected);
    }
}

// Each case gets its own .docx whose content-type table is the bytes given, checked against the
// failure case detect must throw.
TEST(OfficeFormatDetection, ContentTypesItCannotReadThrow) {
    TempDir dir;
    auto members = office_test::openXML();
    const std::vector<std::pair<const char*, std::pair<Bytes, Case>>> cases{
        {"over 8 MiB", {Bytes(OfficeXML::maximumBytes + 1, ' '), Case::unsupported}},
        {"a doctype", {bytesOf("<!DOCTYPE Types><Types/>"), Case::unsupported}},
        {"not well-formed", {bytesOf("<Types>"), Case::malformed}},
    };
    office_test::ZipWriter zips;
    for (const auto& [name, content] : cases) {
        // openXML puts "[Content_Types].xml" first; the same members vector is reused, so each
        // file carries only its own case's bytes.
        members.front().second = content.first;
        zips.add(dir / (std::string(name) + ".docx"), members);
    }
    // A damaged inner index and a damaged document archive throw as well.
    const auto badIndex = dir / "bad-index.pages";
    zips.add(badIndex,
             without(office_test::iWork(10000, {{"Index.zip", bytesOf("PK")}}), "Index/Document.iwa"));
    const auto badArchive = dir / "bad-archive.pages";
    auto iwork = office_test::iWork(10000);
    // iWork puts "Index/Document.iwa" last; these bytes do not form a valid document archive.
    iwork.back().second = bytesOf("\x00\x05\x00\x00xx");
    zips.add(badArchive, iwork);
    // Nothing exists on disk until this single python3 run.
    zips.write();
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf([&] { OfficeFormat::detect(dir / (std::string(name) + ".docx")); }),
                  content.second);
    }
    EXPECT_EQ(failureOf([&] { OfficeFormat::detect(badIndex); }), Case::limitExceeded);
    // Only that some failure is thrown is checked here, not which case.
    EXPECT_TRUE(failureOf([&] { OfficeFormat::detect(badArchive); }));
}

TEST(OfficeFormatDetection, Vocabulary) {
    // Each of the six cases must survive rawValue then fromRawValue, and isIWork must hold just
    // for the three iWork cases.
    for (const auto format : OfficeFormat::allCases) {
        EXPECT_EQ(OfficeFormat::fromRawValue(OfficeFormat(format).rawValue()), OfficeFormat(format));
        EXPECT_EQ(OfficeFormat(format).isIWork(), format == OfficeFormat::pages ||
                                                      format == OfficeFormat::keynote ||
                                                      format == OfficeFormat::numbers);
    }
    // Keynote's raw value is "key", so its full name must not parse.
    EXPECT_EQ(OfficeFormat::fromRawValue("keynote"), std::nullopt);
}

}  // namespace
}  // namespace zorvane
