/*
 * Exercises ScratchDirectory, the private hidden folder made beside a target file, along with the
 * static sweeps that delete such folders. Each test builds folders inside a TempDir and then calls
 * either the instance methods (url, beginCommitting, endCommitting, remove) or the sweeps
 * (discardEntries, discardAll, discardAllAfterCommits, sweepAbandonedIn, sweepIfAbandoned). It
 * then checks what is left on disk. The sweep tests rely on one ordering: between beginCommitting
 * and endCommitting a folder is skipped by every sweep, and the waiting sweep blocks until
 * endCommitting runs. Tests that need a second device mount tmpfs or bindfs through the test
 * helpers, gated on having the privilege to do so.
 */
#include "engine/files/scratch_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "platform/fs/volume_probe.h"
#include "platform/runtime/task_context.h"
#include "tests/support/folder_events.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::bytesOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

using Use = ScratchDirectory::Use;

// Checks the folder's place, name pattern and mode. It also checks that beginCommitting is
// exclusive, that a surplus endCommitting is harmless, and that a removed folder is gone from disk
// and can no longer begin committing.
TEST(ScratchDirectoryTest, APrivateFolderBesideTheTargetUntilRemoved) {
    TempDir dir;
    fs::path url;
    {
        ScratchDirectory scratch(dir / "photo.png", Use::compression);
        url = scratch.url();
        EXPECT_EQ(url.parent_path(), dir.path());
        // The name must be ".Brimvaler-" plus an uppercase version-4 UUID: the third group starts
        // with 4 and the fourth group with 8, 9, A or B.
        EXPECT_TRUE(std::regex_match(
            url.filename().string(),
            std::regex(R"(\.Brimvaler-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})")))
            << url;
        // 0700 means only the owner may list, enter or write the folder.
        EXPECT_EQ(platform::fs::statNoFollow(url).permissions, 0700U);
        writeFile(url / "photo.png", "candidate");

        EXPECT_TRUE(scratch.beginCommitting());
        // A second begin while a commit is open must be refused.
        EXPECT_FALSE(scratch.beginCommitting());
        scratch.endCommitting();
        // The second end has no open commit to close; the next begin shows it left the state
        // usable.
        scratch.endCommitting();
        EXPECT_TRUE(scratch.beginCommitting());
        scratch.endCommitting();

        scratch.remove();
        EXPECT_FALSE(fs::exists(url));
        // After remove, committing is refused, which is how a holder learns its folder is gone.
        EXPECT_FALSE(scratch.beginCommitting());
    }
    // The folder is held by unique_ptr so that reset runs the destructor at a chosen point while
    // its url is still known.
    auto other = std::make_unique<ScratchDirectory>(dir / "photo.png", Use::compression);
    EXPECT_NE(other->url(), url);
    // The url is copied first because other no longer exists after reset.
    const auto otherUrl = other->url();
    other.reset();
    EXPECT_FALSE(fs::exists(otherUrl)) << "destruction removes the folder";
}

// The fake environment offers a replacement folder. When the offer lies in dir, on the target's
// device, the offered folder becomes the scratch folder itself and is deleted with it. When it
// lies on a separate tmpfs, the offer is dropped together with its content, and a .Brimvaler-
// folder beside the target is used instead.
TEST(ScratchDirectoryTest, AnOfferedFolderIsUsedOnlyOnTheTargetsDevice) {
    TempDir dir;
    testing_support::FakeEnvironment fake;
    // While scope lives, the code under test asks fake for the item replacement folder.
    platform::fs::ScopedEnvironment scope(fake);
    fake.setItemReplacementDirectory([&](const fs::path&) -> std::optional<fs::path> {
        fs::create_directory(dir / "offered");
        return dir / "offered";
    });
    {
        ScratchDirectory scratch(dir / "a.png", Use::compression);
        EXPECT_EQ(scratch.url(), dir / "offered");
    }
    // The accepted offer is removed on destruction just like a folder the class made itself.
    EXPECT_FALSE(fs::exists(dir / "offered"));

    auto elsewhere = testing_support::ScopedMount::tryMount("tmpfs", "size=1m");
    BRIMVALER_REQUIRE_PRIVILEGE(elsewhere, "mounting tmpfs");
    fake.setItemReplacementDirectory([&](const fs::path&) -> std::optional<fs::path> {
        fs::create_directory(*elsewhere / "offered");
        // The leftover file shows that a rejected offer is removed with its content, not only when
        // empty.
        writeFile(*elsewhere / "offered/leftover", "x");
        return *elsewhere / "offered";
    });
    ScratchDirectory scratch(dir / "a.png", Use::compression);
    EXPECT_EQ(scratch.url().parent_path(), dir.path());
    EXPECT_EQ(scratch.url().filename().string().rfind(".Brimvaler-", 0), 0U);
    EXPECT_FALSE(fs::exists(*elsewhere / "offered"));
}

