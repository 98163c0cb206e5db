#include "platform/fs/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(PrivateFolder, IsPrivateRefusesPlantedItemsAndLeavesNothingBehind) {
    testing_support::TempDir dir;
    testing_support::ScopedEnvVar tmp("TMPDIR", dir.path().string());
    stdfs::path made;
    {
        const auto folder = PrivateFolder::temporary("check-");
        made = folder.path();
        EXPECT_EQ(made.parent_path(), dir.path());
        struct stat s {};
        ASSERT_EQ(::lstat(made.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, 0700u);

        const testing_support::Bytes bytes{1, 2, 3};
        const auto file = folder.createFile("before.mov", bytes);
        EXPECT_EQ(testing_support::readFile(file), bytes);
        EXPECT_THROW(folder.createFile("before.mov", bytes), std::system_error);
        stdfs::create_symlink(dir / "elsewhere", made / "after.mov");
        EXPECT_THROW(folder.createFile("after.mov", bytes), std::system_error);
        EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
        EXPECT_THROW(folder.createFile("../outside", bytes), std::system_error);
    }
    EXPECT_FALSE(stdfs::exists(made));
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

}  // namespace
}  // namespace platform::fs
