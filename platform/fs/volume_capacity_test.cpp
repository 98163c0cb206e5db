#include "platform/fs/volume_capacity.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

TEST(VolumeCapacity, AFolderOnAVolumeHasSpaceAndAMissingOneNone) {
    testing_support::TempDir dir;
    const auto capacity = availableCapacity(dir.path());
    ASSERT_TRUE(capacity);
    EXPECT_GE(*capacity, 0);
    EXPECT_FALSE(availableCapacity(dir / "missing/folder"));
}

}  // namespace
}  // namespace platform::fs
