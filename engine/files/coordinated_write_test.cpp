#include "engine/files/coordinated_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Latch;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(CoordinatedWriteTest, OneFileThroughALinkedFolderAndItsRealPathTakesOneClaimAtATime) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    testing_support::writeFile(dir / "real/photo.png", "photo");
    Latch held;
    Latch release;
    std::atomic<bool> firstDone{false};
    std::atomic<bool> secondRan{false};
    std::atomic<bool> secondSawFirstDone{false};

    std::thread first([&] {
        coordinatedWrite(dir / "linked/photo.png", [&](const fs::path&) {
            held.open();
            release.wait();
            firstDone = true;
        });
    });
    held.wait();
    std::thread second([&] {
        coordinatedWrite(dir / "real/photo.png", [&](const fs::path&) {
            secondSawFirstDone = firstDone.load();
            secondRan = true;
        });
    });
    // Time for a wrong, separate claim to let the second writer in while the first holds its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(secondRan.load()) << "two claims on one file";
    release.open();
    first.join();
    second.join();
    EXPECT_TRUE(secondRan.load());
    EXPECT_TRUE(secondSawFirstDone.load());
}

}  // namespace
}  // namespace zorvane
