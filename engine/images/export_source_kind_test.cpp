#include "engine/images/export_source_kind.h"

#include <gtest/gtest.h>

#include <system_error>

#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;

TEST(ExportSourceKind, WhatAFileReallyIsWhateverItsName) {
    TempDir dir;
    const auto photo = shellQuoted(dir / "photo.png");
    ASSERT_TRUE(runCommand("convert -seed 2 -size 40x30 plasma:fractal -type TrueColor " + photo));
    for (const char* name : {"photo.bmp", "photo.ico", "photo.psd", "photo.tif", "photo.jpg", "photo.gif"}) {
        ASSERT_TRUE(runCommand("convert " + photo + " " + shellQuoted(dir / name)));
    }
    ASSERT_TRUE(runCommand("avifenc -s 8 " + photo + " " + shellQuoted(dir / "photo.avif") + " >/dev/null"));
    ASSERT_TRUE(
        runCommand("cjxl -q 100 " + photo + " " + shellQuoted(dir / "photo.jxl") + " >/dev/null 2>&1"));
    ASSERT_TRUE(makeLinearDNG(dir / "photo.dng", 40, 30));
    std::filesystem::copy_file(dir / "photo.avif", dir / "avif-named.heic");
    writeFile(dir / "letter.bmp", std::string_view("BM is how this letter starts, and it is no bitmap"));
    writeFile(dir / "empty.png", Bytes{});

    const std::vector<std::pair<const char*, std::optional<ImageSourceKind>>> cases{
        {"photo.avif", ImageSourceKind::avif}, {"avif-named.heic", ImageSourceKind::avif},
        {"photo.bmp", ImageSourceKind::bmp},   {"photo.ico", ImageSourceKind::ico},
        {"photo.psd", ImageSourceKind::psd},   {"photo.jxl", ImageSourceKind::jpegXL},
        {"photo.dng", ImageSourceKind::raw},   {"photo.tif", ImageSourceKind::tiff},
        {"photo.png", ImageSourceKind::png},   {"photo.jpg", ImageSourceKind::jpeg},
        {"photo.gif", ImageSourceKind::gif},   {"letter.bmp", std::nullopt},
        {"empty.png", std::nullopt},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(exportSourceKind(dir / name), kind);
    }
    EXPECT_THROW(exportSourceKind(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace zorvane
