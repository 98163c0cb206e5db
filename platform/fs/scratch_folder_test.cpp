#include "platform/fs/scratch_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/fs/file_status.h"
#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(ScratchFolder, AFolderIsMadePrivateAndLockedAndGoesWithEverythingInIt) {
    testing_support::TempDir dir;
    const auto path = newScratchFolderPath(dir.path());
    EXPECT_TRUE(isScratchFolderName(path.filename().string()));
    auto lock = makeScratchFolder(path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(statNoFollow(path).permissions, 0700U);
    EXPECT_FALSE(sweepScratchFolderIfAbandoned(path, true)) << "swept while its process holds it";
    stdfs::create_directories(path / "deep/er");
    testing_support::writeFile(path / "deep/er/candidate.png", "candidate");
    EXPECT_TRUE(removeScratchFolder(path, lock));
    EXPECT_FALSE(lock);
    EXPECT_TRUE(testing_support::treeOf(dir.path()).empty());
    EXPECT_THROW(makeScratchFolder(dir / "missing" / path.filename()), std::system_error);
}

// What a FUSE daemon does with a file unlinked while open: renames it to a hidden name and removes
// it once the last handle is released, a moment after the close returned. The removal waits for
// that, for a bounded time.
TEST(ScratchFolder, ARemovalWaitsForFilesThatTheDriveHidesUntilTheirLastHandleGoes) {
    testing_support::TempDir dir;
    const auto path = newScratchFolderPath(dir.path());
    auto lock = makeScratchFolder(path);
    ASSERT_TRUE(lock);
    const auto hidden = path / ".fuse_hidden0000002a00000001";
    testing_support::writeFile(hidden, "released later");
    std::thread daemon([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stdfs::remove(hidden);
    });
    EXPECT_TRUE(removeScratchFolder(path, lock));
    daemon.join();
    EXPECT_FALSE(stdfs::exists(path));

    // A candidate that merely bears such a name (or one like it) goes all the same: after the
    // wait, or at once.
    for (const char* name : {".fuse_hidden0000002b00000001", ".nfs-notes.txt"}) {
        const auto kept = newScratchFolderPath(dir.path());
        lock = makeScratchFolder(kept);
        ASSERT_TRUE(lock);
        testing_support::writeFile(kept / name, "a user's own name");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(removeScratchFolder(kept, lock)) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << name;
        EXPECT_FALSE(stdfs::exists(kept)) << name;
    }
}

}  // namespace
}  // namespace platform::fs
