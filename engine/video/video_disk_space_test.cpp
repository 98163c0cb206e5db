/*
 * Tests the disk-space book against fake volumes whose free space each test sets, plus the real
 * snapshot on a temporary folder and on ramfs. FakeVolumes names the volume after the
 * destination's last folder and counts how often each was asked, which shows whether a job looked
 * once, waited, or never looked. The fixture makes sparse sources of any size, and failure runs an
 * empty operation and returns the CompressionError it ended with. TwoJobs runs a first gigabyte
 * job on a background task and keeps its claim until the test opens a latch, so a second job can
 * be watched waiting, failing or being cancelled.
 */
#include "engine/video/video_disk_space.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <system_error>

#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::Latch;
using testing_support::TempDir;

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
// Every gigabyte job in these tests needs this much, so two together (2,134,217,728) exceed the
// 1,500,000,000 free bytes.
constexpr std::int64_t kGigabyteJob = 1'067'108'864;  // 1,000,000,000 bytes and the 64 MiB margin

// Volumes named after the destination's folder ("a", "b"), with free space the test sets.
class FakeVolumes {
public:
    // None: the volume counts no blocks.
    void setFree(const std::string& volume, std::optional<std::int64_t> bytes) {
        std::lock_guard lock(mutex_);
        free_[volume] = bytes;
    }
    void fail() { failing_ = true; }
    void forgetCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    int calls(const std::string& volume) {
        std::lock_guard lock(mutex_);
        return calls_[volume];
    }

    // failing_ is atomic and read before the lock; free_.at throws for a volume no test has set.
    VideoDiskSpace::Snapshot inspect(const fs::path& folder) {
        if (failing_) throw std::runtime_error("statvfs failed");
        std::lock_guard lock(mutex_);
        // dir / "a" / "out.mp4" has parent dir / "a", so the volume is named "a".
        const std::string volume = folder.filename().string();
        ++calls_[volume];
        return {volume, free_.at(volume)};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<std::int64_t>> free_;
    std::map<std::string, int> calls_;
    std::atomic<bool> failing_{false};
};

class VideoDiskSpaceTest : public ::testing::Test {
protected:
    // Each volume can hold one gigabyte job but not two.
    VideoDiskSpaceTest() { volumes.setFree("a", 1'500'000'000), volumes.setFree("b", 1'500'000'000); }

    // A sparse source of the given size.
    fs::path source(std::int64_t size) {
        const fs::path path = dir / ("source-" + std::to_string(++sources) + ".mp4");
        testing_support::writeFile(path, "");
        // Only the size from the file's status matters to the book, so the contents stay
        // unwritten.
        fs::resize_file(path, static_cast<std::uintmax_t>(size));
        return path;
    }
    fs::path destination(const char* volume) const { return dir / volume / "out.mp4"; }

    // Runs an operation under a reservation and answers the error it ended with.
    CompressionError failure(const fs::path& from, const char* volume, std::int64_t copies = 0) {
        try {
            book.withReservation(from, destination(volume), copies, [] {});
        } catch (const CompressionError& error) {
            return error;
        }
        // Reached only when nothing threw; the test is marked failed and an arbitrary error is
        // returned so the caller can go on.
        ADD_FAILURE() << "no error";
        return CompressionError::sourceChanged(from);
    }

    TempDir dir;
    int sources = 0;
    FakeVolumes volumes;
    VideoDiskSpace book{[this](const fs::path& folder) { return volumes.inspect(folder); }};
};

TEST(VideoDiskSpaceRequiredBytes, CountsTheSourceAMarginAndTheCopies) {
    struct Case {
        std::int64_t size;
        std::int64_t copies;
        std::int64_t required;
    };
    // Examples: 100,000,000 + 67,108,864 = 167,108,864, and one copy adds another 100,000,000;
    // (kLargest / 2 + 1) × 2 overflows and saturates; copies -1 adds nothing.
    const Case cases[] = {
        {100'000'000, 0, 167'108'864},
        {100'000'000, 1, 267'108'864},
        {2'000'000'000, 0, 2'100'000'000},
        {2'000'000'000, 1, 4'100'000'000},
        // At 1.25 GiB a twentieth is exactly 64 MiB; above it the twentieth grows.
        {1'342'177'279, 0, 1'342'177'279 + 67'108'864},
        {1'342'177'280, 0, 1'342'177'280 + 67'108'864},
        {1'342'177'300, 0, 1'342'177'300 + 67'108'865},
        {0, 0, 67'108'864},
        {100, -1, 100 + 67'108'864},
        {kLargest, 1, kLargest},
        {kLargest - 10, 0, kLargest},
        {kLargest / 2 + 1, 1, kLargest},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoDiskSpace::requiredBytes(c.size, c.copies), c.required) << c.size << " × " << c.copies;
    }
}

