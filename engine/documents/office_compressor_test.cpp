/*
 * Tests the generation mark on files in a temporary folder: the exact bytes of the rewritten
 * archive comment, that unzip still accepts the archive, how readOfficeMarker chooses between the
 * attribute and the comment record, the attribute's size and colon rules, splitTrailingRecord, and
 * folder packages. The marker and attribute name are spelled out here rather than taken from the
 * compressor, so a change to either shows as a failure. One test mounts ramfs to get a volume
 * without user attributes and needs the privilege to do so.
 */
#include "engine/documents/office_compressor.h"

#include <gtest/gtest.h>

#include "engine/formats/documents/office_test_tools.h"
#include "platform/fs/extended_attributes.h"
#include "tests/support/mounts.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using office_test::bytesOf;
using testing_support::TempDir;
using Case = DocumentZIP::Failure::Case;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Level = CompressionLevel;

constexpr std::string_view kMarker = "\nBrimvalerOffice1:";
// The attribute's name as stored on disk, in the user namespace, read and written directly to
// check what the compressor set.
const std::string kAttribute = "user.com.brimvaler.officeOptimization";
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A second valid 64-digit fingerprint, for marks made for other content.
const std::string kOther(64, 'f');

OfficeDescriptor descriptor(bool package = false, const std::string& fingerprint = kFingerprint) {
    OfficeDescriptor d;
    d.fingerprint = fingerprint;
    d.package = package;
    return d;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A small archive with the given comment; the comment is the file's tail.
Bytes archiveWithComment(const Bytes& comment) {
    return archive_test::Archive({archive_test::deflated("word/document.xml", "<w:document/>"),
                                  archive_test::stored("Data/a.png", "png")},
                                 comment)
        .build();
}

// The archive with its comment replaced, as the marker must write it byte for byte.
Bytes withComment(const Bytes& archive, std::size_t oldCommentLength, const Bytes& comment) {
    // Drops the old comment and its 2-byte length field, then appends the new length and comment;
    // with no old comment only the last two bytes go.
    Bytes expected(archive.begin(), archive.end() - static_cast<std::ptrdiff_t>(oldCommentLength + 2));
    archive_test::put(expected, comment.size(), 2);
    archive_test::put(expected, comment);
    return expected;
}

Bytes record(std::string_view mark) {
    Bytes bytes = text(kMarker);
    archive_test::put(bytes, mark);
    return bytes;
}

void setMarkAttribute(const fs::path& url, const std::string& value) {
    ASSERT_EQ(platform::fs::writeExtendedAttribute(kAttribute, text(value), url), 0);
}

std::string markAttribute(const fs::path& url) {
    const auto value = platform::fs::readExtendedAttribute(kAttribute, url);
    return value ? std::string(value->begin(), value->end()) : "(none)";
}

TEST(OfficeGenerationMarker, RecordsInTheArchiveCommentByteForByte) {
    TempDir dir;
    const auto file = dir / "letter.docx";
    const Bytes original = archiveWithComment({});
    testing_support::writeFile(file, original);

    OfficeCompressor::writeOfficeMarker(file, descriptor(), Level::optimal);
    const Bytes first = record("optimal:" + kFingerprint);
    // The 18-byte marker plus "optimal:" (8 bytes) and 64 digits: 90 bytes.
    ASSERT_EQ(first.size(), 90u);
    EXPECT_EQ(testing_support::readFile(file), withComment(original, 0, first))
        << "an empty comment becomes the marker and the mark, and the length field says so";
    EXPECT_EQ(markAttribute(file), "optimal:" + kFingerprint);
    EXPECT_EQ(archive_test::run({"unzip", "-tq", file.string()}), 0);

    // The second write replaces the valid first record instead of adding another.
    OfficeCompressor::writeOfficeMarker(file, descriptor(), Level::hard);
    EXPECT_EQ(testing_support::readFile(file), withComment(original, 0, record("hard:" + kFingerprint)))
        << "one record after two writes";
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::hard);
    EXPECT_EQ(archive_test::run({"unzip", "-tq", file.string()}), 0);
}

