/*
 * Tests the container sniffing: a table of byte prefixes run through isLosslessAudioFile; that
 * links, pipes, folders and devices answer false while a missing path throws; and that each
 * container is named.
 */
#include "engine/formats/audio/lossless_audio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::bytesOf;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace std::string_literals;

TEST(LosslessAudioSniff, Table) {
    struct Case {
        const char* name;
        std::string content;
        bool expected;
    };
    // Near misses probe the length checks and the exact codes: "RIFFxxxxWAV" has 11 bytes, so it
    // fails the 12-byte check although RIFF matches, and codes compare case-sensitively.
    const std::vector<Case> cases{
        {"empty", "", false},
        {"3 bytes", "fLa", false},
        {"fLaC alone", "fLaC", true},
        {"fLaC with more", "fLaC\0\0\0\x22rest"s, true},
        {"lower-case flac", "flac", false},
        {"WAVE", "RIFF\x24\0\0\0WAVEfmt "s, true},
        {"WAVE exactly 12 bytes", "RIFFxxxxWAVE", true},
        {"RIFF cut at 11 bytes", "RIFFxxxxWAV", false},
        {"AVI", "RIFFxxxxAVI ", false},
        {"WebP", "RIFFxxxxWEBP", false},
        {"lower-case riff", "riffxxxxWAVE", false},
        {"AIFF", "FORMxxxxAIFF", true},
        {"AIFC", "FORMxxxxAIFC", true},
        {"other FORM", "FORMxxxx8SVX", false},
        {"M4A",
         std::string("\0\0\0\x20"
                     "ftypM4A ",
                     12),
         false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses one path in the folder.
        const auto path = dir / "sound";
        writeFile(path, bytesOf(c.content));
        EXPECT_EQ(AudioExport::isLosslessAudioFile(path), c.expected);
    }
}

TEST(LosslessAudioSniff, OnlyRegularFilesAreRead) {
    TempDir dir;
    writeFile(dir / "a.flac", "fLaC");
    std::filesystem::create_symlink(dir / "a.flac", dir / "link.flac");
    // A named pipe with a .flac name must answer false rather than be read.
    ASSERT_EQ(::mkfifo((dir / "pipe.flac").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.flac");

    EXPECT_TRUE(AudioExport::isLosslessAudioFile(dir / "a.flac"));
    // The link points at a valid FLAC file yet answers false, so the link itself is not followed.
    EXPECT_FALSE(AudioExport::isLosslessAudioFile(dir / "link.flac"));
    EXPECT_FALSE(AudioExport::isLosslessAudioFile(dir / "pipe.flac"));
    EXPECT_FALSE(AudioExport::isLosslessAudioFile(dir / "folder.flac"));
    EXPECT_FALSE(AudioExport::isLosslessAudioFile("/dev/null"));
    // A missing path is not a NotRegularFileError, so the failure to open surfaces as
    // std::system_error.
    EXPECT_THROW(AudioExport::isLosslessAudioFile(dir / "missing.flac"), std::system_error);
}

TEST(LosslessAudioSniff, NamesTheContainer) {
    using AudioExport::LosslessContainer;
    const struct {
        const char* content;
        std::optional<LosslessContainer> container;
    } cases[] = {
        {"fLaC", LosslessContainer::flac},
        {"RIFFxxxxWAVE", LosslessContainer::wave},
        {"FORMxxxxAIFF", LosslessContainer::aiff},
        {"FORMxxxxAIFC", LosslessContainer::aifc},
        {"RIFFxxxxAVI ", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(dir / "sound", c.content);
        // The optionals are compared directly, so a wrong container and a missing one both fail.
        EXPECT_EQ(AudioExport::losslessAudioContainer(dir / "sound"), c.container);
    }
}

}  // namespace
}  // namespace zorvane
