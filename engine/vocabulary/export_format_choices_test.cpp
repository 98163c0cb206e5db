#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine/formats/images/png_chunk.h"
#include "engine/formats/video-containers/ebml.h"
#include "engine/vocabulary/export_format.h"
#include "platform/fs/environment.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::FakeEnvironment;
using testing_support::ftypBox;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace std::string_literals;
using F = ExportFormat;
using Choices = std::vector<ExportFormat>;

const Choices stillTargets{F::jpeg, F::png, F::heic, F::webp};

Bytes docTypeHeader(std::string_view docType) {
    const auto dt = EBML::encodeElement(EBML::docTypeID, bytesOf(docType));
    return EBML::encodeElement(EBML::headerID, dt);
}

Bytes png(std::vector<std::string> types) {
    std::vector<PNGChunk> chunks;
    for (auto& type : types) {
        const std::size_t length = type == "tEXt" ? 70000 : type == "IHDR" ? 13 : 8;
        chunks.push_back({std::move(type), Bytes(length, 1)});
    }
    return PNGChunk::assemble(chunks);
}

TEST(ExportFormatChoicesByExtension, Table) {
    const std::vector<std::pair<std::vector<std::string_view>, Choices>> table{
        {{"jpg", "jpeg", "jpe"}, {F::png, F::heic, F::webp}},
        {{"png"}, {F::jpeg, F::heic, F::webp}},
        {{"heic", "heif"}, {F::jpeg, F::png, F::webp}},
        {{"webp"}, {F::jpeg, F::png, F::heic}},
        {{"tif", "tiff", "avif", "bmp", "ico", "psd", "jxl", "dng", "cr2", "cr3", "nef", "arw", "raf", "orf",
          "rw2"},
         stillTargets},
        {{"gif"}, {F::apng, F::webp, F::mp4}},
        {{"mov", "m4v"}, {F::mp4, F::extractAudio}},
        {{"mp4"}, {F::extractAudio}},
        {{"webm", "mkv"}, {F::mp4}},
        {{"wav", "aif", "aiff", "aifc", "flac"}, {F::m4a}},
        {{"", "MKV", "Jpg", "mp3", "m4a", "apng", "svg", "pdf", "docx", "pages", "jpg ", ".jpg"}, {}},
    };
    for (const auto& [extensions, expected] : table) {
        for (auto extension : extensions) {
            SCOPED_TRACE(std::string("\"") + std::string(extension) + "\"");
            EXPECT_EQ(ExportFormat::choicesByExtension(extension), expected);
        }
    }
}

TEST(ExportFormatChoices, FromContent) {
    TempDir dir;
    const std::vector<std::tuple<const char*, Bytes, Choices>> cases{
        {"photo.dat", Bytes{0xFF, 0xD8, 0xFF, 0xE0}, {F::png, F::heic, F::webp}},
        {"still.png", png({"IHDR", "IDAT", "IEND"}), {F::jpeg, F::heic, F::webp}},
        {"animated.png", png({"IHDR", "acTL", "IDAT", "IEND"}), {F::webp}},
        {"animated-late.png", png({"IHDR", "tEXt", "acTL", "IDAT", "IEND"}), {F::webp}},
        {"broken-animated.png", png({"IHDR", "tEXt", "acTL"}), {F::jpeg, F::heic, F::webp}},
        {"photo.heic", ftypBox("heic", "mif1heic"), {F::jpeg, F::png, F::webp}},
        {"photo.webp", bytesOf("RIFF\0\0\0\0WEBPVP8 "s), {F::jpeg, F::png, F::heic}},
        {"anim.gif", bytesOf("GIF89a\x01\0\x01\0"s), {F::apng, F::webp, F::mp4}},
        {"scan.tif", bytesOf("II*\0\x08\0\0\0"s), stillTargets},
        {"photo.avif", ftypBox("avif", "mif1miaf"), stillTargets},
        // An AVIF file with a HEIF major brand gets the AVIF list: the AVIF test comes first.
        {"mif1-avif", ftypBox("mif1", "avifmiaf"), stillTargets},
        {"clip.mov", ftypBox("qt  ", "qt  "), {F::mp4, F::extractAudio}},
        {"clip.m4v", ftypBox("M4V ", "M4V mp42"), {F::mp4, F::extractAudio}},
        {"clip.mp4", ftypBox("isom", "isomavc1"), {F::extractAudio}},
        {"clip.webm", docTypeHeader("webm"), {F::mp4}},
        {"clip.mkv", docTypeHeader("matroska"), {F::mp4}},
        {"other.ebml", docTypeHeader("x-other"), {}},
        {"song.m4a", ftypBox("M4A ", "M4A mp42"), {}},
        {"sound.wav", bytesOf("RIFF\0\0\0\0WAVEfmt "s), {F::m4a}},
        {"sound.aiff", bytesOf("FORM\0\0\0\0AIFF"s), {F::m4a}},
        {"sound.flac", bytesOf("fLaC"), {F::m4a}},
        {"song.mp3", bytesOf("ID3\x04\0\0\0\0\0\0"s), {}},
        // "BM" that the image library cannot open is no bitmap.
        {"picture.bmp", bytesOf("BM\x36\0\0\0\0\0\0\0"s), {}},
        {"empty.jpg", {}, {}},
    };
    for (const auto& [name, content, expected] : cases) {
        SCOPED_TRACE(name);
        writeFile(dir / name, content);
        EXPECT_EQ(ExportFormat::choices(dir / name), expected);
    }
}

