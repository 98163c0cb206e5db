#include "platform/text/path_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace platform::text {
namespace {

bool before(std::string_view a, std::string_view b) {
    return comparePathsForDisplay(a, b) < 0;
}

TEST(PathOrder, OrdersLikeTheFileManager) {
    struct Case {
        std::string_view smaller;
        std::string_view larger;
    };
    const Case cases[] = {
        {"img2.png", "img10.png"},
        {"/p/img2.png", "/p/img10.png"},
        {"img9", "img0010"},
        {"a.png", "B.png"},
        {"B.png", "c.png"},
        {"/x/a.png", "/x/B/z.png"},  // a subfolder sorts among its siblings by its name
        {"/x/B/z.png", "/x/c.png"},
        {"/x/photo 2/1.jpg", "/x/photo 10/1.jpg"},
        {"resume.txt", "résumé.txt"},
        {"", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(before(c.smaller, c.larger)) << c.smaller << " < " << c.larger;
        EXPECT_FALSE(before(c.larger, c.smaller)) << c.larger << " !< " << c.smaller;
    }
}

TEST(PathOrder, EqualOnlyForTheSameBytes) {
    EXPECT_EQ(comparePathsForDisplay("a.png", "a.png"), 0);
    // Names that differ only in case still get one fixed order, so sorting is deterministic.
    const int upperFirst = comparePathsForDisplay("A.png", "a.png");
    EXPECT_NE(upperFirst, 0);
    EXPECT_EQ(comparePathsForDisplay("a.png", "A.png"), -upperFirst);
    // Different spellings of one number as well.
    EXPECT_NE(comparePathsForDisplay("img02", "img2"), 0);
}

TEST(PathOrder, InvalidUtf8ComparesByALossyReadingWithoutFailing) {
    const std::string bad1 = "b\xFF.png";
    const std::string bad2 = "b\xFE.png";
    const std::string truncated = "b\xE2\x82";
    EXPECT_TRUE(before("a.png", bad1));
    EXPECT_TRUE(before(bad1, "c.png"));
    EXPECT_TRUE(before(truncated, "c"));
    // Both read as a replacement character; their bytes still order them.
    const int c = comparePathsForDisplay(bad1, bad2);
    EXPECT_NE(c, 0);
    EXPECT_EQ(comparePathsForDisplay(bad2, bad1), -c);
    EXPECT_EQ(comparePathsForDisplay(bad1, bad1), 0);
    EXPECT_NE(comparePathsForDisplay(std::string_view("a\0b", 3), std::string_view("a\0c", 3)), 0);
}

TEST(PathOrder, DoesNotDependOnTheUsersLocale) {
    // Each test runs in its own process under ctest, so the collator is built under this setting.
    testing_support::ScopedEnvVar all("LC_ALL", "sv_SE.UTF-8");
    testing_support::ScopedEnvVar lang("LANG", "sv_SE.UTF-8");
    // Swedish puts "ö" after "z"; the fixed order keeps it with "o".
    EXPECT_TRUE(before("ö.png", "z.png"));
}

TEST(PathOrder, SortsTheSameFromManyThreads) {
    const std::vector<std::string> expected{"a.png", "B.png", "c.png", "img2.png", "img10.png", "img100.png"};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> results(4);
    for (auto& result : results) {
        threads.emplace_back([&result, &expected] {
            for (int round = 0; round < 200; ++round) {
                result = {"img100.png", "c.png", "img10.png", "B.png", "img2.png", "a.png"};
                std::stable_sort(result.begin(), result.end(),
                                 [](const auto& a, const auto& b) { return before(a, b); });
                if (result != expected) return;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace platform::text
