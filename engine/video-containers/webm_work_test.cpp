/*
 * Checks the two WebM work queues and the input snapshot with real tasks and latches. One job is
 * held open on the encode queue by a latch, and a second job is queued behind it or sent to the
 * inspection queue. The tests then check that the queues never overlap, that values and errors
 * reach the caller, and that a stop stops both waiting and running bodies. The snapshot tests
 * check that the copy is private, that it follows the snapshot's lifetime, and that failed inputs
 * leave nothing behind.
 */
#include "engine/video-containers/webm_work.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/webm_document.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Latch;

// The first job holds the queue until releaseFirst opens. The second body records whether the
// first was still inside its body when it started. The value 42 and the final throw check that
// results and exceptions both pass back through performWebMWork.
TEST(WebMWork, JobsRunOneAtATimeAndReturnTheirValues) {
    Latch firstStarted;
    Latch releaseFirst;
    Latch secondQueued;
    std::atomic<bool> firstRunning{false};
    std::atomic<bool> overlapped{false};
    auto first = platform::Task::unstructured([&] {
        performWebMWork([&](platform::TranscodeCancellation&) {
            firstRunning = true;
            firstStarted.open();
            releaseFirst.wait();
            firstRunning = false;
        });
    });
    // The second task is created only once the first body runs, so its job must queue behind it.
    firstStarted.wait();
    int value = 0;
    auto second = platform::Task::unstructured([&] {
        // This opens just before the call, so it only shows that the task has reached
        // performWebMWork; the first job still holds the queue either way.
        secondQueued.open();
        value = performWebMWork([&](platform::TranscodeCancellation&) {
            overlapped = firstRunning.load();
            return 42;
        });
    });
    secondQueued.wait();
    // The first job is released only after the second is on its way to the queue, so an overlap
    // would set overlapped to true.
    releaseFirst.open();
    first.wait();
    second.wait();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(value, 42);
    // A body that throws must rethrow its own WebMFailure on the calling thread, not a wrapped
    // error.
    EXPECT_THROW(
        performWebMWork([](platform::TranscodeCancellation&) -> int { throw WebMFailure::malformed(); }),
        WebMFailure);
}

// An encode body blocks the work queue until released, and the signature of a real VP9 clip must
// finish during that time.
TEST(WebMWork, ASignatureDoesNotWaitBehindAnEncode) {
    testing_support::TempDir dir;
    const fs::path clip = dir / "clip.webm";
    ASSERT_TRUE(testing_support::makeClip(clip, "-c:v libvpx-vp9 -frames:v 3 -f webm"));
    Latch encodeStarted;
    Latch releaseEncode;
    auto encode = platform::Task::unstructured([&] {
        performWebMWork([&](platform::TranscodeCancellation&) {
            encodeStarted.open();
            releaseEncode.wait();
        });
    });
    encodeStarted.wait();
    // Held behind the encode, the signature could not end before the encode is released.
    std::atomic<bool> signed_{false};
    auto inspection = platform::Task::unstructured([&] {
        EXPECT_EQ(WebMDocument::signature(clip).codec, fourCharCode("vp09"));
        signed_ = true;
    });
    // Polls for up to 60,000 ms in 10 ms steps, about one minute, before giving up. The sleep is
    // uncancellable, so this loop waits the same way whatever the test task's state.
    for (int waited = 0; !signed_ && waited < 60'000; waited += 10) platform::sleepForUncancellable(10ms);
    EXPECT_TRUE(signed_);
    releaseEncode.open();
    encode.wait();
    inspection.wait();
}

// The second task is stopped while its job still waits behind the first job. Once the queue frees
// up, the job must end with Cancelled without running its body.
TEST(WebMWork, AJobCancelledWhileItWaitsNeverRuns) {
    Latch firstStarted;
    Latch releaseFirst;
    auto first = platform::Task::unstructured([&] {
        performWebMWork([&](platform::TranscodeCancellation&) {
            firstStarted.open();
            releaseFirst.wait();
        });
    });
    firstStarted.wait();
    std::atomic<bool> ran{false};
    Latch secondQueued;
    auto second = platform::Task::unstructured([&] {
        secondQueued.open();
        performWebMWork([&](platform::TranscodeCancellation&) { ran = true; });
    });
    secondQueued.wait();
    // The stop arrives while the first job still holds the queue, so the second body has not
    // started.
    second.cancel();
    EXPECT_THROW(second.wait(), platform::Cancelled);
    // Releasing the first job lets the queue reach the second job. That job must then find its
    // flag already set and skip the body.
    releaseFirst.open();
    first.wait();
    EXPECT_FALSE(ran);
}

// The body polls its flag every 1 ms. task.cancel must reach that flag through the binding made in
// performOnWebMQueue while the body is running.
TEST(WebMWork, ARunningBodySeesItsFlagWhenItsTaskStops) {
    Latch started;
    std::atomic<bool> sawStop{false};
    auto task = platform::Task::unstructured([&] {
        performWebMWork([&](platform::TranscodeCancellation& cancellation) {
            started.open();
            while (!cancellation.isStopped()) platform::sleepForUncancellable(1ms);
            sawStop = true;
            // The body rethrows the stop itself, so task.wait sees Cancelled rather than a normal
            // return.
            cancellation.throwIfStopped();
        });
    });
    started.wait();
    task.cancel();
    EXPECT_THROW(task.wait(), platform::Cancelled);
    EXPECT_TRUE(sawStop);
}

// Neither file is ever created. Both MP4 entry points must throw the file system's error, and the
// recompress must not create its output.
TEST(WebMWork, TheNativeMP4EntryPointsFailOnAMissingInputAndWriteNothing) {
    testing_support::TempDir dir;
    const fs::path in = dir / "in.mp4";
    const fs::path out = dir / "out.mp4";
    EXPECT_THROW(MP4PacketDocument::recompress(in, out, CompressionLevel::hard, nullptr), std::system_error);
    EXPECT_THROW(MP4PacketDocument::signature(in), std::system_error);
    EXPECT_FALSE(fs::exists(out));
}

// The fixture isolates the home folder and gives each test its own temporary folder.
class InputSnapshot : public ::testing::Test {
protected:
    // Anything the snapshots left beside their inputs.
    int leftovers() const {
        // Counts entries in the test folder whose names start with the hidden prefix checked here.
        // A nonzero count means a snapshot left its scratch folder beside the input.
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            // The bool from starts_with adds 0 or 1.
            count += entry.path().filename().string().starts_with(".Brimvaler-");
        }
        return count;
    }

    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
};

