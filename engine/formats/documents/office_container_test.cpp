/*
 * Exercises OfficeContainer on real files in a temporary folder. The cases cover archives and
 * folder packages written by the office test tools, their member lists and order, the refusals of
 * open, and the entry, depth and size limits at and just past their edges. A last case covers
 * reads after the package changed on disk. failureOf reduces a thrown DocumentZIP::Failure to its
 * Case, so each expectation names the kind of refusal. std::system_error is expected directly
 * where the file system itself fails.
 */
#include "engine/formats/documents/office_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "engine/formats/documents/composed_form.h"
#include "engine/formats/documents/office_test_tools.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using office_test::bytesOf;
using testing_support::TempDir;
using Case = DocumentZIP::Failure::Case;
namespace fs = std::filesystem;

// truncate extends the empty file without writing data, so members of 512 MiB take no disk space
// yet report their full size to stat.
void sparseFile(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    testing_support::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Wraps open so a list of cases can compare the kind of refusal each path meets.
std::optional<Case> openFailure(const fs::path& url) {
    return failureOf([&] { OfficeContainer::open(url); });
}

TEST(OfficeContainer, AZipDocumentListsItsFilesInArchiveOrder) {
    TempDir dir;
    // A regular file opens as a ZIP archive whatever its name says.
    const auto file = dir / "Report.pages";
    // "Data/" is a folder entry; it must be dropped from the members while the entry after it
    // keeps its archive order.
    office_test::writeZip(file, {{"b.xml", bytesOf("<b/>")},
                                 {"Data/", {}},
                                 {"Data/x.png", bytesOf("png")},
                                 {".hidden", bytesOf("h")},
                                 {"a.xml", bytesOf("<a/>")}});
    const auto container = OfficeContainer::open(file);
    EXPECT_FALSE(container.isPackage());
    ASSERT_NE(container.zip(), nullptr);
    // The archive's own order is kept, not sorted, and the hidden entry is listed like any other.
    EXPECT_EQ(container.names(), (std::vector<std::string>{"b.xml", "Data/x.png", ".hidden", "a.xml"}));
    EXPECT_EQ(container.read("Data/x.png"), bytesOf("png"));
    EXPECT_FALSE(container.contains("Data/"));
    // The folder entry was never indexed, so reading it fails as an unlisted name would.
    EXPECT_EQ(failureOf([&] { container.read("Data/"); }), Case::malformed) << "a folder entry is no member";
    EXPECT_EQ(failureOf([&] { container.read("missing"); }), Case::malformed);
    // "../b.xml" is neither listed nor safe, and either is enough for malformed.
    EXPECT_EQ(failureOf([&] { container.read("../b.xml"); }), Case::malformed);
}

TEST(OfficeContainer, APackageListsEveryFileHiddenOnesIncludedInMemberOrder) {
    TempDir dir;
    // The upper-case extension is accepted because open lower-cases it before the package check.
    const auto package = dir / "Report.PAGES";
    office_test::writePackage(package, {{"Index/Document.iwa", bytesOf("doc")},
                                        {".hidden", bytesOf("h")},
                                        {"Data/b.png", bytesOf("b")},
                                        {"Data/a.png", bytesOf("a")},
                                        {"Data/.DS_Store", bytesOf("d")}});
    // Empty folders add no members, though the walk still counts them toward the entry limit.
    fs::create_directories(package / "Empty" / "Deeper");
    const auto container = OfficeContainer::open(package);
    EXPECT_TRUE(container.isPackage());
    EXPECT_EQ(container.zip(), nullptr);
    // Members are sorted, not taken in disk order. ".hidden" comes first because "." (U+002E)
    // precedes "D" (U+0044).
    EXPECT_EQ(container.names(), (std::vector<std::string>{".hidden", "Data/.DS_Store", "Data/a.png",
                                                           "Data/b.png", "Index/Document.iwa"}));
    EXPECT_EQ(container.read("Data/b.png"), bytesOf("b"));
    // Folders are walked but never become members, so reading one is refused as unlisted.
    EXPECT_EQ(failureOf([&] { container.read("Data"); }), Case::malformed) << "only files are members";
    EXPECT_EQ(failureOf([&] { container.read("Empty"); }), Case::malformed);
}

TEST(OfficeContainer, MemberOrderIsCodePointOrderOfTheComposedFormsThenBytes) {
    const std::string composed = "caf\xC3\xA9";     // é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e and a combining acute accent
    std::vector<std::string> names{"Zebra", "cafz", decomposed, "caf", composed, "\xC3\xA9t\xC3\xA9", "a"};
    // Upper-case "Zebra" sorts before "a" because U+005A precedes U+0061.
    std::sort(names.begin(), names.end(), MemberNameOrder{});
    // The two spellings of café sit together, ordered by their bytes, before "cafz" (U+00E9 > "z").
    EXPECT_EQ(names, (std::vector<std::string>{"Zebra", "a", "caf", "cafz", decomposed, composed,
                                               "\xC3\xA9t\xC3\xA9"}));
    // The two spellings compare equal as composed forms, so their bytes decide. At the fourth byte
    // 'e' (0x65) precedes 0xC3, so the decomposed spelling comes first.
    EXPECT_LT(compareMemberNames(decomposed, composed), 0);
    EXPECT_EQ(compareMemberNames(composed, composed), 0);
}

TEST(OfficeContainer, PackageRefusals) {
    TempDir dir;
    const auto make = [&](const std::string& name,
                          const office_test::Members& members = {{"a", bytesOf("a")}}) {
        const auto package = dir / name;
        office_test::writePackage(package, members);
        return package;
    };

    const auto fileLink = make("file-link.pages");
    // A relative link to a regular member inside the same package is still refused.
    fs::create_symlink("a", fileLink / "b");
    const auto folderLink = make("folder-link.key", {{"Data/a", bytesOf("a")}});
    // A link in a subfolder pointing to its parent is refused when the walk reaches it.
    fs::create_directory_symlink("..", folderLink / "Data" / "up");
    const auto target = make("target.numbers");
    // The target is a valid package, so only the link itself causes the refusal when it is opened
    // by its own name.
    fs::create_directory_symlink(target, dir / "linked.numbers");
    const auto fifo = make("fifo.pages");
    ASSERT_EQ(::mkfifo((fifo / "pipe").c_str(), 0600), 0);
    // The same name in composed and decomposed form, so only the NFC duplicate check can refuse
    // it.
    const auto twice = make("twice.pages", {{"caf\xC3\xA9", bytesOf("1")}, {"cafe\xCC\x81", bytesOf("2")}});
    const auto twiceFolders =
        make("twice-folders.pages", {{"caf\xC3\xA9/x", bytesOf("1")}, {"cafe\xCC\x81/y", bytesOf("2")}});
    const auto notText = make("not-text.pages");
    // A name that fails the UTF-8 check.
    testing_support::writeFile(notText / "bad\xFF", "x");
    // Both names are valid UTF-8 and unique, so their refusal comes from isSafeEntryName.
    const auto colon = make("colon.pages", {{"a:b", bytesOf("x")}});
    const auto backslash = make("backslash.pages", {{"a\\b", bytesOf("x")}});
    // A folder whose extension is not a package extension, and one with no extension at all.
    fs::create_directories(dir / "Folder.docx");
    fs::create_directories(dir / "plain");

    const std::vector<std::pair<fs::path, Case>> cases{
        {fileLink, Case::unsupported},
        {folderLink, Case::unsupported},
        {dir / "linked.numbers", Case::unsupported},
        {fifo, Case::unsupported},
        {twice, Case::malformed},
        {twiceFolders, Case::malformed},
        {notText, Case::malformed},
        {colon, Case::malformed},
        {backslash, Case::malformed},
        {dir / "Folder.docx", Case::unsupported},
        {dir / "plain", Case::unsupported},
        {dir / "fifo.pages" / "pipe", Case::unsupported},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url.filename().string());
        EXPECT_EQ(openFailure(url), expected);
    }
    // The missing path fails in the file system, so it surfaces as std::system_error rather than a
    // Failure case.
    EXPECT_THROW(OfficeContainer::open(dir / "missing.pages"), std::system_error);
    EXPECT_NO_THROW(OfficeContainer::open(target)) << "the link's target itself is a package";
    // The trailing separator is dropped before the stat, so the link is still not followed.
    EXPECT_EQ(openFailure(dir / "linked.numbers/"), Case::unsupported)
        << "not even with a trailing separator";
}

