#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "engine/vocabulary/image_format.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::ftypBox;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace std::string_literals;

TEST(ImageFormatDetect, Table) {
    Bytes eleven = ftypBox("heic");
    eleven.resize(11);
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<ImageFormat> expected;
    };
    std::vector<Case> cases{
        {"jpeg", {0xFF, 0xD8, 0xFF}, ImageFormat::jpeg},
        {"jpeg prefix cut", {0xFF, 0xD8}, std::nullopt},
        {"png", bytesOf("\x89PNG\r\n\x1A\n"), ImageFormat::png},
        {"png signature cut", bytesOf("\x89PNG\r\n\x1A"), std::nullopt},
        {"gif87a", bytesOf("GIF87a"), ImageFormat::gif},
        {"gif89a", bytesOf("GIF89a\x01\0"s), ImageFormat::gif},
        {"gif88a", bytesOf("GIF88a"), std::nullopt},
        {"little-endian tiff", bytesOf("II*\0"s), ImageFormat::tiff},
        {"big-endian tiff", bytesOf("MM\0*"s), ImageFormat::tiff},
        {"webp", bytesOf("RIFF\x10\0\0\0WEBPVP8 "s), ImageFormat::webp},
        {"riff of 11 bytes", bytesOf("RIFF\0\0\0\0WEB"s), std::nullopt},
        {"wave", bytesOf("RIFF\0\0\0\0WAVEfmt "s), std::nullopt},
        {"avif with a heic compatible brand", ftypBox("avif", "heicmif1"), std::nullopt},
        {"heic as compatible brand only", ftypBox("isom", "heic"), std::nullopt},
        {"upper-case brand", ftypBox("HEIC"), std::nullopt},
        {"ftyp of 11 bytes", eleven, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
        cases.push_back({"heif brand", ftypBox(brand), ImageFormat::heic});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.bytes.size() >= 12
                                   ? " " + std::string(c.bytes.begin() + 8, c.bytes.begin() + 12)
                                   : ""));
        EXPECT_EQ(ImageFormat::detect(c.bytes), c.expected);
    }
}

TEST(ImageFormatDetect, LooksOnlyAtTheFirstSixteenBytes) {
    Bytes bytes(16, 0);
    bytes.insert(bytes.end(), {0xFF, 0xD8, 0xFF});
    EXPECT_EQ(ImageFormat::detect(bytes), std::nullopt);
    Bytes webp = bytesOf("RIFF\0\0\0\0WEBP"s);
    webp.resize(4096, 0xAB);
    EXPECT_EQ(ImageFormat::detect(webp), ImageFormat::webp);
}

TEST(ImageFormatDetectFile, ReadsRegularFilesOnly) {
    TempDir dir;
    writeFile(dir / "photo.png", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});  // a JPEG, whatever its name
    writeFile(dir / "empty.jpg", "");
    std::filesystem::create_symlink(dir / "photo.png", dir / "link.jpg");
    std::filesystem::create_directory(dir / "folder.jpg");
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

    EXPECT_EQ(ImageFormat::detectFile(dir / "photo.png"), ImageFormat::jpeg);
    EXPECT_EQ(ImageFormat::detectFile(dir / "empty.jpg"), std::nullopt);
    EXPECT_EQ(ImageFormat::detectFile(dir / "link.jpg"), std::nullopt);
    EXPECT_EQ(ImageFormat::detectFile(dir / "folder.jpg"), std::nullopt);
    EXPECT_EQ(ImageFormat::detectFile("/dev/zero"), std::nullopt);
    EXPECT_THROW(ImageFormat::detectFile(dir / "missing.jpg"), std::system_error);

    // The FIFO answers at once; should it block, the watchdog opens its other end and fails.
    auto detection =
        std::async(std::launch::async, [&] { return ImageFormat::detectFile(dir / "pipe.jpg"); });
    if (detection.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        const int writer = ::open((dir / "pipe.jpg").c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "detection blocked on a FIFO";
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(detection.get(), std::nullopt);
}

}  // namespace
}  // namespace zorvane
