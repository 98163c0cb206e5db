/*
 * Tests write on both container kinds. A fixture builds a folder package with nested folders, a
 * hidden file, distinct modes, test attributes and staggered dates. It checks that a copy with one
 * member replaced and another stamped keeps contents, modes, dates and attributes. It also checks
 * that unknown names, a missing replacement, a link added after opening and an existing
 * destination are refused. A hand-built ZIP with one weakly deflated member shows that only
 * non-iWork output is deflated again, that records go into member comments, and that a name
 * outside the archive is malformed.
 */
#include "engine/documents/office_container_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "engine/formats/documents/office_test_tools.h"
#include "engine/files/file_attributes.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_status.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using office_test::bytesOf;
using testing_support::TempDir;
using Case = DocumentZIP::Failure::Case;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void setDate(const fs::path& path, std::time_t seconds) {
    // The modification time gets a 250-nanosecond part, so a copy must carry sub-second precision
    // to match. AT_SYMLINK_NOFOLLOW sets the date of the path itself.
    const timespec times[2] = {{seconds, 0}, {seconds, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void setAttribute(const fs::path& path, const std::string& value) {
    ASSERT_EQ(platform::fs::writeExtendedAttribute("user.test.note", Bytes(value.begin(), value.end()), path),
              0);
}

timespec dateOf(const fs::path& path) {
    return platform::fs::statNoFollow(path).modified;
}

std::string resourceAttribute(const fs::path& path) {
    const auto value = platform::fs::readExtendedAttribute("user.com.brimvaler.officeResources", path);
    // "(none)" tells an absent attribute apart from an empty one.
    return value ? std::string(value->begin(), value->end()) : "(none)";
}

using office_test::entryNamed;

Bytes rawData(const DocumentZIP& zip, std::string_view name) {
    const auto& entry = entryNamed(zip, name);
    // Raw compressed bytes, so recompression shows even where the decompressed data is equal.
    return zip.bytes().read(entry.compressed.lowerBound, entry.compressed.count());
}

// Shaped as a level word, a colon and 64 hexadecimal digits.
const std::string kLine = "optimal:" + std::string(64, 'a');

class PackageWrite : public ::testing::Test {
protected:
    void SetUp() override {
        office_test::writePackage(source(), {{"Index/Document.iwa", bytesOf("document")},
                                             {"Data/photo.jpg", bytesOf("old photo")},
                                             {"Data/chart.png", bytesOf("chart")},
                                             {"Data/Nested/deep.png", bytesOf("deep")},
                                             {".hidden", bytesOf("hidden")}});
        ::chmod((source() / "Data/photo.jpg").c_str(), 0640);
        ::chmod((source() / ".hidden").c_str(), 0600);
        setAttribute(source() / "Data/photo.jpg", "photo note");
        setAttribute(source() / "Data/chart.png", "chart note");
        setAttribute(source() / "Data", "folder note");
        // Each item is 1000 seconds after the one before: from 1,600,001,000 for
        // Index/Document.iwa to 1,600,009,000 for the root (""). Folders come after their
        // contents, because setting files changes nothing but writing into folders would.
        std::time_t date = 1'600'000'000;
        for (const char* item : {"Index/Document.iwa", "Data/photo.jpg", "Data/chart.png",
                                 "Data/Nested/deep.png", ".hidden", "Data/Nested", "Data", "Index", ""}) {
            setDate(source() / item, date += 1000);
        }
        // The replacement lives outside the package.
        testing_support::writeFile(dir_ / "new-photo", "new photo");
    }

    fs::path source() const { return dir_ / "Source.pages"; }
    fs::path destination() const { return dir_ / "Written.pages"; }

    void write(const std::map<std::string, fs::path>& replacements,
               const OfficeResourceMarker::Lines& records) {
        // iWork is true and effort is maximum; for a folder package these only matter to the
        // archive path.
        OfficeContainerWriter::write(OfficeContainer::open(source()), destination(), replacements,
                                     CompressionEffort::maximum, true, records);
    }

    TempDir dir_;
};

TEST_F(PackageWrite, ReplacedAndStampedMembersAndTheirFoldersKeepTheirDatesAndAttributes) {
    const auto before = FileAttributes::capture(source() / "Data/photo.jpg");
    // One write both replaces photo.jpg and stamps chart.png.
    write({{"Data/photo.jpg", dir_ / "new-photo"}}, {{"Data/chart.png", kLine}});

    const auto written = OfficeContainer::open(destination());
    const auto original = OfficeContainer::open(source());
    EXPECT_EQ(written.names(), original.names());
    for (const auto& name : written.names()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(written.read(name), name == "Data/photo.jpg" ? bytesOf("new photo") : original.read(name));
        const auto copied = FileAttributes::capture(destination() / name);
        const auto was = FileAttributes::capture(source() / name);
        EXPECT_EQ(copied.permissions, was.permissions);
        // Every member, including the replaced one, must keep its source mode and modification
        // instant.
        EXPECT_TRUE(platform::fs::sameInstant(*copied.modificationDate, *was.modificationDate));
    }
    for (const char* folder : {"Data", "Data/Nested", "Index", ""}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(platform::fs::sameInstant(dateOf(destination() / folder), dateOf(source() / folder)));
    }
    // The replaced member carries the source's attributes, captured before the write.
    EXPECT_EQ(FileAttributes::capture(destination() / "Data/photo.jpg").extendedAttributes,
              before.extendedAttributes);
    EXPECT_EQ(resourceAttribute(destination() / "Data/chart.png"), kLine);
    // Only recorded members get the resource attribute.
    EXPECT_EQ(resourceAttribute(destination() / "Data/photo.jpg"), "(none)");
    EXPECT_EQ(FileAttributes::capture(destination() / "Data").extendedAttributes.at("user.test.note"),
              bytesOf("folder note"));
    // The source is left as it was, and no temporary file is left beside the replaced member.
    EXPECT_EQ(OfficeContainer::open(source()).read("Data/photo.jpg"), bytesOf("old photo"));
    // Three entries are expected: photo.jpg, chart.png and Nested; a leftover temporary would make
    // four.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination() / "Data"), fs::directory_iterator()), 3);
}

TEST_F(PackageWrite, Refusals) {
    // Each refusal leaves a partial destination, which is removed because the next write needs the
    // path free.
    EXPECT_EQ(failureOf([&] { write({{"Data/missing.jpg", dir_ / "new-photo"}}, {}); }), Case::malformed);
    fs::remove_all(destination());
    EXPECT_EQ(failureOf([&] { write({}, {{"Data", kLine}}); }), Case::malformed) << "a folder is no member";
    fs::remove_all(destination());
    // A missing replacement file surfaces as a system error after the copy.
    EXPECT_THROW(write({{"Data/photo.jpg", dir_ / "missing"}}, {}), std::system_error);
    fs::remove_all(destination());

    // The source changed into something no package may hold since it was opened.
    const auto container = OfficeContainer::open(source());
    // The container was opened before the link existed, so only the writer's own walk meets it,
    // and openMember refuses it.
    fs::create_symlink("chart.png", source() / "Data" / "link.png");
    EXPECT_EQ(failureOf([&] {
                  OfficeContainerWriter::write(container, destination(), {}, CompressionEffort::standard,
                                               true, {});
              }),
              Case::unsupported);
    fs::remove_all(destination());
    fs::remove(source() / "Data" / "link.png");

    // A plain file at destination makes the first mkdir fail.
    testing_support::writeFile(destination(), "in the way");
    EXPECT_THROW(write({}, {}), std::system_error) << "an existing destination is never written into";
}

// A ZIP archive whose text member was deflated weakly, so that deflating it again shows.
fs::path weaklyDeflated(const TempDir& dir) {
    archive_test::Member text;
    text.name = "Index/Document.iwa";
    text.data = archive_test::wordBytes(200'000, 3);
    // Method 8 is deflate; the data is compressed at level 1 so that a fresh deflate comes out
    // smaller.
    text.method = 8;
    text.compressed = archive_test::rawDeflate(text.data, 1);
    archive_test::Member photo;
    photo.name = "Data/photo.jpg";
    photo.data = bytesOf("photo");
    photo.comment = bytesOf("author note");
    const auto file = dir / "weak.zip";
    testing_support::writeFile(file, archive_test::Archive({text, photo}).build());
    return file;
}

TEST(OfficeZIPWrite, AnIWorkArchiveIsNeverDeflatedAgainAndRecordsGoIntoMemberComments) {
    TempDir dir;
    const auto source = weaklyDeflated(dir);
    const auto container = OfficeContainer::open(source);
    const OfficeResourceMarker::Lines records{{"Data/photo.jpg", kLine}};
    OfficeContainerWriter::write(container, dir / "iwork.zip", {}, CompressionEffort::standard, true,
                                 records);
    OfficeContainerWriter::write(container, dir / "docx.zip", {}, CompressionEffort::standard, false,
                                 records);

    const auto iWork = DocumentZIP::open(dir / "iwork.zip");
    const auto office = DocumentZIP::open(dir / "docx.zip");
    // iWork output keeps the exact compressed bytes; the non-iWork output was deflated again and
    // is smaller.
    EXPECT_EQ(rawData(iWork, "Index/Document.iwa"), rawData(*container.zip(), "Index/Document.iwa"));
    EXPECT_LT(rawData(office, "Index/Document.iwa").size(),
              rawData(*container.zip(), "Index/Document.iwa").size());
    for (const auto* written : {&iWork, &office}) {
        // The record is appended to the existing comment; the unrecorded member keeps its empty
        // comment.
        EXPECT_EQ(entryNamed(*written, "Data/photo.jpg").comment,
                  bytesOf("author note\nBrimvalerResource1:" + kLine));
        EXPECT_TRUE(entryNamed(*written, "Index/Document.iwa").comment.empty());
    }
    // An external unzip check must accept the iWork output, exiting with 0.
    EXPECT_EQ(archive_test::run({"unzip", "-tq", (dir / "iwork.zip").string()}), 0);

    // The archive path checks names before writing, so this fails as malformed.
    EXPECT_EQ(failureOf([&] {
                  OfficeContainerWriter::write(container, dir / "bad.zip", {{"missing", source}},
                                               CompressionEffort::standard, true, {});
              }),
              Case::malformed)
        << "a replacement that names no member would be dropped";
}

}  // namespace
}  // namespace zorvane
