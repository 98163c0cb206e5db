// Whether the file manager's menu is on: its module at the path, as a regular file.

#include "app/views/file_manager_integration.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

TEST(FileManagerIntegration, EnabledWhenTheModuleIsARegularFile) {
    testing_support::TempDir dir;
    EXPECT_FALSE(FileManagerIntegration(dir / "module.so").isEnabled());
    std::filesystem::create_directory(dir / "folder.so");
    EXPECT_FALSE(FileManagerIntegration(dir / "folder.so").isEnabled());
    testing_support::writeFile(dir / "module.so", "module");
    EXPECT_TRUE(FileManagerIntegration(dir / "module.so").isEnabled());
}

}  // namespace
}  // namespace brimvaler
