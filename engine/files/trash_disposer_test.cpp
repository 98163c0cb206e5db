/*
 * Tests TrashDisposer and the platform trash helpers against real folders. It covers where an item
 * lands, the info file written for it, how entry names are chosen and cut to fit, taking an item
 * back out, and trashes on volumes other than home. Each test runs under IsolatedHome so the home
 * Trash lives in a throwaway data home. Volume cases mount tmpfs or bindfs and need the privilege
 * to do so. Several tests check that hasTrashFor changes nothing on the drive and that a failed
 * dispose leaves behind no Trash folder it made.
 */
#include "engine/files/trash_disposer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/file_status.h"
#include "platform/fs/trash.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::bytesOf;
using testing_support::IsolatedHome;
using testing_support::readFile;
using testing_support::ScopedMount;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

using testing_support::infoFileOf;

// Reads a whole file as text for matching info files.
std::string textOf(const fs::path& path) {
    auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The effective uid as text, the suffix of a per-user volume trash (.Trash-<uid>) and the
// subfolder name in a shared .Trash.
const std::string kUid = std::to_string(::geteuid());

// Disposes a file from a TempDir and checks its path in the home Trash, the unchanged inode and
// the exact info file. It then probes isInTrash on the item, the trash root, the original, a
// look-alike folder name and a link to the item.
TEST(TrashDisposerTest, AFileGoesToTheHomeTrashWithAValidInfoFile) {
    IsolatedHome home;
    TempDir dir;
    const auto original = dir / "report 1.pdf";
    writeFile(original, "report");
    // Compared after the move to tell a rename from a copy.
    const auto inode = platform::fs::statNoFollow(original).inode;
    TrashDisposer disposer;

    const auto trashed = disposer.dispose(original);

    ASSERT_TRUE(trashed);
    EXPECT_EQ(*trashed, home.dataHome() / "Trash/files/report 1.pdf");
    EXPECT_FALSE(fs::exists(original));
    EXPECT_EQ(platform::fs::statNoFollow(*trashed).inode, inode) << "moved, not copied";
    // Exactly three newline-terminated lines: the header, Path with the percent-encoded original
    // path, and a DeletionDate in seconds with no zone.
    const std::regex info("\\[Trash Info\\]\nPath=" + platform::fs::encodeTrashInfoPath(original.string()) +
                          "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(textOf(infoFileOf(*trashed)), info)) << textOf(infoFileOf(*trashed));
    // The space in the name must come out as %20.
    EXPECT_NE(platform::fs::encodeTrashInfoPath(original.string()).find("report%201.pdf"), std::string::npos);

    EXPECT_TRUE(disposer.isInTrash(*trashed));
    // The Trash folder itself does not count as lying inside it.
    EXPECT_FALSE(disposer.isInTrash(home.dataHome() / "Trash")) << "the trash folder itself";
    EXPECT_FALSE(disposer.isInTrash(original));
    // Trash-other only shares a prefix with Trash.
    EXPECT_FALSE(disposer.isInTrash(home.dataHome() / "Trash-other/x"));
    fs::create_symlink(*trashed, dir / "link");
    EXPECT_TRUE(disposer.isInTrash(dir / "link")) << "links are resolved first";
}

// files/a.txt is taken by a stale entry with no info file, so the first disposal of an a.txt must
// pick another name. Two disposals of a.txt from different folders must get two further distinct
// names, each with its info file.
TEST(TrashDisposerTest, TakenNamesMoveOnToTheNextName) {
    IsolatedHome home;
    TempDir dir;
    const auto files = home.dataHome() / "Trash/files";
    fs::create_directories(files);
    writeFile(files / "a.txt", "stale, without an info file");
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    writeFile(dir / "one/a.txt", "one");
    writeFile(dir / "two/a.txt", "two");
    TrashDisposer disposer;

    const auto first = disposer.dispose(dir / "one/a.txt");
    const auto second = disposer.dispose(dir / "two/a.txt");

    ASSERT_TRUE(first && second);
    std::set<fs::path> names{files / "a.txt", *first, *second};
    // Three distinct paths: the stale file and both new entries.
    EXPECT_EQ(names.size(), 3U);
    EXPECT_EQ(readFile(files / "a.txt"), bytesOf("stale, without an info file"));
    EXPECT_FALSE(fs::exists(home.dataHome() / "Trash/info/a.txt.trashinfo"))
        << "the stale name's reservation is undone";
    EXPECT_EQ(readFile(*first), bytesOf("one"));
    EXPECT_EQ(readFile(*second), bytesOf("two"));
    EXPECT_TRUE(fs::exists(infoFileOf(*first)));
    EXPECT_TRUE(fs::exists(infoFileOf(*second)));
}

// A name with a newline and '=' is percent-encoded, so the info file keeps exactly three lines and
// no Path line can be added.
TEST(TrashDisposerTest, ANameWithANewlineCannotInjectALine) {
    IsolatedHome home;
    TempDir dir;
    const auto original = dir / "evil\nPath=passwd";
    writeFile(original, "x");
    const auto trashed = TrashDisposer().dispose(original);
    ASSERT_TRUE(trashed);
    const auto info = textOf(infoFileOf(*trashed));
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 3) << info;
    // The newline becomes %0A and '=' becomes %3D.
    EXPECT_NE(info.find("evil%0APath%3Dpasswd\n"), std::string::npos) << info;
}

// The name is 254 bytes (250 plus .jpg); adding .trashinfo makes 264, over the 255-byte limit, so
// dispose must shorten it. A second item with the same name still needs its own entry and info
// file.
TEST(TrashDisposerTest, ALongNameStillFitsWithItsInfoFile) {
    IsolatedHome home;
    TempDir dir;
    const std::string name = std::string(250, 'n') + ".jpg";
    writeFile(dir / name, "x");
    writeFile(dir / "copy", "y");
    const auto first = TrashDisposer().dispose(dir / name);
    // The second item takes the name the first one had.
    fs::rename(dir / "copy", dir / name);
    const auto second = TrashDisposer().dispose(dir / name);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::exists(infoFileOf(*first)));
    EXPECT_TRUE(fs::exists(infoFileOf(*second)));
}

