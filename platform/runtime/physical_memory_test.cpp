#include "platform/runtime/physical_memory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(CgroupMemoryLimit, TheSmallestLimitOfTheGroupAndItsAncestorsWins) {
    TempDir root;
    put(root / "proc-cgroup", "0::/user.slice/app.scope\n");
    put(root / "cg/memory.max", "max\n");
    put(root / "cg/user.slice/memory.max", "1073741824\n");
    put(root / "cg/user.slice/app.scope/memory.max", "4294967296\n");
    EXPECT_EQ(platform::cgroupMemoryLimit(root / "proc-cgroup", root / "cg"), 1073741824u);

    put(root / "cg/user.slice/memory.max", "max\n");
    EXPECT_EQ(platform::cgroupMemoryLimit(root / "proc-cgroup", root / "cg"), 4294967296u);

    put(root / "cg/user.slice/app.scope/memory.max", "max\n");
    EXPECT_EQ(platform::cgroupMemoryLimit(root / "proc-cgroup", root / "cg"), std::nullopt);
}

TEST(CgroupMemoryLimit, VersionOneReadsTheMemoryControllersLimit) {
    TempDir root;
    put(root / "proc-cgroup", "5:cpu,cpuacct:/other\n4:memory:/docker/abc\n");
    put(root / "cg/memory/memory.limit_in_bytes", "9223372036854771712\n");
    put(root / "cg/memory/docker/abc/memory.limit_in_bytes", "2147483648\n");
    EXPECT_EQ(platform::cgroupMemoryLimit(root / "proc-cgroup", root / "cg"), 2147483648u);
}

TEST(CgroupMemoryLimit, NoFilesNoLimit) {
    TempDir root;
    EXPECT_EQ(platform::cgroupMemoryLimit(root / "missing", root / "cg"), std::nullopt);
    put(root / "proc-cgroup", "0::/\n");
    put(root / "cg/memory.max", "not a number\n");
    EXPECT_EQ(platform::cgroupMemoryLimit(root / "proc-cgroup", root / "cg"), std::nullopt);
}

TEST(PhysicalMemory, IsSomeMemory) {
    EXPECT_GT(platform::physicalMemory(), 0u);
}

}  // namespace