TEST_F(VideoDiskSpaceTest, AJobThatFitsRunsInTheDestinationsFolderAndLeavesNothingReserved) {
    // Free space equal to the need fits: available - required is 0, which is not less than the 0
    // already reserved.
    volumes.setFree("a", 167'108'864);
    std::map<std::string, std::int64_t> during;
    const int result = book.withReservation(source(100'000'000), destination("a"), 0, [&] {
        during = book.reservations();
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(during, (std::map<std::string, std::int64_t>{{"a", 167'108'864}}));
    EXPECT_TRUE(book.reservations().empty());
}

TEST_F(VideoDiskSpaceTest, AJobTooBigForTheVolumeFailsAtOnceWithTheSizes) {
    struct Case {
        std::int64_t size;
        std::int64_t copies;
        std::int64_t free;
        std::int64_t required;
        std::int64_t available;
    };
    const Case cases[] = {
        {100'000'000, 0, 167'108'863, 167'108'864, 167'108'863},
        {100'000'000, 1, 200'000'000, 267'108'864, 200'000'000},
        {2'000'000'000, 0, 1'500'000'000, 2'100'000'000, 1'500'000'000},
        {2'000'000'000, 1, -5, 4'100'000'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        volumes.setFree("a", c.free);
        const auto from = source(c.size);
        const auto error = failure(from, "a", c.copies);
        EXPECT_EQ(error.kind(), CompressionError::Case::insufficientDiskSpace);
        EXPECT_EQ(error.url(), from);
        EXPECT_EQ(error.requiredBytes(), c.required);
        EXPECT_EQ(error.availableBytes(), c.available);
        // A job too big for the volume fails on its first look and never waits.
        EXPECT_EQ(volumes.calls("a"), 1);
        volumes.forgetCalls();
    }
    EXPECT_TRUE(book.reservations().empty());
}

// A file system that counts no blocks (ramfs) states no free space: that is no limit, not a full
// volume. A job runs at once there, whatever runs beside it, and claims nothing.
TEST_F(VideoDiskSpaceTest, AVolumeThatCountsNoBlocksSetsNoLimit) {
    volumes.setFree("a", std::nullopt);
    int ran = 0;
    // The inner job runs while the outer is still running, which only works because neither claims
    // anything.
    book.withReservation(source(2'000'000'000), destination("a"), 1, [&] {
        book.withReservation(source(2'000'000'000), destination("a"), 1, [&] {
            ++ran;
            EXPECT_TRUE(book.reservations().empty());
        });
        ++ran;
    });
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(volumes.calls("a"), 2);
    EXPECT_TRUE(book.reservations().empty());
}

TEST_F(VideoDiskSpaceTest, AVolumeThatCannotBeAskedIsAnUnavailableWorkspace) {
    volumes.fail();
    const auto from = source(10);
    const auto error = failure(from, "a");
    EXPECT_EQ(error.kind(), CompressionError::Case::workspaceUnavailable);
    EXPECT_EQ(error.url(), from);
    EXPECT_EQ(error.reason(), "Cannot check free disk space. The original was kept");
}

TEST_F(VideoDiskSpaceTest, ASourceWithoutASizeIsUnreadableAndAMissingOneKeepsItsError) {
    const fs::path fifo = dir / "pipe.mp4";
    // A fifo exists but is not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto error = failure(fifo, "a");
    EXPECT_EQ(error.kind(), CompressionError::Case::unreadable);
    EXPECT_EQ(error.url(), fifo);
    EXPECT_EQ(error.reason(), "Cannot read the video size. The original was kept");

    // A missing source fails at statNoFollow with its own error before the volume is ever asked.
    EXPECT_THROW(book.withReservation(dir / "missing.mp4", destination("a"), 0, [] {}), std::system_error);
    EXPECT_EQ(volumes.calls("a"), 0);
}

TEST_F(VideoDiskSpaceTest, AThrowingOperationReleasesItsClaim) {
    EXPECT_THROW(
        book.withReservation(source(10), destination("a"), 0, []() -> int { throw std::logic_error("x"); }),
        std::logic_error);
    EXPECT_TRUE(book.reservations().empty());
}

TEST_F(VideoDiskSpaceTest, ATaskCancelledBeforehandNeverAsksTheVolume) {
    std::stop_source task;
    task.request_stop();
    // The stop request is already set, so the first cancellation check in reserve throws.
    platform::StopTokenScope scope(task.get_token());
    bool ran = false;
    EXPECT_THROW(book.withReservation(source(10), destination("a"), 0, [&] { ran = true; }),
                 platform::Cancelled);
    EXPECT_FALSE(ran);
    EXPECT_EQ(volumes.calls("a"), 0);
    EXPECT_TRUE(book.reservations().empty());
}

// The first of two gigabyte jobs on 1.5 GB holds its claim until the test lets it go.
class TwoJobs : public VideoDiskSpaceTest {
protected:
    void SetUp() override {
        // The first job holds its claim for as long as its operation blocks on release.
        first = platform::Task::unstructured([this, from = source(1'000'000'000)] {
            book.withReservation(from, destination("a"), 0, [this] {
                running.open();
                release.wait();
            });
        });
        // SetUp returns only once the first job's claim is in the book.
        running.wait();
    }
    void TearDown() override {
        release.open();
        first.wait();
        // Both jobs must have given back their claims.
        EXPECT_TRUE(book.reservations().empty());
    }

    // Starts the second job on the volume and waits until it has looked at least twice.
    platform::Task startSecondAndSeeItWait(const char* volume) {
        auto second = platform::Task::unstructured([this, volume, from = source(1'000'000'000)] {
            try {
                book.withReservation(from, destination(volume), 0, [this] { secondRan = true; });
            } catch (const CompressionError& error) {
                secondFailure = error;
            }
        });
        // The first job accounts for one call, so three or more mean the second has looked at
        // least twice and is waiting.
        EXPECT_TRUE(eventually([&] { return volumes.calls(volume) >= 3; }));
        EXPECT_FALSE(secondRan);
        return second;
    }

    platform::Task first;
    Latch running;
    Latch release;
    std::atomic<bool> secondRan{false};
    std::optional<CompressionError> secondFailure;
};

TEST_F(TwoJobs, TheSecondWaitsWhileTheFirstHoldsTheSpaceAndRunsAfterIt) {
    auto second = startSecondAndSeeItWait("a");
    // Only the first job's claim is held; the waiting second claims nothing.
    EXPECT_EQ(book.reservations(), (std::map<std::string, std::int64_t>{{"a", kGigabyteJob}}));
    release.open();
    second.wait();
    EXPECT_TRUE(secondRan);
    EXPECT_FALSE(secondFailure);
}

TEST_F(TwoJobs, TheSecondFailsWhenTheFirstsOutputLeftTooLittleRoom) {
    auto second = startSecondAndSeeItWait("a");
    // After the first job releases, 1,000,000,000 free bytes are below the 1,067,108,864 needed,
    // so the second's next look fails instead of waiting.
    volumes.setFree("a", 1'000'000'000);
    release.open();
    second.wait();
    EXPECT_FALSE(secondRan);
    ASSERT_TRUE(secondFailure);
    EXPECT_EQ(secondFailure->kind(), CompressionError::Case::insufficientDiskSpace);
    EXPECT_EQ(secondFailure->availableBytes(), 1'000'000'000);
}

TEST_F(TwoJobs, AJobOnAnotherVolumeNeverWaits) {
    bool ran = false;
    // Volume b has its own entry, so the claim on a does not hold this job back.
    book.withReservation(source(1'000'000'000), destination("b"), 0, [&] {
        ran = true;
        EXPECT_EQ(book.reservations(),
                  (std::map<std::string, std::int64_t>{{"a", kGigabyteJob}, {"b", kGigabyteJob}}));
    });
    EXPECT_TRUE(ran);
    // One look means it never waited.
    EXPECT_EQ(volumes.calls("b"), 1);
}

TEST_F(TwoJobs, CancellingAWaitingJobEndsItsWaitAndClaimsNothing) {
    auto second = startSecondAndSeeItWait("a");
    // The cancelled job throws Cancelled and leaves only the first job's claim.
    second.cancel();
    EXPECT_THROW(second.wait(), platform::Cancelled);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(book.reservations(), (std::map<std::string, std::int64_t>{{"a", kGigabyteJob}}));
}

TEST(VideoDiskSpaceSnapshot, NamesTheFileSystemAndItsFreeBytes) {
    TempDir dir;
    const auto snapshot = VideoDiskSpace::volumeSnapshot(dir.path());
    // The snapshot's volume is the folder's device number.
    EXPECT_EQ(snapshot.volume, std::to_string(platform::fs::statNoFollow(dir.path()).device));
    ASSERT_TRUE(snapshot.available);
    EXPECT_GT(*snapshot.available, 0);
    EXPECT_ANY_THROW(VideoDiskSpace::volumeSnapshot(dir / "missing"));
    // shared gives the same book on every call.
    EXPECT_EQ(VideoDiskSpace::shared(), VideoDiskSpace::shared());
}

// On a real ramfs, which states zero blocks in all and zero free, a video job runs.
TEST(VideoDiskSpaceSnapshot, RamfsSetsNoLimitAndAJobRunsThere) {
    auto volume = testing_support::ScopedMount::tryMount("ramfs");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting ramfs");
    const auto video = *volume / "clip.mp4";
    testing_support::writeFile(video, std::string(100'000, 'x'));
    const auto snapshot = VideoDiskSpace::volumeSnapshot(volume->path());
    EXPECT_EQ(snapshot.volume, std::to_string(platform::fs::statNoFollow(volume->path()).device));
    EXPECT_FALSE(snapshot.available);
    const auto book = VideoDiskSpace::makeShared();
    // makeShared uses the real volumeSnapshot, so a volume stating no free space lets the job run
    // and claims nothing.
    EXPECT_EQ(book->withReservation(video, *volume / "out.mp4", 1, [] { return 7; }), 7);
    EXPECT_TRUE(book->reservations().empty());
}

}  // namespace
}  // namespace zorvane
