/*
 * Tests OfficeResourceMarker against real extended attributes in temporary directories: strict
 * line parsing and level merging, attribute size bounds, comment stamping, reading ZIP documents
 * and packages, writing a document's list, and restrict. describe builds descriptors by hand from
 * given contents, so each test chooses which members count as media and what their digests are.
 */
#include "engine/documents/office_resource_marker.h"

#include <gtest/gtest.h>

#include "engine/formats/documents/office_test_tools.h"
#include "engine/documents/office_compressor.h"
#include "engine/files/file_version.h"
#include "platform/fs/extended_attributes.h"

namespace zorvane {
namespace {

using office_test::bytesOf;
using testing_support::TempDir;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Level = CompressionLevel;
using Levels = OfficeResourceMarker::Levels;

// The attribute name as the platform call receives it, used to plant and read records directly.
const std::string kResourcesAttribute = "user.com.brimvaler.officeResources";

std::string hexOf(std::string_view content) {
    return sha256HexString(platform::crypto::Sha256::of(bytesOf(content)));
}

std::string line(std::string_view level, std::string_view content) {
    return std::string(level) + ":" + hexOf(content);
}

// The descriptor of a document whose members hold the given contents; media are the names given.
OfficeDescriptor describe(const fs::path& url,
                          const std::vector<std::pair<std::string, std::string>>& members,
                          const std::set<std::string>& media, bool package) {
    // The fingerprint is fixed so that the generation mark written in the ZIP test can name this
    // descriptor's content.
    OfficeDescriptor d;
    d.url = url;
    d.package = package;
    for (const auto& [name, content] : members)
        d.hashes[name] = platform::crypto::Sha256::of(bytesOf(content));
    d.media.insert(media.begin(), media.end());
    d.fingerprint = std::string(64, '7');
    return d;
}

void setAttribute(const fs::path& path, std::string_view value) {
    ASSERT_EQ(platform::fs::writeExtendedAttribute(kResourcesAttribute, bytesOf(value), path), 0);
}

// light, then hard, then optimal for one digest leaves hard, because parseLine only raises a
// level.
TEST(OfficeResourceMarker, LinesAreParsedStrictlyAndTheHigherLevelStays) {
    Levels levels;
    const std::string digest = hexOf("a");
    OfficeResourceMarker::parseLine("light:" + digest, levels);
    OfficeResourceMarker::parseLine("hard:" + digest, levels);
    OfficeResourceMarker::parseLine("optimal:" + digest, levels);
    EXPECT_EQ(levels, (Levels{{digest, Level::hard}}));

    // Each line breaks one rule: 63 digits, an unknown level word, a third part, a capitalised
    // level, a trailing line feed, a non-hex character in the digest, no colon, and empty.
    const std::vector<std::string> ignored{
        "hard:" + digest.substr(1),
        "medium:" + hexOf("b"),
        "hard:" + hexOf("b") + ":x",
        "Hard:" + hexOf("b"),
        "hard:" + hexOf("b") + "\n",
        "hard:" + std::string(63, 'a') + "\xC3\xA9",
        "hard",
        "",
    };
    for (const auto& text : ignored) {
        Levels untouched = levels;
        OfficeResourceMarker::parseLine(text, untouched);
        EXPECT_EQ(untouched, levels) << text;
    }
    OfficeResourceMarker::parseLine("::optimal::" + std::string(64, 'B'), levels);
    EXPECT_EQ(levels.at(std::string(64, 'B')), Level::optimal) << "doubled colons and upper-case digits";
}

// Exactly maximumAttributeLength bytes is accepted, one more is absent, and a lone lead byte 0xC3
// is invalid UTF-8.
TEST(OfficeResourceMarker, AttributeBounds) {
    EXPECT_EQ(OfficeResourceMarker::attributeText(Bytes()), std::nullopt);
    EXPECT_EQ(OfficeResourceMarker::attributeText(Bytes(OfficeResourceMarker::maximumAttributeLength, 'a')),
              std::string(OfficeResourceMarker::maximumAttributeLength, 'a'));
    EXPECT_EQ(
        OfficeResourceMarker::attributeText(Bytes(OfficeResourceMarker::maximumAttributeLength + 1, 'a')),
        std::nullopt)
        << "over 2 MiB counts as absent";
    EXPECT_EQ(OfficeResourceMarker::attributeText(Bytes{0xC3}), std::nullopt);
}

// An empty comment gains just the record; a valid record after "note" is replaced; a damaged
// record stays, with the new record after it.
TEST(OfficeResourceMarker, StampingAComment) {
    const std::string fresh = line("hard", "new");
    const auto stamp = [&](std::string_view comment) {
        const auto bytes = OfficeResourceMarker::stampComment(bytesOf(comment), fresh);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string record = "\nBrimvalerResource1:";
    EXPECT_EQ(stamp(""), record + fresh);
    EXPECT_EQ(stamp("note" + record + line("light", "old")), "note" + record + fresh)
        << "a valid record is replaced";
    EXPECT_EQ(stamp("note" + record + "damaged"), "note" + record + "damaged" + record + fresh)
        << "a damaged record is kept and a new one appended";
}

// Expected result: A is optimal because its last comment record says light and the attribute says
// optimal, so the higher wins. B is optimal from its comment. C is absent, since its record names
// other content. The document.xml record is ignored because that member is not media.
TEST(OfficeResourceMarker, ReadingAZipDocument) {
    TempDir dir;
    const auto file = dir / "letter.docx";
    const std::string record = "\nBrimvalerResource1:";
    archive_test::Member a = archive_test::stored("word/media/a.png", "A");
    a.comment = bytesOf(record + line("hard", "A") + record + line("light", "A"));  // only the last counts
    archive_test::Member b = archive_test::stored("word/media/b.png", "B");
    b.comment = bytesOf("author" + record + line("optimal", "B"));
    archive_test::Member c = archive_test::stored("word/media/c.png", "C");
    c.comment = bytesOf(record + line("hard", "old picture"));  // replaced since the record was written
    archive_test::Member text = archive_test::stored("word/document.xml", "<w:document/>");
    text.comment = bytesOf(record + line("hard", "<w:document/>"));  // no media
    testing_support::writeFile(file, archive_test::Archive({a, b, c, text}).build());
    const auto described = describe(file,
                                    {{"word/media/a.png", "A"},
                                     {"word/media/b.png", "B"},
                                     {"word/media/c.png", "C"},
                                     {"word/document.xml", "<w:document/>"}},
                                    {"word/media/a.png", "word/media/b.png", "word/media/c.png"}, false);
    // The document's own list: a line for a picture that is gone falls away.
    setAttribute(file, line("optimal", "A") + "\n\n" + line("hard", "gone") + "\n" + "garbage");

    EXPECT_EQ(OfficeResourceMarker::read(file, described),
              (Levels{{hexOf("A"), Level::optimal}, {hexOf("B"), Level::optimal}}));

    // A generation mark for this content raises every current picture to its level.
    ASSERT_EQ(platform::fs::writeExtendedAttribute("user.com.brimvaler.officeOptimization",
                                                   bytesOf("optimal:" + described.fingerprint), file),
              0);
    // With a valid generation mark, C enters at optimal; A and B were already optimal.
    EXPECT_EQ(
        OfficeResourceMarker::read(file, described),
        (Levels{{hexOf("A"), Level::optimal}, {hexOf("B"), Level::optimal}, {hexOf("C"), Level::optimal}}));
    EXPECT_THROW(OfficeResourceMarker::read(dir / "missing.docx", described), std::system_error);
}

// Only A counts: B's attribute ends in a line feed and so is one invalid line, and
// Index/Document.iwa is not media.
TEST(OfficeResourceMarker, ReadingAndWritingAPackage) {
    TempDir dir;
    const auto package = dir / "Report.pages";
    office_test::writePackage(
        package,
        {{"Data/a.png", bytesOf("A")}, {"Data/b.png", bytesOf("B")}, {"Index/Document.iwa", bytesOf("doc")}});
    setAttribute(package / "Data/a.png", line("light", "A"));
    setAttribute(package / "Data/b.png", line("hard", "B") + "\n");  // the whole text is one line
    setAttribute(package / "Index/Document.iwa", line("hard", "doc"));
    const auto described =
        describe(package, {{"Data/a.png", "A"}, {"Data/b.png", "B"}, {"Index/Document.iwa", "doc"}},
                 {"Data/a.png", "Data/b.png"}, true);
    const Levels levels = OfficeResourceMarker::read(package, described);
    EXPECT_EQ(levels, (Levels{{hexOf("A"), Level::light}}));

    // The digest of Index/Document.iwa has a level, but lines only covers media members.
    const Levels more{{hexOf("A"), Level::light}, {hexOf("B"), Level::hard}, {hexOf("doc"), Level::hard}};
    EXPECT_EQ(
        OfficeResourceMarker::lines(more, described.hashes, described.media),
        (OfficeResourceMarker::Lines{{"Data/a.png", line("light", "A")}, {"Data/b.png", line("hard", "B")}}));

    OfficeResourceMarker::writeDocumentAttribute(more, package, described);
    std::vector<std::string> sorted{line("light", "A"), line("hard", "B")};
    std::sort(sorted.begin(), sorted.end());
    const auto value = platform::fs::readExtendedAttribute(kResourcesAttribute, package);
    ASSERT_TRUE(value);
    EXPECT_EQ(std::string(value->begin(), value->end()), sorted[0] + "\n" + sorted[1]);
    // B now reads as hard from the document's own attribute, although its member attribute is
    // still invalid.
    EXPECT_EQ(OfficeResourceMarker::read(package, described),
              (Levels{{hexOf("A"), Level::light}, {hexOf("B"), Level::hard}}));

    // Writing succeeds on an existing file and fails for a missing path and for a symbolic link.
    EXPECT_TRUE(OfficeResourceMarker::writeAttribute("x", package / "Data/a.png"));
    EXPECT_FALSE(OfficeResourceMarker::writeAttribute("x", package / "missing"));
    fs::create_symlink("a.png", package / "Data/link.png");
    EXPECT_FALSE(OfficeResourceMarker::writeAttribute("x", package / "Data/link.png"))
        << "never through a link";
}

// Only "b" is in both the levels and the digest set; "c" has no level and gains none.
TEST(OfficeResourceMarker, Restrict) {
    const Levels levels{{"a", Level::light}, {"b", Level::hard}};
    EXPECT_EQ(OfficeResourceMarker::restrict(levels, {"b", "c"}), (Levels{{"b", Level::hard}}));
}

}  // namespace
}  // namespace zorvane