TEST(OfficeGenerationMarker, WhatTheCommentHeldBeforeStaysInFront) {
    TempDir dir;
    const auto file = dir / "deck.pptx";
    // Plain text, a record with an invalid payload, and one whose payload has text after the
    // digest; none is a valid record, so each stays in front.
    const std::vector<Bytes> prefixes{
        text("An author's comment"),
        record("not a valid payload"),
        record("optimal:" + kFingerprint + "\nmore"),
    };
    for (const auto& prefix : prefixes) {
        const Bytes original = archiveWithComment(prefix);
        testing_support::writeFile(file, original);
        OfficeCompressor::writeOfficeMarker(file, descriptor(), Level::light);
        Bytes expected = prefix;
        archive_test::put(expected, record("light:" + kFingerprint));
        EXPECT_EQ(testing_support::readFile(file), withComment(original, prefix.size(), expected));
        EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::light)
            << "the later record is found";
    }
}

TEST(OfficeGenerationMarker, ACommentThatWouldOverflowLeavesTheFileUnchanged) {
    TempDir dir;
    const auto file = dir / "sheet.xlsx";
    // 65,500 + 90 = 65,590 bytes exceeds 65,535, so the write fails before the file or the
    // attribute is touched.
    const Bytes original = archiveWithComment(Bytes(65'500, 'c'));
    testing_support::writeFile(file, original);
    EXPECT_EQ(failureOf([&] { OfficeCompressor::writeOfficeMarker(file, descriptor(), Level::optimal); }),
              Case::limitExceeded);
    EXPECT_EQ(testing_support::readFile(file), original);
    EXPECT_EQ(markAttribute(file), "(none)");

    // 65,445 + 90 = 65,535: exactly the largest comment the length field can hold.
    const Bytes fits = archiveWithComment(Bytes(65'535 - 90, 'c'));
    testing_support::writeFile(file, fits);
    OfficeCompressor::writeOfficeMarker(file, descriptor(), Level::optimal);
    EXPECT_EQ(DocumentZIP::open(file).comment().size(), 65'535u);
    EXPECT_EQ(archive_test::run({"unzip", "-tq", file.string()}), 0);
}

TEST(OfficeGenerationMarker, TheHighestLevelForThisContentWins) {
    TempDir dir;
    const auto file = dir / "letter.docx";
    testing_support::writeFile(file, archiveWithComment(record("hard:" + kFingerprint)));
    setMarkAttribute(file, "light:" + kFingerprint);
    // The comment record's hard beats the attribute's light.
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::hard);
    setMarkAttribute(file, "hard:" + kFingerprint);
    testing_support::writeFile(file, archiveWithComment(record("light:" + kFingerprint)));
    // Here the attribute holds hard and the comment light; hard still wins.
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::hard);

    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor(false, kOther)), std::nullopt)
        << "marks for other content";
    // Either source alone is enough.
    testing_support::writeFile(file, archiveWithComment({}));
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::hard);
    ASSERT_EQ(platform::fs::removeExtendedAttribute(kAttribute, file), 0);
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), std::nullopt);
    testing_support::writeFile(file, archiveWithComment(record("optimal:" + kFingerprint)));
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::optimal);
    // The attribute was removed and a package's comment is not read, so no mark is found.
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor(true)), std::nullopt)
        << "a package has no comment to read";
    testing_support::writeFile(file, "not an archive");
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), std::nullopt);
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(dir / "missing.docx", descriptor()), std::nullopt);
}