// Tables trashEntryName for inputs and attempt numbers. Results are at most 245 bytes, keep the
// extension when room allows, are never empty, start with a dot only when the input did, and cut
// at code point boundaries. Inputs of up to 255 bytes are also disposed for real, to check that
// the entry takes that name.
TEST(TrashDisposerTest, ANameCutToFitIsNeverEmptyHiddenOrCutInsideACharacter) {
    IsolatedHome home;
    TempDir dir;
    const std::string continuation(300, '\x80');
    std::string faces;  // U+1F600, four bytes each
    // 300 bytes in all. Cutting at 245 would split the 62nd character, so 244 bytes (61 × 4) are
    // expected.
    for (int i = 0; i < 75; ++i) faces += "\xF0\x9F\x98\x80";
    std::string marked = "e";  // one character under 150 combining acute accents
    // 1 + 150 × 2 = 301 bytes. At 245 the cut falls right after the 122nd accent (1 + 244), a code
    // point boundary, so all 245 bytes stay.
    for (int i = 0; i < 150; ++i) marked += "\xCC\x81";
    // 255 bytes fits as a filename but not with .trashinfo added, so the stem drops to 241 and
    // .jpg keeps the total at 245.
    const std::string exact = std::string(251, 'a') + ".jpg";
    struct Case {
        const char* what;
        std::string name;
        int attempt;
        std::string expected;  // 245 bytes at most, so NAME.trashinfo fits 255
    };
    // For the second name, ".2" goes before the extension: 239 + 6 = 245. When the extension alone
    // exceeds the room, it is cut itself: "a." + 243 = 245.
    const Case cases[] = {
        {"300 continuation bytes", continuation, 1, std::string(245, '\x80')},
        {"300 continuation bytes and .jpg", continuation + ".jpg", 1, std::string(241, '\x80') + ".jpg"},
        {"the same, second name", continuation + ".jpg", 2, std::string(239, '\x80') + ".2.jpg"},
        {"300 bytes of four-byte characters", faces, 1, faces.substr(0, 244)},
        {"one character under 150 marks", marked, 1, marked.substr(0, 245)},
        {"exactly 255 bytes", exact, 1, std::string(241, 'a') + ".jpg"},
        {"a hidden name that fits", ".jpg", 1, ".jpg"},
        {"an extension longer than the room", "a." + std::string(250, 'x'), 1, "a." + std::string(243, 'x')},
    };
    for (const auto& c : cases) {
        const auto name = platform::fs::trashEntryName(c.name, c.attempt);
        EXPECT_EQ(name, c.expected) << c.what;
        EXPECT_FALSE(name.empty()) << c.what;
        EXPECT_LE(name.size() + std::string_view(".trashinfo").size(), 255U) << c.what;
        EXPECT_TRUE(name[0] != '.' || c.name[0] == '.') << c.what << ": hidden";
        // Names that can exist on disk go to the Trash under that name.
        if (c.attempt == 1 && c.name.size() <= 255) {
            writeFile(dir / c.name, "x");
            // Each input is a different name, so every disposal here is a first attempt in the
            // home Trash.
            const auto trashed = TrashDisposer().dispose(dir / c.name);
            ASSERT_TRUE(trashed) << c.what;
            EXPECT_EQ(trashed->filename().string(), c.expected) << c.what;
            EXPECT_TRUE(fs::exists(infoFileOf(*trashed))) << c.what;
        }
    }
}

