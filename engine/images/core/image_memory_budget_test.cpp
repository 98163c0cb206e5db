/*
 * Tests the image memory budget: the limits Permits derives from a memory figure, the byte
 * estimates it makes for stills, animations, single frames and export kinds, and how withPermit
 * reserves, waits, nests, cancels and gives back. Most test images are tiny files whose PNG
 * headers claim a large size, so the estimates can be pinned without large data on disk. The
 * Budget fixture gives each test its own 1 GiB Permits and two files that cannot hold permits at
 * once. It also has a latch and a flag, with which a background task keeps the first permit until
 * the test lets it go.
 */
#include "engine/images/core/image_memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/image/image_source.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "tests/support/eventually.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
using Permits = ImageMemoryBudget::Permits;
// One GiB in bytes, as a double because Permits is built from a memory figure of that type.
constexpr double gib = 1073741824.0;

// A PNG whose header claims a size; its data are one row of nothing.
void writeClaimedPNG(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    // The header alone carries the claimed width and height, and the estimates follow it, so a
    // 60000 × 60000 claim still makes a file of a few dozen bytes.
    writeFile(path, pngFile({pngHeader(width, height, 8, 6), pngChunk("IDAT", pngImageData(Bytes(4), 4)),
                             pngChunk("IEND", {})}));
}

// The pinned values show the shares are not fixed fractions: at 8 GiB the shared limit is a
// quarter and the single-image limit half, while at 1 GiB they are half and the whole.
TEST(ImageMemoryBudget, LimitsFollowTheMemoryFigure) {
    const Permits eight(8 * gib);
    EXPECT_EQ(eight.sharedLimit(), 2147483648);
    EXPECT_EQ(eight.singleImageLimit(), 4294967296.0);
    const Permits one(gib);
    EXPECT_EQ(one.sharedLimit(), 536870912);
    EXPECT_EQ(one.singleImageLimit(), 1073741824.0);
}

TEST(ImageMemoryBudget, EstimatesByKindFramesAndOutput) {
    TempDir dir;
    const Permits budget(8 * gib);
    ASSERT_TRUE(runCommand("convert -size 4000x3000 xc:white " + shellQuoted(dir / "photo.jpg")));
    EXPECT_EQ(budget.estimate(dir / "photo.jpg", std::nullopt), 201554432);
    // Exported as PNG: the larger of the JPEG's cost and the PNG's of one frame.
    EXPECT_EQ(budget.estimate(dir / "photo.jpg", ImageMemoryBudget::Kind::png), 474881024);

    // A hundred 1 × 1 frames on a 500 × 500 canvas: the whole file costs more than one frame does,
    // as the estimateFrame check below shows.
    std::vector<GIFFrameSpec> frames(100, gifFrame(1, 1, {1}));
    writeFile(dir / "animation.gif", gifFile(500, 500, {0, 0, 0, 255, 255, 255}, frames));
    EXPECT_EQ(budget.estimate(dir / "animation.gif", std::nullopt), 734881024);
    // One frame decoded on its own costs what a still of its kind does.
    const auto animation = platform::image::ImageSource::createWithFile(dir / "animation.gif", {});
    ASSERT_TRUE(animation);
    EXPECT_EQ(budget.estimateFrame(*animation, 99), 77108864);
    // Frames are numbered 0 to 99, so 100 is past the last one and gives no estimate rather than
    // throwing.
    EXPECT_EQ(budget.estimateFrame(*animation, 100), std::nullopt);

    // Between the shared and the single-image limit: exactly the shared limit.
    writeClaimedPNG(dir / "large.png", 10000, 10000);
    EXPECT_EQ(budget.estimate(dir / "large.png", std::nullopt), budget.sharedLimit());
    // 60000 × 60000 exceeds the single-image limit, so both the whole-file estimate and the
    // one-frame estimate throw instead of clamping.
    writeClaimedPNG(dir / "huge.png", 60000, 60000);
    EXPECT_THROW(budget.estimate(dir / "huge.png", std::nullopt), ImageMemoryBudget::Failure);
    EXPECT_THROW(budget.estimateFrame(*platform::image::ImageSource::createWithFile(dir / "huge.png", {}), 0),
                 ImageMemoryBudget::Failure);

    writeFile(dir / "notes.txt", std::string_view("no image here"));
    // A file with no image gives no estimate rather than a failure; withPermit then runs its body
    // without a reservation, as tested below.
    EXPECT_EQ(budget.estimate(dir / "notes.txt", std::nullopt), std::nullopt);
}

// Each test gets a private 1 GiB Permits, not the process-wide one, so a reservation left behind
// by one test cannot leak into another.
class Budget : public ::testing::Test {
protected:
    void SetUp() override {
        // Each of these needs 474,881,024 of the 536,870,912 bytes a 1 GiB machine shares.
        writeClaimedPNG(first, 4000, 3000);
        writeClaimedPNG(second, 4000, 3000);
    }
    // Starts a job on first that holds its permit until released.
    platform::Task holdFirst() {
        // The holding flag is set only once the body runs, that is, after the permit is granted,
        // so a test that waits for it knows first's bytes are reserved.
        return platform::Task::unstructured([this] {
            budget.withPermit(first, std::nullopt, [this] {
                holding = true;
                release.wait();
                holding = false;
                return 0;
            });
        });
    }

    TempDir dir;
    std::filesystem::path first = dir / "first.png";
    std::filesystem::path second = dir / "second.png";
    Permits budget{gib};
    Latch release;
    std::atomic<bool> holding{false};
};