TEST(OfficeGenerationMarker, AttributeSizeAndColonRules) {
    TempDir dir;
    const auto file = dir / "package.pages";
    fs::create_directory(file);
    // 255 - 5 - 64 = 186 colons; with "light" and the fingerprint the value is 255 bytes, and the
    // empty parts between colons are dropped.
    const std::string padding(255 - 5 - 64, ':');
    const std::vector<std::pair<std::string, std::optional<CompressionLevel>>> cases{
        {"light" + padding + kFingerprint, Level::light},        // 255 bytes
        {"light" + padding + ":" + kFingerprint, std::nullopt},  // 256 bytes
        {"::hard::" + kFingerprint + ":", Level::hard},
        {"hard:" + kFingerprint + ":extra", std::nullopt},
        {"Hard:" + kFingerprint, std::nullopt},
        {"medium:" + kFingerprint, std::nullopt},
        {"hard:" + std::string(kFingerprint).replace(0, 1, "A"), std::nullopt},  // the fingerprint differs
        {"hard", std::nullopt},
        {"hard:\xFF" + kFingerprint, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        setMarkAttribute(file, value);
        EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor(true)), expected);
    }
    // A zero-length attribute is outside the 1 to 255 byte range.
    ASSERT_EQ(platform::fs::writeExtendedAttribute(kAttribute, {}, file), 0);
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor(true)), std::nullopt) << "empty";

    const std::vector<std::pair<std::string, bool>> payloads{
        {"optimal:" + kFingerprint, true},
        {"::optimal::" + kFingerprint + "::", true},
        {"hard:" + std::string(64, 'F'), true},
        {"hard:" + kFingerprint.substr(1), false},
        {"hard:" + kFingerprint + "0", false},
        {"hard:" + std::string(63, 'a') + "g", false},
        {"lossless:" + kFingerprint, false},
        {"hard:" + kFingerprint + ":x", false},
        {"", false},
    };
    for (const auto& [payload, valid] : payloads)
        EXPECT_EQ(OfficeCompressor::isValidMarkerPayload(payload), valid) << payload;
}

TEST(OfficeGenerationMarker, SplitTrailingRecord) {
    // A short marker keeps the cases readable; the split does not depend on the real marker.
    const auto split = [](std::string_view data) { return splitTrailingRecord(text(data), "|M|"); };
    EXPECT_EQ(split("a|M|b|M|c"), std::pair(text("a|M|b"), std::string("c"))) << "the last occurrence";
    // A marker alone gives empty bytes in front and an empty payload.
    EXPECT_EQ(split("|M|"), std::pair(Bytes(), std::string()));
    EXPECT_EQ(split("abc"), std::nullopt);
    // A lone lead byte at the end is not valid UTF-8.
    EXPECT_EQ(split("a|M|\xC3"), std::nullopt) << "a payload that is not UTF-8";
}

TEST(OfficeGenerationMarker, APackageIsMarkedByItsAttributeAlone) {
    TempDir dir;
    const auto package = dir / "Report.pages";
    office_test::writePackage(package, {{"Index/Document.iwa", bytesOf("doc")}});
    OfficeCompressor::writeOfficeMarker(package, descriptor(true), Level::optimal);
    EXPECT_EQ(markAttribute(package), "optimal:" + kFingerprint);
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(package, descriptor(true)), Level::optimal);
}

TEST(OfficeGenerationMarker, AVolumeWithoutUserAttributesFailsAPackageAndPassesAZip) {
    // Skips the test when the mount cannot be made without privilege.
    auto ramfs = testing_support::ScopedMount::tryMount("ramfs");
    BRIMVALER_REQUIRE_PRIVILEGE(ramfs, "mounting ramfs");
    const auto package = *ramfs / "Report.pages";
    fs::create_directory(package);
    // The package can be marked only by its attribute, so failing to set it fails the write.
    EXPECT_EQ(failureOf([&] { OfficeCompressor::writeOfficeMarker(package, descriptor(true), Level::hard); }),
              Case::unsupported);
    const auto file = *ramfs / "letter.docx";
    testing_support::writeFile(file, archiveWithComment({}));
    // The attribute fails here too, but a ZIP's comment record still carries the mark.
    OfficeCompressor::writeOfficeMarker(file, descriptor(), Level::hard);
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(file, descriptor()), Level::hard) << "from the comment";
}

}  // namespace
}  // namespace zorvane
