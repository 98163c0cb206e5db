/*
 * Checks availableCapacity and volumeSpace on a real temporary folder and a missing one, then the
 * block arithmetic row by row, and, where the process can mount, that ramfs answers with space but
 * no limit.
 */
#include "platform/fs/volume_capacity.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

TEST(VolumeCapacity, AFolderOnAVolumeHasSpaceAndAMissingOneNone) {
    testing_support::TempDir dir;
    const auto capacity = availableCapacity(dir.path());
    ASSERT_TRUE(capacity);
    EXPECT_GE(*capacity, 0);
    // A missing path makes statvfs fail, so the whole space is empty too, not only its bytes.
    EXPECT_FALSE(availableCapacity(dir / "missing/folder"));
    EXPECT_FALSE(volumeSpace(dir / "missing/folder"));
}

// A file system that counts no blocks (zero in all, zero free) sets no limit; a full one has none
// left.
TEST(VolumeCapacity, BlockCountsGiveTheBytesOrNoLimit) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        unsigned long long total, free, available, blockSize;
        std::optional<std::int64_t> bytes;
    };
    // Only zero total and zero free means no limit: the root-only row has free blocks but none
    // available and gives 0, and a zero block size also gives 0.
    const Case cases[] = {
        {"ramfs", 0, 0, 0, 4096, std::nullopt},
        {"full", 1000, 0, 0, 4096, 0},
        {"reserved for root only", 1000, 50, 0, 4096, 0},
        {"free", 1000, 600, 500, 4096, 500 * 4096},
        {"beyond 64 bits", 1ull << 62, 1ull << 62, 1ull << 62, 4096, largest},
        {"no block size", 1000, 600, 500, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(volumeSpaceFromBlocks(c.total, c.free, c.available, c.blockSize).available, c.bytes)
            << c.what;
    }
}

TEST(VolumeCapacity, RamfsSetsNoLimit) {
    auto volume = testing_support::ScopedMount::tryMount("ramfs");
    BRIMVALER_REQUIRE_PRIVILEGE(volume, "mounting ramfs");
    const auto space = volumeSpace(volume->path());
    ASSERT_TRUE(space);
    // ramfs answers statvfs, so the space is present, but it counts no blocks.
    EXPECT_FALSE(space->available);
    EXPECT_FALSE(availableCapacity(volume->path()));
}

}  // namespace
}  // namespace platform::fs
