// Bounded whole-file reads: the whole file under the bound, its beginning over it, and the same
// refusals as any safe open.

#include "platform/fs/bounded_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/fs/regular_file.h"
#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

using testing_support::bytesOf;

TEST(ReadFileUpTo, ReadsTheWholeFileOrItsBeginning) {
    testing_support::TempDir dir;
    const std::string text(40'000, 'a');
    testing_support::writeFile(dir / "file", text + "bc");
    struct Case {
        std::size_t bound;
        std::size_t expected;
    };
    for (const auto& c : std::vector<Case>{{0, 0},
                                           {1, 1},
                                           {40'001, 40'001},
                                           {40'002, 40'002},
                                           {40'003, 40'002},
                                           {std::numeric_limits<std::size_t>::max(), 40'002}}) {
        const auto bytes = readFileUpTo(dir / "file", c.bound);
        EXPECT_EQ(bytes.size(), c.expected) << c.bound;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), (text + "bc").substr(0, c.expected));
    }
    testing_support::writeFile(dir / "empty", "");
    EXPECT_TRUE(readFileUpTo(dir / "empty", 10).empty());

    std::filesystem::create_symlink(dir / "file", dir / "link");
    EXPECT_THROW(readFileUpTo(dir / "link", 10), NotRegularFileError);
    EXPECT_THROW(readFileUpTo(dir.path(), 10), NotRegularFileError);
    EXPECT_THROW(readFileUpTo(dir / "absent", 10), std::system_error);
}

}  // namespace
}  // namespace platform::fs