// Three folders with two uses. discardEntries(Use::conversion) takes only the conversion folder.
// discardAll then takes the idle compression folder but not the one between begin and end of a
// commit.
TEST(ScratchDirectoryTest, SweepsNeverSelectACommittingFolder) {
    TempDir dir;
    ScratchDirectory committing(dir / "a", Use::compression);
    ScratchDirectory idle(dir / "b", Use::compression);
    ScratchDirectory conversion(dir / "c", Use::conversion);
    ASSERT_TRUE(committing.beginCommitting());

    ScratchDirectory::discardEntries(Use::conversion);
    EXPECT_FALSE(fs::exists(conversion.url()));
    EXPECT_TRUE(fs::exists(idle.url()));
    // beginCommitting on a swept folder returns false.
    EXPECT_FALSE(conversion.beginCommitting());

    ScratchDirectory::discardAll();
    EXPECT_FALSE(fs::exists(idle.url()));
    EXPECT_FALSE(idle.beginCommitting());
    EXPECT_TRUE(fs::exists(committing.url()));

    // Closing the commit that shielded the folder leaves it able to commit again.
    committing.endCommitting();
    EXPECT_TRUE(committing.beginCommitting()) << "a committing folder stays usable after the sweep";
    committing.endCommitting();
}

// Symlinks to a folder and a file sit at the top and deep inside the scratch folder. remove must
// delete the links themselves, leaving both targets and their content intact.
TEST(ScratchDirectoryTest, RemovalNeverFollowsALink) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    writeFile(dir / "outside/keep.txt", "keep");
    writeFile(dir / "keep.txt", "keep");
    ScratchDirectory scratch(dir / "a", Use::compression);
    fs::create_directories(scratch.url() / "package/Data");
    writeFile(scratch.url() / "package/Data/image.jpg", "x");
    // The nested link below covers a link met deep in the tree, not just at the top.
    fs::create_symlink(dir / "outside", scratch.url() / "folder-link");
    fs::create_symlink(dir / "keep.txt", scratch.url() / "file-link");
    fs::create_symlink(dir / "outside", scratch.url() / "package/Data/deep-link");

    scratch.remove();

    EXPECT_FALSE(fs::exists(scratch.url()));
    EXPECT_EQ(readFile(dir / "outside/keep.txt"), bytesOf("keep"));
    EXPECT_EQ(readFile(dir / "keep.txt"), bytesOf("keep"));
}

// A tmpfs mounted inside the scratch folder holds a file. remove must delete the candidate on the
// folder's own device and leave the mounted file untouched.
TEST(ScratchDirectoryTest, RemovalNeverCrossesIntoAnotherDevice) {
    TempDir dir;
    ScratchDirectory scratch(dir / "a", Use::compression);
    fs::create_directory(scratch.url() / "mounted");
    // The third argument mounts the tmpfs at that path instead of a fresh one.
    auto mount = testing_support::ScopedMount::tryMount("tmpfs", "size=1m", scratch.url() / "mounted");
    BRIMVALER_REQUIRE_PRIVILEGE(mount, "mounting tmpfs");
    writeFile(*mount / "other-device.txt", "keep");
    writeFile(scratch.url() / "candidate", "x");

    scratch.remove();

    EXPECT_EQ(readFile(*mount / "other-device.txt"), bytesOf("keep"));
    EXPECT_FALSE(fs::exists(scratch.url() / "candidate"));
}