// Both files together need more than the 1 GiB machine shares, so b must wait until a's body ends
// and gives back.
TEST_F(Budget, TwoJobsTooLargeTogetherNeverOverlap) {
    platform::Task a = holdFirst();
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::atomic<bool> ran{false}, overlapped{false};
    platform::Task b = platform::Task::unstructured([&] {
        budget.withPermit(second, std::nullopt, [&] {
            overlapped = holding.load();
            ran = true;
            return 0;
        });
    });
    // Gives b time to reach the budget. If it were not made to wait, ran would be set before the
    // check below.
    platform::sleepForUncancellable(std::chrono::milliseconds(150));
    EXPECT_FALSE(ran);
    // Only first's reservation is counted while b waits; a waiter adds nothing to used.
    EXPECT_EQ(budget.used(), 474881024);
    release.open();
    a.wait();
    b.wait();
    EXPECT_TRUE(ran);
    // b's body saw holding false, so a's body had ended before b's began.
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(budget.used(), 0);
}

// The budget is full from the outer permit, yet the nested call on the same task and the call from
// a task spawned inside the body both run without waiting.
TEST_F(Budget, WhenFullANestedCallAndABodysChildTaskPassAtOnce) {
    std::atomic<bool> nested{false}, child{false};
    budget.withPermit(first, std::nullopt, [&] {
        budget.withPermit(second, std::nullopt, [&] { return nested = true; });
        platform::TaskGroup group;
        group.spawn([&] { budget.withPermit(second, std::nullopt, [&] { return child = true; }); });
        // If the child never gets through, the group is cancelled so the test does not hang. The
        // Cancelled that waitAll then throws is swallowed, and the child check below reports the
        // failure.
        if (!eventually([&] { return child.load(); })) group.cancelAll();
        try {
            group.waitAll();
        } catch (const platform::Cancelled&) {
        }
        return 0;
    });
    EXPECT_TRUE(nested);
    EXPECT_TRUE(child);
    EXPECT_EQ(budget.used(), 0);
}

// Cancelling b while it waits for room must not leave a reservation behind.
TEST_F(Budget, ACancelledWaiterLeavesUsedAsItWas) {
    platform::Task a = holdFirst();
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::atomic<bool> ran{false};
    platform::Task b = platform::Task::unstructured(
        [&] { budget.withPermit(second, std::nullopt, [&] { return ran = true; }); });
    platform::sleepForUncancellable(std::chrono::milliseconds(100));
    b.cancel();
    EXPECT_THROW(b.wait(), platform::Cancelled);
    EXPECT_FALSE(ran);
    // Still only first's bytes: the cancelled waiter reserved nothing.
    EXPECT_EQ(budget.used(), 474881024);
    release.open();
    a.wait();
    EXPECT_EQ(budget.used(), 0);
}

// The reservation is held while the body runs and is returned when the body throws; the body's
// exception passes out unchanged.
TEST_F(Budget, AThrowingBodyGivesBack) {
    EXPECT_THROW(budget.withPermit(first, std::nullopt,
                                   [&]() -> int {
                                       EXPECT_EQ(budget.used(), 474881024);
                                       EXPECT_TRUE(ImageMemoryBudget::insidePermit().get());
                                       throw std::runtime_error("encoder failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(budget.used(), 0);
}

// A file that is no image has no estimate, so the body runs with nothing reserved and insidePermit
// reports false.
TEST_F(Budget, AFileThatIsNoImageRunsUnreserved) {
    writeFile(dir / "notes.txt", std::string_view("no image"));
    const bool inside = budget.withPermit(dir / "notes.txt", std::nullopt, [&] {
        EXPECT_EQ(budget.used(), 0);
        return ImageMemoryBudget::insidePermit().get();
    });
    EXPECT_FALSE(inside);
}

// The static withPermit checks the estimate, here with a webp export, and throws before calling
// the body.
TEST(ImageMemoryBudget, ATooLargeImageIsRefusedBeforeTheBodyRuns) {
    TempDir dir;
    writeClaimedPNG(dir / "huge.png", 60000, 60000);
    bool ran = false;
    EXPECT_THROW(
        ImageMemoryBudget::withPermit(dir / "huge.png", ExportFormat::webp, [&] { return ran = true; }),
        ImageMemoryBudget::Failure);
    EXPECT_FALSE(ran);
}

// Running out of memory inside a permit is the budget's failure, whose text says so, not the
// allocator's own words; other errors pass unchanged.
TEST(ImageMemoryBudget, AnAllocationFailureInsideAPermitIsTheMemoryFailure) {
    TempDir dir;
    writeFile(dir / "notes.txt", std::string_view("no image"));
    try {
        ImageMemoryBudget::withPermit(dir / "notes.txt", std::nullopt,
                                      []() -> int { throw std::bad_alloc(); });
        // Reached only if withPermit returned normally.
        ADD_FAILURE() << "no failure";
    } catch (const ImageMemoryBudget::Failure& failure) {
        EXPECT_EQ(failure.value, ImageMemoryBudget::Failure::imageTooLarge);
    }
    // Any exception other than an allocation failure leaves withPermit as it was thrown.
    EXPECT_THROW(ImageMemoryBudget::withPermit(dir / "notes.txt", std::nullopt,
                                               []() -> int { throw std::runtime_error("other"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace zorvane
