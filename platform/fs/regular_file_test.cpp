#include "platform/fs/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/fs/file_status.h"
#include "tests/support/test_support.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using testing_support::Bytes;

TEST(CopyToNewFile, CopiesTheWholeFileIntoANewPrivateOne) {
    testing_support::TempDir dir;
    Bytes content(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    testing_support::writeFile(dir / "source", content);
    {
        const auto copy = copyToNewFile(dir / "source", dir / "copy");
        EXPECT_EQ(statDescriptor(copy.get()).permissions, 0600u);
    }
    EXPECT_EQ(testing_support::readFile(dir / "copy"), content);

    testing_support::writeFile(dir / "empty", "");
    copyToNewFile(dir / "empty", dir / "empty copy");
    EXPECT_EQ(stdfs::file_size(dir / "empty copy"), 0u);
}

TEST(CopyToNewFile, NeverWritesOverAnythingNorReadsWhatIsNoRegularFile) {
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "source", "new");
    testing_support::writeFile(dir / "taken", "old");
    EXPECT_THROW(copyToNewFile(dir / "source", dir / "taken"), std::system_error);
    EXPECT_EQ(testing_support::readFile(dir / "taken"), testing_support::bytesOf("old"));
    stdfs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(copyToNewFile(dir / "source", dir / "link"), std::system_error);
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_THROW(copyToNewFile(dir / "pipe", dir / "from pipe"), NotRegularFileError);
    EXPECT_THROW(copyToNewFile(dir / "missing", dir / "from missing"), std::system_error);
    EXPECT_FALSE(stdfs::exists(dir / "from pipe"));
    EXPECT_FALSE(stdfs::exists(dir / "from missing"));
}

}  // namespace
}  // namespace platform::fs