TEST(OfficeContainer, EntryCountLimitCountsFilesAndFolders) {
    TempDir dir;
    const auto package = dir / "Many.key";
    fs::create_directories(package / "Data");
    // The loop writes 19,998 files, and with the Data folder that is 19,999 items, exactly the
    // limit. The extra file below makes 20,000.
    for (std::size_t i = 1; i < OfficeContainer::maximumPackageEntries; ++i)
        testing_support::writeFile(package / "Data" / std::to_string(i), "");
    EXPECT_EQ(OfficeContainer::open(package).names().size(), OfficeContainer::maximumPackageEntries - 1)
        << "19,998 files and one folder";
    testing_support::writeFile(package / "one-more", "");
    EXPECT_EQ(openFailure(package), Case::limitExceeded);
}

TEST(OfficeContainer, PathDepthLimit) {
    TempDir dir;
    const auto package = dir / "Deep.pages";
    fs::path folder = package;
    // The loop adds 62 "d" folders, so the file beneath them has 63 components and 62 slashes, the
    // deepest a member may be.
    for (std::size_t i = 1; i < OfficeContainer::maximumPathComponents; ++i) folder /= "d";
    fs::create_directories(folder);
    testing_support::writeFile(folder / "file", "x");
    const auto container = OfficeContainer::open(package);
    ASSERT_EQ(container.names().size(), 1u);
    EXPECT_EQ(std::count(container.names()[0].begin(), container.names()[0].end(), '/'), 62);
    EXPECT_EQ(container.read(container.names()[0]), bytesOf("x"));
    // "e" is a 63rd component and still allowed; the file "f" inside it would be a 64th.
    fs::create_directory(folder / "e");
    EXPECT_NO_THROW(OfficeContainer::open(package)) << "a folder of 63 components";
    testing_support::writeFile(folder / "e" / "f", "");
    EXPECT_EQ(openFailure(package), Case::limitExceeded) << "a file of 64 components";
}