// takeOutOfTrash onto an occupied path must throw file_exists and move nothing. Once the path is
// freed, it moves the item back and deletes its info file.
TEST(TrashDisposerTest, TakingOutRestoresTheItemAndRemovesItsInfoFile) {
    IsolatedHome home;
    TempDir dir;
    writeFile(dir / "a.txt", "a");
    const auto trashed = TrashDisposer().dispose(dir / "a.txt");
    ASSERT_TRUE(trashed);

    // A new file now takes the original path, so the restore must not replace it.
    writeFile(dir / "a.txt", "newcomer");
    try {
        takeOutOfTrash(*trashed, dir / "a.txt");
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_EQ(readFile(dir / "a.txt"), bytesOf("newcomer"));
    EXPECT_TRUE(fs::exists(*trashed));
    EXPECT_TRUE(fs::exists(infoFileOf(*trashed)));

    fs::remove(dir / "a.txt");
    takeOutOfTrash(*trashed, dir / "a.txt");
    EXPECT_EQ(readFile(dir / "a.txt"), bytesOf("a"));
    EXPECT_FALSE(fs::exists(*trashed));
    EXPECT_FALSE(fs::exists(infoFileOf(*trashed)));
}

// An item on a separate tmpfs goes to .Trash-<uid> at the top of that volume, created with mode
// 0700. Its info file records the path relative to the volume top, and nothing goes to the home
// Trash.
TEST(TrashDisposerTest, AnItemOnAnotherDeviceGoesToThatDevicesTrash) {
    IsolatedHome home;
    auto volume = ScopedMount::tryMount("tmpfs", "size=4m");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting tmpfs");
    fs::create_directory(*volume / "photos");
    const auto original = *volume / "photos/a.jpg";
    writeFile(original, "a");
    const auto inode = platform::fs::statNoFollow(original).inode;
    TrashDisposer disposer;

    const auto trashed = disposer.dispose(original);

    ASSERT_TRUE(trashed);
    const auto trash = *volume / (".Trash-" + kUid);
    EXPECT_EQ(*trashed, trash / "files/a.jpg");
    EXPECT_EQ(platform::fs::statNoFollow(*trashed).inode, inode) << "moved, not copied";
    EXPECT_EQ(platform::fs::statNoFollow(trash).permissions, 0700U);
    EXPECT_NE(textOf(infoFileOf(*trashed)).find("\nPath=photos/a.jpg\n"), std::string::npos)
        << "relative to the top of its volume";
    EXPECT_FALSE(fs::exists(home.dataHome() / "Trash/files/a.jpg"));
    EXPECT_TRUE(disposer.isInTrash(*trashed));
    EXPECT_FALSE(disposer.isInTrash(*volume / "photos"));

    // The volume trash's info file is deleted by takeOutOfTrash as well.
    takeOutOfTrash(*trashed, original);
    EXPECT_FALSE(fs::exists(infoFileOf(*trashed)));
}

// A shared .Trash at the volume top is used only when it is a real folder with mode 01777. A
// symlink to such a folder is passed over in favour of .Trash-<uid>; a real one gets the entry in
// its <uid> subfolder.
TEST(TrashDisposerTest, ASharedTrashIsUsedOnlyWhenItIsARealStickyFolder) {
    IsolatedHome home;
    auto volume = ScopedMount::tryMount("tmpfs", "size=4m");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting tmpfs");
    fs::create_directory(*volume / "real-shared");
    // 01777 means sticky and writable by everyone.
    ASSERT_EQ(::chmod((*volume / "real-shared").c_str(), 01777), 0);
    fs::create_directory_symlink(*volume / "real-shared", *volume / ".Trash");
    writeFile(*volume / "a", "a");
    auto trashed = TrashDisposer().dispose(*volume / "a");
    ASSERT_TRUE(trashed);
    EXPECT_EQ(*trashed, *volume / (".Trash-" + kUid) / "files/a") << "a linked .Trash is not used";

    fs::remove(*volume / ".Trash");
    fs::create_directory(*volume / ".Trash");
    ASSERT_EQ(::chmod((*volume / ".Trash").c_str(), 01777), 0);
    writeFile(*volume / "b", "b");
    trashed = TrashDisposer().dispose(*volume / "b");
    ASSERT_TRUE(trashed);
    EXPECT_EQ(*trashed, *volume / ".Trash" / kUid / "files/b");
    EXPECT_TRUE(TrashDisposer().isInTrash(*trashed));
}

// On a read-only volume, dispose must throw std::system_error and leave the file readable in
// place. No copy may go to the home Trash on the other device either.
TEST(TrashDisposerTest, AVolumeWithoutAUsableTrashLeavesTheItemInPlace) {
    IsolatedHome home;
    auto volume = ScopedMount::tryMount("tmpfs", "size=4m");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting tmpfs");
    writeFile(*volume / "a", "a");
    ASSERT_TRUE(volume->remountReadOnly());
    EXPECT_THROW(TrashDisposer().dispose(*volume / "a"), std::system_error);
    EXPECT_EQ(readFile(*volume / "a"), bytesOf("a"));
    EXPECT_FALSE(fs::exists(home.dataHome() / "Trash/files/a"));
}

// What an ordinary user (uid and gid 65534) finds on a drive whose top folder root set up: run in
// a child process that drops to that user, since identity is the whole point. Looking makes
// nothing; the move makes the Trash where the look found room for it.
TEST(TrashDisposerTest, AnOrdinaryUserHasATrashOnlyWhereTheDriveLeavesRoomForOne) {
    // Dropping to uid 65534 in the child needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    // topMode is the mode set on the volume top. trash is the folder the move should create,
    // relative to the top, and is checked only when found is true.
    struct Row {
        const char* name;
        mode_t topMode;
        bool sharedTrash;  // a sticky, world-writable $topdir/.Trash
        bool found;
        const char* trash;  // relative to the top
    };
    // A root-owned 0755 top leaves no room. A sticky world-writable top lets the user make
    // .Trash-65534. A shared sticky .Trash gives .Trash/65534.
    const Row rows[] = {
        {"root-owned top", 0755, false, false, ""},
        {"world-writable sticky top", 01777, false, true, ".Trash-65534"},
        {"root-owned top with a shared .Trash", 0755, true, true, ".Trash/65534"},
    };
    for (const auto& row : rows) {
        IsolatedHome home;  // root's, 0700: out of the user's reach, and on another device
        auto volume = ScopedMount::tryMount("tmpfs", "size=1m");
        BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting tmpfs");
        ASSERT_EQ(::chmod(volume->path().c_str(), row.topMode), 0);
        if (row.sharedTrash) {
            fs::create_directory(*volume / ".Trash");
            ASSERT_EQ(::chmod((*volume / ".Trash").c_str(), 01777), 0);
        }
        // Writable by all, so the dropped user can create the item.
        fs::create_directory(*volume / "shared");
        ASSERT_EQ(::chmod((*volume / "shared").c_str(), 0777), 0);
        const auto item = *volume / "shared/photo.jpg";
        // Snapshot taken so the child can detect anything that hasTrashFor creates.
        const auto before = testing_support::treeOf(volume->path());
        // Exit code: 1 found, plus 2 when the look changed the drive, plus 4 when the move failed.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The group is dropped first, because after setuid gives up root the process can no
            // longer change its gid; exit code 8 reports that the drop failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(8);
            const bool found = TrashDisposer().hasTrashFor(item);
            const bool changed = testing_support::treeOf(volume->path()) != before;
            // Created after the look, so making the item is not counted as a change the look made.
            writeFile(item, "photo");
            bool moved = false;
            try {
                // A move is tried only when a trash was found; a throw or an empty result both
                // count as not moved.
                moved = found && TrashDisposer().dispose(item).has_value();
            } catch (const std::exception&) {
            }
            ::_exit((found ? 1 : 0) | (changed ? 2 : 0) | (found && !moved ? 4 : 0));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid) << row.name;
        ASSERT_TRUE(WIFEXITED(status)) << row.name;
        // Only 0 or 1 passes; any other value carries the bits listed in the message.
        EXPECT_EQ(WEXITSTATUS(status), row.found ? 1 : 0) << row.name << ": 2 the look changed the drive, 4 "
                                                          << "the move failed, 8 no ordinary user";
        if (row.found) {
            const auto trash = platform::fs::statNoFollow(*volume / row.trash);
            EXPECT_TRUE(trash.isDirectory()) << row.name;
            // Owned by 65534, so it was made by the child's move and not by the setup.
            EXPECT_EQ(trash.owner, 65534U) << row.name << ": made by the move";
        }
    }
}