// The snapshot must hold byte-for-byte the input's contents under "input.bin" in a folder of its
// own. It must keep them after the original is rewritten and remove them when it goes out of
// scope. A zero-byte input must also work.
TEST_F(InputSnapshot, HoldsAPrivateCopyThatGoesWithIt) {
    const fs::path input = dir / "clip.webm";
    testing_support::writeFile(input, "\x1A\x45\xDF\xA3 not really a video");
    fs::path copy;
    {
        VideoInputSnapshot snapshot(input);
        copy = snapshot.url();
        EXPECT_EQ(copy.filename(), "input.bin");
        EXPECT_NE(copy.parent_path(), dir.path());
        const auto data = snapshot.data();
        EXPECT_EQ(testing_support::Bytes(data.begin(), data.end()), testing_support::readFile(input));
        // Changing the original changes nothing the parsers see.
        testing_support::writeFile(input, "changed");
        EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 8), " not");
        // Masking with perms::all and comparing with owner_all requires the scratch folder to give
        // read, write and search rights to its owner only.
        EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // The closing brace destroyed the snapshot, so its copy must be gone.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(leftovers(), 0);

    // An empty input must still construct and give an empty span rather than throw.
    testing_support::writeFile(dir / "empty.webm", "");
    VideoInputSnapshot empty(dir / "empty.webm");
    EXPECT_TRUE(empty.data().empty());
}

// A missing file throws system_error and a FIFO throws NotRegularFileError. A symlink, here
// pointing at a file that does not exist, may fail with any error. None of the three may leave a
// scratch folder behind.
TEST_F(InputSnapshot, AnInputThatCannotBeCopiedLeavesNothingBehind) {
    EXPECT_THROW(VideoInputSnapshot(dir / "removed.webm"), std::system_error);
    // Makes a named pipe with owner read and write rights as the input.
    ASSERT_EQ(::mkfifo((dir / "pipe.webm").c_str(), 0600), 0);
    EXPECT_THROW(VideoInputSnapshot(dir / "pipe.webm"), platform::fs::NotRegularFileError);
    fs::create_symlink(dir / "elsewhere.webm", dir / "link.webm");
    EXPECT_ANY_THROW(VideoInputSnapshot(dir / "link.webm"));
    EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace zorvane