TEST(OfficeContainer, SizeLimitsOfSparseFiles) {
    TempDir dir;
    const auto package = dir / "Large.numbers";
    // Four parts of 536,870,912 bytes sum to 2,147,483,648, equal to maximumPackageSize.
    for (int i = 0; i < 4; ++i)
        sparseFile(package / ("part" + std::to_string(i)), OfficeContainer::maximumMemberSize);
    EXPECT_EQ(OfficeContainer::open(package).names().size(), 4u) << "exactly 2 GiB in all";
    sparseFile(package / "more", 1);
    EXPECT_EQ(openFailure(package), Case::limitExceeded) << "one byte over 2 GiB in all";
    fs::remove(package / "more");
    fs::remove(package / "part3");
    // A single file of 536,870,913 bytes, over maximumMemberSize even though the total is now
    // under the package limit.
    sparseFile(package / "part3", OfficeContainer::maximumMemberSize + 1);
    EXPECT_EQ(openFailure(package), Case::limitExceeded) << "one file one byte over 512 MiB";
}

// The container is opened once, then the package is altered on disk, so each read must detect the
// change itself.
TEST(OfficeContainer, MemberReadsFollowNoLinkSwappedInAfterOpening) {
    TempDir dir;
    const auto package = dir / "Swap.pages";
    office_test::writePackage(package,
                              {{"Data/a.png", bytesOf("a")}, {"b", bytesOf("b")}, {"c", bytesOf("c")}});
    testing_support::writeFile(dir / "secret", "secret");
    const auto container = OfficeContainer::open(package);

    fs::remove(package / "b");
    // The member becomes a link to a file outside the package; read's stat and O_NOFOLLOW refuse
    // it.
    fs::create_symlink(dir / "secret", package / "b");
    EXPECT_EQ(failureOf([&] { container.read("b"); }), Case::unsupported);

    fs::rename(package / "Data", package / "Data-moved");
    // A folder on the path becomes a link to its moved copy, so opening it fails with ELOOP and is
    // refused.
    fs::create_directory_symlink(package / "Data-moved", package / "Data");
    EXPECT_EQ(failureOf([&] { container.read("Data/a.png"); }), Case::unsupported);

    fs::remove(package / "c");
    // The member becomes a folder; the stat before the open refuses it.
    fs::create_directory(package / "c");
    EXPECT_EQ(failureOf([&] { container.read("c"); }), Case::unsupported);

    // With the link removed, the folder no longer exists, and that error surfaces from the file
    // system.
    fs::remove(package / "Data");
    EXPECT_THROW(container.read("Data/a.png"), std::system_error) << "a member gone since";
    // The member is back but over the size limit, which the check on the open descriptor refuses.
    sparseFile(package / "Data" / "a.png", OfficeContainer::maximumMemberSize + 1);
    EXPECT_EQ(failureOf([&] { container.read("Data/a.png"); }), Case::unsupported) << "grown over the limit";
}

}  // namespace
}  // namespace zorvane