// Builds 300 nested levels, each with a file and an empty subfolder, then requires remove to leave
// nothing at all.
TEST(ScratchDirectoryTest, AScratchFolderHoldingA300DeepTreeIsRemovedWhole) {
    TempDir dir;
    ScratchDirectory scratch(dir / "a", Use::compression);
    auto folder = scratch.url();
    for (int depth = 0; depth < 300; ++depth) {
        // Each level adds two characters to the path, so the deepest folder is about 600
        // characters below the scratch folder.
        folder /= "d";
        fs::create_directory(folder);
        writeFile(folder / "f", "x");
        fs::create_directory(folder / "empty");
    }

    scratch.remove();

    EXPECT_FALSE(fs::exists(scratch.url()));
    // An empty dir also shows that no lock file or sibling was left beside the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// With no folder committing, the waiting discard must return at once and still delete the idle
// folder.
TEST(ScratchDirectoryTest, DiscardAfterCommitsReturnsWhenNothingCommits) {
    TempDir dir;
    ScratchDirectory idle(dir / "a", Use::compression);
    // A wait for the limit would hang the test far beyond its time-out.
    ScratchDirectory::discardAllAfterCommits(std::chrono::hours(1));
    EXPECT_FALSE(fs::exists(idle.url()));
}

// A thread whose stop was already requested calls discardAllAfterCommits while a folder is
// committing. It must not return during the sleep, must return without throwing once the commit
// ends, and must leave the committing folder on disk.
TEST(ScratchDirectoryTest, DiscardAfterCommitsWaitsForACommitEvenWhenCancelled) {
    TempDir dir;
    ScratchDirectory committing(dir / "a", Use::compression);
    ASSERT_TRUE(committing.beginCommitting());
    std::atomic<bool> returned{false};
    std::atomic<bool> threw{false};
    std::thread quitting([&] {
        std::stop_source stop;
        stop.request_stop();
        // The scope makes the requested stop visible to the wait; the test requires the wait to
        // keep going regardless.
        platform::StopTokenScope scope(stop.get_token());
        try {
            ScratchDirectory::discardAllAfterCommits(std::chrono::hours(1));
        } catch (...) {
            threw = true;
        }
        returned = true;
    });
    // An early return would show up within these 200 ms; a pass does not prove how much longer the
    // wait would last.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "the wait ended while a folder was committing";
    committing.endCommitting();
    quitting.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(threw.load());
    EXPECT_TRUE(fs::exists(committing.url())) << "the committing folder's owner removes it";
}

// Creates a folder whose access and modification times are both set to modified, in whole seconds.
// When owner is given, it also chowns the folder, so sweep cases can fake an old or foreign
// folder. The path is returned even when a step fails; the failure is recorded as an EXPECT.
fs::path makeFolder(const fs::path& path, std::time_t modified, std::optional<uid_t> owner = std::nullopt) {
    fs::create_directory(path);
    if (owner) {
        // A gid of -1 leaves the group unchanged.
        EXPECT_EQ(::lchown(path.c_str(), *owner, static_cast<gid_t>(-1)), 0);
    }
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    // Index 0 is the access time and index 1 the modification time. AT_SYMLINK_NOFOLLOW sets them
    // on the path itself.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
}

// Lays out one item per case in dir, runs sweepAbandonedIn once, and compares each item's
// existence against its swept flag. Swept: a pattern-named folder whose lock file exists but is
// not held, and an unlocked empty one made two hours ago. Kept: a freshly made unlocked folder,
// another user's folder, a name outside the pattern, a live folder and a plain file named like a
// lock.
TEST(ScratchDirectorySweepTest, OnlyFoldersOfThisUserThatNoLiveProcessHoldsAreSwept) {
    TempDir dir;
    const std::time_t now = ::time(nullptr);
    // Two hours before now, for the folder that must count as old.
    const std::time_t longAgo = now - 2 * 3600;
    // Gives each case its own folder in the scratch name pattern by varying the first group.
    const auto name = [](char c) {
        return ".Brimvaler-" + std::string(8, c) + "-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
    };
    struct Case {
        fs::path folder;
        bool swept;
        const char* what;
    };
    // A folder whose maker was killed after it locked it: its lock is free.
    const auto unlocked = makeFolder(dir / name('1'), now);
    // An empty lock file that no process holds, as left when the maker dies after creating it.
    writeFile(unlocked / ".Brimvaler-lock", "");
    writeFile(unlocked / "photo.png", "half a candidate");
    // A live process's folder: this process holds its lock.
    ScratchDirectory live(dir / "photo.png", Use::compression);
    // A plain file beside the folders bearing the lock's name; the sweep must leave it alone.
    const auto usersFile = dir / ".Brimvaler-lock";
    writeFile(usersFile, "the user's own");
    const Case cases[] = {
        {unlocked, true, "a folder whose lock is free"},
        {live.url(), false, "a folder whose process lives"},
        {makeFolder(dir / name('2'), longAgo), true, "an empty folder never locked, an hour old"},
        {makeFolder(dir / name('3'), now), false, "an empty folder never locked, just made"},
        {makeFolder(dir / name('4'), longAgo, 4242), false, "another user's folder"},
        {makeFolder(dir / ".Brimvaler-notes", longAgo), false, "a name that is not ours"},
        {usersFile, false, "a user's file named like a lock"},
    };
    ScratchDirectory::sweepAbandonedIn(dir.path());
    // A case passes when the item is gone exactly when swept is true.
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.folder), c.swept) << c.what;
    // The live folder keeps even its lock, so the sweep did not go into it.
    EXPECT_TRUE(fs::exists(live.url() / ".Brimvaler-lock"));
}

