#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "engine/formats/documents/office_test_tools.h"
#include "engine/formats/video-containers/ebml.h"
#include "engine/vocabulary/media_format.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::ftypBox;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace std::string_literals;

Bytes ebmlHeader(std::string_view docType) {
    Bytes payload = EBML::encodeElement(0x4286, Bytes{1});
    const auto dt = EBML::encodeElement(EBML::docTypeID, bytesOf(docType));
    payload.insert(payload.end(), dt.begin(), dt.end());
    return EBML::encodeElement(EBML::headerID, payload);
}

Bytes plus(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// junk bytes, then the text at the given offset.
Bytes at(std::size_t offset, std::string_view text, std::size_t total = 0) {
    Bytes bytes(offset, 'x');
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (bytes.size() < total) bytes.resize(total, 'x');
    return bytes;
}

const auto preamble =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- drawn by hand > not a tag end -->\r\n"
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
    "\t <svg xmlns=\"http://www.w3.org/2000/svg\"/>"s;

TEST(MediaFormatLooksLikeSVG, Table) {
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases{
        {"bare root", "<svg/>", true},
        {"prefixed root", "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"/>", true},
        {"byte-order mark, declaration, comment and doctype on their own lines", preamble, true},
        {"white space first", " \t\r\n\n<svg>", true},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF<svg>", false},
        {"unterminated declaration", "<?xml version=\"1.0\"", false},
        {"unterminated comment", "<!-- <svg> >", false},
        {"comment ends only at -->", "<!-- a > b --><svg>", true},
        {"internal subset is cut at its first >", "<!DOCTYPE svg [<!ENTITY a \"b\">]><svg>", false},
        {"html", "<html><svg></svg></html>", false},
        {"text first", "svg <svg>", false},
        {"upper case", "<SVG>", false},
        {"invalid UTF-8 before the root", "\xFF<svg>", false},
        {"invalid UTF-8 inside a comment", "<!-- \xFF\xFE --><svg>", true},
        {"nothing but white space", "  \n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaFormat::looksLikeSVG(bytesOf(c.text)), c.expected);
    }
}

TEST(MediaFormatDetectInBytes, Table) {
    using MF = MediaFormat;
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<MediaFormat> expected;
    };
    const std::vector<Case> cases{
        {"jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE1}, MF::image(ImageFormat::jpeg)},
        {"png holding a PDF marker", plus(bytesOf("\x89PNG\r\n\x1A\n"), bytesOf("%PDF-1.7")),
         MF::image(ImageFormat::png)},
        {"gif", bytesOf("GIF89a"), MF::image(ImageFormat::gif)},
        {"tiff", bytesOf("MM\0*"s), MF::image(ImageFormat::tiff)},
        {"webp", bytesOf("RIFF\0\0\0\0WEBPVP8L"s), MF::image(ImageFormat::webp)},
        {"heif mif1", ftypBox("mif1", "heic"), MF::image(ImageFormat::heic)},
        {"avif with heic compatible", ftypBox("avif", "heicmif1"), std::nullopt},
        {"riff of 11 bytes", bytesOf("RIFF\0\0\0\0WEB"s), std::nullopt},
        {"wave", bytesOf("RIFF\0\0\0\0WAVEfmt "s), std::nullopt},
        {"m4a", ftypBox("M4A ", "mp42isom"), MF::audio()},
        {"m4a of exactly 12 bytes",
         Bytes(bytesOf("\0\0\0\x18"
                       "ftypM4A "s)),
         MF::audio()},
        {"audio book", ftypBox("M4B ", "mp42isom"), std::nullopt},
        {"mp4", ftypBox("mp42"), MF::video(VideoFormat::mp4)},
        {"mov", ftypBox("qt  "), MF::video(VideoFormat::mov)},
        {"m4v", ftypBox("M4VH"), MF::video(VideoFormat::m4v)},
        {"webm", ebmlHeader("webm"), MF::video(VideoFormat::webm)},
        {"webm with a padded DocType", ebmlHeader("webm\0\0"s), MF::video(VideoFormat::webm)},
        {"matroska", ebmlHeader("matroska"), std::nullopt},
        {"pdf", bytesOf("%PDF-1.4\n"), MF::pdf()},
        {"pdf marker after junk", at(300, "%PDF-1.4"), MF::pdf()},
        {"pdf marker ending at byte 1024", at(1019, "%PDF-", 2000), MF::pdf()},
        {"pdf marker crossing byte 1024", at(1020, "%PDF-", 2000), std::nullopt},
        {"five bytes of marker only", bytesOf("%PDF-"), MF::pdf()},
        {"four bytes", bytesOf("<svg"), std::nullopt},
        {"svg", bytesOf("<svg>"), MF::svg()},
        {"svg with preamble", bytesOf(preamble), MF::svg()},
        {"comment ending past byte 1024", plus(at(0, "<!--", 1100), bytesOf("--><svg/>")), std::nullopt},
        {"comment ending at byte 1024", plus(at(0, "<!--", 1016), bytesOf("--><svg/>")), MF::svg()},
        {"plain text", bytesOf("hello, world"), std::nullopt},
        {"zip header", bytesOf("PK\x03\x04\x14\0\0\0"s), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaFormat::detectInBytes(c.bytes), c.expected);
    }
}

// Runs detection with a watchdog: should it block on a FIFO, the FIFO's other end is opened so the
// test fails instead of hanging.
std::optional<MediaFormat> detectUnblocked(const std::filesystem::path& path) {
    auto detection = std::async(std::launch::async, [&] { return MediaFormat::detect(path); });
    if (detection.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "detection blocked on " << path;
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return detection.get();
}

TEST(MediaFormatDetect, FilesOnDisk) {
    TempDir dir;
    writeFile(dir / "photo.png", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43});
    writeFile(dir / "photo.jpg", plus(bytesOf("\x89PNG\r\n\x1A\n"), Bytes(20, 0)));
    writeFile(dir / "late.pdf", at(1019, "%PDF-1.7", 4096));
    writeFile(dir / "too-late.pdf", at(1020, "%PDF-1.7", 4096));
    writeFile(dir / "drawing.svg", preamble);
    writeFile(dir / "long-comment.svg", plus(at(0, "<!--", 1100), bytesOf("--><svg/>")));
    writeFile(dir / "clip.webm", plus(ebmlHeader("webm"), Bytes(3000, 0)));
    writeFile(dir / "clip.mkv", ebmlHeader("matroska"));
    writeFile(dir / "song.m4a", ftypBox("M4A "));
    writeFile(dir / "empty.pdf", "");
    // A ZIP archive is an Office document or nothing, whatever else it holds.
    office_test::writeZip(dir / "photos.zip", {{"<svg>%PDF-", bytesOf("<svg>%PDF-")}});
    writeFile(dir / "damaged.zip", bytesOf("PK\x03\x04\x14\0\0\0\0\0<svg>%PDF-"s));

    using MF = MediaFormat;
    const std::vector<std::pair<const char*, std::optional<MediaFormat>>> cases{
        {"photo.png", MF::image(ImageFormat::jpeg)},
        {"photo.jpg", MF::image(ImageFormat::png)},
        {"late.pdf", MF::pdf()},
        {"too-late.pdf", std::nullopt},
        {"drawing.svg", MF::svg()},
        {"long-comment.svg", std::nullopt},
        {"clip.webm", MF::video(VideoFormat::webm)},
        {"clip.mkv", std::nullopt},
        {"song.m4a", MF::audio()},
        {"empty.pdf", std::nullopt},
        {"photos.zip", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MediaFormat::detect(dir / name), expected);
    }
    EXPECT_THROW(MediaFormat::detect(dir / "missing.jpg"), std::system_error);
    EXPECT_THROW(MediaFormat::detect(dir / "damaged.zip"), DocumentZIP::Failure)
        << "the archive reader's error";
}

TEST(MediaFormatDetect, FoldersAndZIPFilesGoToOfficeDetection) {
    TempDir dir;
    office_test::writePackage(dir / "Report.pages", office_test::iWork(10000));
    office_test::writePackage(dir / "Fake.pages", {{"Index/Document.iwa", bytesOf("x")}});
    office_test::writeZip(dir / "letter.bin", office_test::openXML());
    std::filesystem::create_directory(dir / "plain");
    EXPECT_EQ(MediaFormat::detect(dir / "Report.pages"), MediaFormat::office(OfficeFormat::pages));
    EXPECT_EQ(MediaFormat::detect(dir / "letter.bin"), MediaFormat::office(OfficeFormat::docx));
    EXPECT_EQ(MediaFormat::detect(dir / "Fake.pages"), std::nullopt);
    EXPECT_EQ(MediaFormat::detect(dir / "plain"), std::nullopt) << "no document package";
}

TEST(MediaFormatDetect, ItemsThatAreNoRegularFileHaveNoKindAndAreNotRead) {
    TempDir dir;
    writeFile(dir / "photo.jpg", Bytes{0xFF, 0xD8, 0xFF});
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "photo.jpg", dir / "link.jpg");
    std::filesystem::create_symlink(dir / "folder", dir / "link-to-folder");
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socketPath = (dir / "socket.jpg").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    EXPECT_EQ(detectUnblocked(dir / "pipe.jpg"), std::nullopt);
    EXPECT_EQ(MediaFormat::detect(dir / "link.jpg"), std::nullopt);
    EXPECT_EQ(MediaFormat::detect(dir / "link-to-folder"), std::nullopt);
    EXPECT_EQ(MediaFormat::detect(dir / "socket.jpg"), std::nullopt);
    EXPECT_EQ(MediaFormat::detect("/dev/null"), std::nullopt);
    EXPECT_EQ(MediaFormat::detect("/dev/zero"), std::nullopt);
    ::close(sock);
}

}  // namespace
}  // namespace zorvane