// A look for the Trash before any work makes nothing, whichever Trash it finds room for: a refused
// file leaves the drive as it was.
TEST(TrashDisposerTest, LookingForTheTrashMakesNothing) {
    IsolatedHome home;
    TempDir dir;
    writeFile(dir / "photo.jpg", "photo");
    // The home Trash may not exist yet; the look must not create it.
    const auto homeBefore = testing_support::treeOf(home.home());
    EXPECT_TRUE(TrashDisposer().hasTrashFor(dir / "photo.jpg"));
    EXPECT_EQ(testing_support::treeOf(home.home()), homeBefore) << "the home Trash was made by a look";

    auto volume = ScopedMount::tryMount("tmpfs", "size=1m");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting tmpfs");
    fs::create_directory(*volume / "photos");
    writeFile(*volume / "photos/a.jpg", "a");
    const auto before = testing_support::treeOf(volume->path());
    EXPECT_TRUE(TrashDisposer().hasTrashFor(*volume / "photos/a.jpg"));
    EXPECT_EQ(testing_support::treeOf(volume->path()), before) << "the drive's Trash was made by a look";
    // Where the Trash's name is taken by a file, there is none, and still nothing changes.
    writeFile(*volume / (".Trash-" + kUid), "not a folder");
    // A file in the name's place means no trash, and hasTrashFor must not replace it.
    EXPECT_FALSE(TrashDisposer().hasTrashFor(*volume / "photos/a.jpg"));
    fs::remove(*volume / (".Trash-" + kUid));
    // A read-only drive leaves no room for a Trash, so the answer is false.
    ASSERT_TRUE(volume->remountReadOnly());
    EXPECT_FALSE(TrashDisposer().hasTrashFor(*volume / "photos/a.jpg")) << "a read-only drive";
}