// The drive probe's folder is one of ours: left alone while it probes, swept once its maker is
// gone (its calls ended without removing it, as a killed process would).
TEST(ScratchDirectorySweepTest, ADriveProbesFolderIsSweptOnceItsMakerIsGone) {
    TempDir dir;
    auto calls = std::make_unique<platform::fs::SystemVolumeProbeCalls>();
    // The folder is made by the volume probe's calls, not by ScratchDirectory, yet the sweep must
    // recognise it.
    const auto folder = calls->makeScratchFolder(dir.path());
    ASSERT_TRUE(folder);
    ASSERT_EQ(calls->createFile(*folder / "first", "first"), 0);
    // While calls lives it holds the folder, so this sweep must leave the file.
    ScratchDirectory::sweepAbandonedIn(dir.path());
    EXPECT_TRUE(fs::exists(*folder / "first")) << "swept while probing";
    // Destroying calls ends its hold without deleting the folder; the next sweep must take it
    // whole.
    calls.reset();
    ScratchDirectory::sweepAbandonedIn(dir.path());
    EXPECT_FALSE(fs::exists(*folder));
}

// A just-made folder without a lock survives a plain sweepIfAbandoned, which returns false.
// Passing true, saying the maker is known to be gone, makes the same call delete it and return
// true.
TEST(ScratchDirectorySweepTest, AFolderWithoutALockGoesAtOnceWhenItsMakerIsKnownToBeGone) {
    TempDir dir;
    const auto folder = makeFolder(dir / ".Brimvaler-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", ::time(nullptr));
    writeFile(folder / "photo.png", "candidate");
    EXPECT_FALSE(ScratchDirectory::sweepIfAbandoned(folder));
    EXPECT_TRUE(ScratchDirectory::sweepIfAbandoned(folder, true));
    EXPECT_FALSE(fs::exists(folder));
}

// A drive that keeps a file unlinked while open (FUSE, NFS) keeps it as a hidden file that holds
// the folder: its lock must be closed before its file goes, by its owner and by a sweep alike.
TEST(ScratchDirectorySweepTest, TheLockIsClosedBeforeItsFileIsUnlinkedByTheOwnerAndByASweep) {
    TempDir dir;
    {
        ScratchDirectory scratch(dir / "photo.png", Use::compression);
        writeFile(scratch.url() / "photo.png", "candidate");
        // Records the folder's entry events, so the order of close and delete on the lock can be
        // read after remove.
        testing_support::FolderEvents events(scratch.url());
        scratch.remove();
        EXPECT_TRUE(testing_support::FolderEvents::closedBeforeDeleted(events.read(), ".Brimvaler-lock"))
            << "the owner unlinked its lock while it was open";
    }
    const auto abandoned =
        makeFolder(dir / ".Brimvaler-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", ::time(nullptr));
    // An unheld lock left by a dead maker; the sweep takes it over and must close it before
    // unlinking.
    writeFile(abandoned / ".Brimvaler-lock", "");
    writeFile(abandoned / "photo.png", "half a candidate");
    testing_support::FolderEvents events(abandoned);
    EXPECT_TRUE(ScratchDirectory::sweepIfAbandoned(abandoned));
    EXPECT_TRUE(testing_support::FolderEvents::closedBeforeDeleted(events.read(), ".Brimvaler-lock"))
        << "the sweep unlinked the lock it held";
    // Nothing may remain under dir, neither folder nor hidden leftover.
    EXPECT_TRUE(testing_support::treeOf(dir.path()).empty());
}

// For real on a FUSE drive (bindfs): a job's folder (a conversion's, there: its copy cannot be
// placed) and the sweep of one a killed process left go without a trace.
TEST(ScratchDirectorySweepTest, OnAFuseDriveAFolderAndASweepLeaveNothingBehind) {
    TempDir source;
    // drive is a bindfs view of source; the macro skips the test when no such view can be made.
    BRIMVALER_BINDFS_OR_SKIP(drive, source.path());
    writeFile(*drive / "photo.png", "the user's");
    {
        ScratchDirectory scratch(*drive / "photo.png", Use::compression);
        writeFile(scratch.url() / "photo.jpg", "converted");
        // Read and closed just before the removal, as a check of the copy would.
        EXPECT_EQ(readFile(scratch.url() / "photo.jpg"), bytesOf("converted"));
    }
    // Once the scratch object is destroyed, the drive holds only the user's file, with no folder
    // and no hidden file from an open lock.
    EXPECT_EQ(testing_support::treeOf(drive->path()), std::set<std::string>{"photo.png"});

    const auto abandoned =
        makeFolder(*drive / ".Brimvaler-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", ::time(nullptr));
    writeFile(abandoned / ".Brimvaler-lock", "");
    writeFile(abandoned / "photo.png", "half a candidate");
    EXPECT_TRUE(ScratchDirectory::sweepIfAbandoned(abandoned));
    EXPECT_EQ(testing_support::treeOf(drive->path()), std::set<std::string>{"photo.png"});
    // Checked through the source directory as well as through the FUSE view.
    EXPECT_EQ(testing_support::treeOf(source.path()), std::set<std::string>{"photo.png"});
}

}  // namespace
}  // namespace zorvane