TEST(ExportFormatChoices, KindsOnlyTheImageLibraryReadsOfferTheStillTargets) {
    TempDir dir;
    ASSERT_TRUE(testing_support::runCommand("convert -size 20x10 xc:teal " +
                                            testing_support::shellQuoted(dir / "a.bmp")));
    ASSERT_TRUE(testing_support::makeLinearDNG(dir / "a.dng", 20, 10));
    EXPECT_EQ(ExportFormat::choices(dir / "a.bmp"), stillTargets);
    EXPECT_EQ(ExportFormat::choices(dir / "a.dng"), stillTargets);
}

TEST(ExportFormatChoices, OnlyRegularFilesOfferTargets) {
    TempDir dir;
    writeFile(dir / "photo.jpg", Bytes{0xFF, 0xD8, 0xFF});
    std::filesystem::create_symlink(dir / "photo.jpg", dir / "link.jpg");
    std::filesystem::create_directory(dir / "folder.jpg");
    std::filesystem::create_directories(dir / "Deck.key" / "Index");
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

    for (const auto& path : {dir / "link.jpg", dir / "folder.jpg", dir / "Deck.key", dir / "missing.jpg",
                             std::filesystem::path("/dev/null"), std::filesystem::path()}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(ExportFormat::choices(path), Choices{});
    }
    auto choices = std::async(std::launch::async, [&] { return ExportFormat::choices(dir / "pipe.jpg"); });
    if (choices.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "choices blocked on a FIFO";
        const int writer = ::open((dir / "pipe.jpg").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(choices.get(), Choices{});
}

TEST(ExportFormatChoices, PlaceholdersGoByTheirExtensionWithoutBeingRead) {
    TempDir dir;
    // Contents that would give other answers if they were read.
    writeFile(dir / "movie.MKV", Bytes{0xFF, 0xD8, 0xFF});
    writeFile(dir / "animated.png", png({"IHDR", "acTL", "IDAT", "IEND"}));
    writeFile(dir / "notes.txt", Bytes{0xFF, 0xD8, 0xFF});
    ASSERT_EQ(::mkfifo((dir / "pipe.gif").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "Album.JPG");

    FakeEnvironment environment;
    platform::fs::ScopedEnvironment scoped(environment);
    EXPECT_EQ(ExportFormat::choices(dir / "movie.MKV"), (Choices{F::png, F::heic, F::webp}));
    EXPECT_EQ(ExportFormat::choices(dir / "animated.png"), Choices{F::webp});

    for (const char* name : {"movie.MKV", "animated.png", "notes.txt", "pipe.gif", "Album.JPG", "gone.mov"}) {
        environment.markPlaceholder(dir / name);
    }
    EXPECT_EQ(ExportFormat::choices(dir / "movie.MKV"), Choices{F::mp4});
    // An animated PNG placeholder gets the still-PNG list until it is downloaded.
    EXPECT_EQ(ExportFormat::choices(dir / "animated.png"), (Choices{F::jpeg, F::heic, F::webp}));
    EXPECT_EQ(ExportFormat::choices(dir / "notes.txt"), Choices{});
    EXPECT_EQ(ExportFormat::choices(dir / "pipe.gif"), (Choices{F::apng, F::webp, F::mp4}));
    EXPECT_EQ(ExportFormat::choices(dir / "Album.JPG"), (Choices{F::png, F::heic, F::webp}));
    // The placeholder question is asked only of an item whose status can be read.
    EXPECT_EQ(ExportFormat::choices(dir / "gone.mov"), Choices{});
}

}  // namespace
}  // namespace zorvane