// A move whose rename is refused (here: the item is a mount point) removes the Trash folders it made
// for it, also when many such moves run at once, and never those that took an item meanwhile.
TEST(TrashDisposerTest, ATrashThatAMoveMadeAndCouldNotUseIsRemovedAgain) {
    IsolatedHome home;
    auto volume = ScopedMount::tryMount("tmpfs", "size=4m");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting tmpfs");
    std::vector<std::unique_ptr<ScopedMount>> busy;
    // Four tmpfs mounts on folders of the volume. Renaming a mount point is refused, so disposing
    // any of them fails after the move has begun making its Trash.
    for (int i = 0; i < 4; ++i) {
        const auto folder = *volume / ("busy " + std::to_string(i));
        fs::create_directory(folder);
        busy.push_back(ScopedMount::tryMount("tmpfs", "size=1m", folder));
        BRIMVALER_REQUIRE_PRIVILEGE(busy.back(), "mounting tmpfs on a folder");
    }
    const auto before = testing_support::treeOf(volume->path());
    // Disposes every item on its own thread at once and counts the moves that returned a path; a
    // system_error counts as none.
    const auto disposeAll = [](const std::vector<fs::path>& items) {
        std::vector<std::thread> threads;
        std::atomic<int> moved{0};
        for (const auto& item : items) {
            threads.emplace_back([&moved, item] {
                try {
                    moved += TrashDisposer().dispose(item).has_value();
                } catch (const std::system_error&) {
                }
            });
        }
        for (auto& thread : threads) thread.join();
        return moved.load();
    };
    std::vector<fs::path> refused;
    for (int i = 0; i < 4; ++i) refused.push_back(*volume / ("busy " + std::to_string(i)));
    // Fifty rounds let concurrent refused moves race on making and removing the same Trash
    // folders; after every round the tree must be as before.
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(disposeAll(refused), 0);
        ASSERT_EQ(testing_support::treeOf(volume->path()), before) << "round " << round;
    }

    // Refused and accepted moves at once: what took an item stays, and only that.
    std::vector<fs::path> mixed = refused;
    // Twelve movable files run alongside the four refused mount points.
    for (int i = 0; i < 12; ++i) {
        mixed.push_back(*volume / ("photo " + std::to_string(i) + ".jpg"));
        writeFile(mixed.back(), "photo");
    }
    EXPECT_EQ(disposeAll(mixed), 12);
    const auto trash = volume->path() / (".Trash-" + kUid);
    for (int i = 0; i < 12; ++i) {
        // The Trash folders the moves made must survive wherever an accepted move put a file in
        // them.
        EXPECT_TRUE(fs::exists(trash / "files" / ("photo " + std::to_string(i) + ".jpg"))) << i;
    }
    // The refused mount points are still folders in place.
    for (const auto& item : refused) EXPECT_TRUE(fs::is_directory(item));
}

