#include "engine/common/path_extension.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane {
namespace {

TEST(LowercasedExtension, IsTheLastComponentsExtensionLowerCasedInASCIIOnly) {
    struct Row {
        std::string path;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"/photos/IMG_0001.JPG", "jpg"},
        {"/films/Clip.MoV", "mov"},
        {"/a.b/archive.tar.GZ", "gz"},
        {"/docs/Report.Pages/", "pages"},  // a folder's URL ends in a separator
        {"/docs/.hidden", ""},
        {"/docs/README", ""},
        {"/docs/trailing.", ""},
        {"/music/Caf\xC3\x89.FLAC", "flac"},
        {"/x/name.\xC3\x89PS", "\xC3\x89ps"},  // non-ASCII letters are left as they are
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(lowercasedExtension(row.path), row.expected) << row.path;
}

}  // namespace
}  // namespace zorvane
