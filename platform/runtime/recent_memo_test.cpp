#include "platform/runtime/recent_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(RecentMemo, ForgetsTheOldestFirstAndKeepsAKnownKeysPlace) {
    RecentMemo<int, std::string> memo(2);
    memo.insert(1, "one");
    memo.insert(2, "two");
    memo.insert(1, "again");  // neither renewed nor changed
    memo.insert(3, "three");
    EXPECT_FALSE(memo.contains(1));
    EXPECT_EQ(memo.find(2), "two");
    EXPECT_EQ(memo.find(3), "three");
    EXPECT_EQ(memo.find(4), std::nullopt);

    RecentMemo<int> keys(1);
    keys.insert(7);
    EXPECT_TRUE(keys.contains(7));
    keys.insert(8);
    EXPECT_FALSE(keys.contains(7));
}

}  // namespace
}  // namespace platform