// For real on FUSE drives (bindfs): one that shows every folder open to all, where a Trash made
// there could never be private, and one that refuses the no-replace rename the move makes. A look
// finds room and makes nothing; the move makes the Trash, cannot use it and removes it.
TEST(TrashDisposerTest, OnAFuseDriveATrashThatCannotServeIsNotLeftBehind) {
    IsolatedHome home;
    // Each option set gets a fresh source folder and its own bindfs view.
    for (const char* perms : {"--perms=a+rwx", "--perms=u+rwX"}) {
        TempDir source;
        BRIMVALER_BINDFS_OR_SKIP(drive, source.path(), perms);
        fs::create_directory(*drive / "photos");
        writeFile(*drive / "photos/a.jpg", "a");
        const auto before = testing_support::treeOf(drive->path());
        // A look finds room for a Trash, yet the move below must still fail.
        EXPECT_TRUE(TrashDisposer().hasTrashFor(*drive / "photos/a.jpg")) << perms;
        EXPECT_EQ(testing_support::treeOf(drive->path()), before) << perms << ": made by a look";
        EXPECT_THROW(TrashDisposer().dispose(*drive / "photos/a.jpg"), std::system_error) << perms;
        EXPECT_EQ(testing_support::treeOf(drive->path()), before) << perms << ": left by the move";
        // Checked through the source directory as well as through the FUSE view, so nothing hidden
        // was left in it.
        EXPECT_EQ(testing_support::treeOf(source.path()), before) << perms;
    }
}

}  // namespace
}  // namespace zorvane
