/*
 * Tests exportM4A on lossless sources. A song becomes the next free copy name and keeps its title,
 * mode, times, extended attribute and hidden flag. Each lossless container converts at its own
 * rate and channels, and date tags never become a creation time. Refusals report no progress and
 * leave the folder exactly as it was.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "engine/audio/audio_export_testing.h"
#include "platform/fs/environment.h"

namespace zorvane {
namespace {

using namespace audio_export_testing;

// ---- Conversion of lossless audio ----

TEST_F(AudioExportTest, ASongBecomesTheNextFreeCopyCarryingItsTitleAndAttributes) {
    const auto source = made("song.flac", noise(44100, 2) + "-ac 2 -metadata title=Harbour");
    // Both names are taken, so the copy must become "song 3.m4a".
    testing_support::writeFile(file("song.m4a"), "taken");
    testing_support::writeFile(file("song 2.m4a"), "taken");
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr(source.c_str(), "user.brimvaler.note", "kept", 4, 0), 0);
    // The first entry is the access time and the second the modification time, with 250 ms so that
    // sub-second precision is checked.
    const timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    testing_support::FakeEnvironment environment;
    const platform::fs::ScopedEnvironment scope{environment};
    // Hidden is set through the fake environment, which is bound by the scope above.
    environment.setHidden(source, true);
    const auto original = readFile(source);

    Reports reports;
    const auto outcome = run(AudioExport::exportM4A, source, reports);
    ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
    const auto copy = file("song 3.m4a");
    EXPECT_EQ(outcome.url, source);
    EXPECT_EQ(outcome.result.destination(), copy);
    EXPECT_EQ(outcome.result.bytes(), static_cast<std::int64_t>(fs::file_size(copy)));
    EXPECT_FALSE(outcome.pixelsUntouched);
    EXPECT_FALSE(outcome.quality.has_value());
    EXPECT_FALSE(outcome.revert.has_value());
    EXPECT_EQ(readFile(source), original);
    expectEncodingThenValidatingOnce(reports);

    EXPECT_EQ(probe(copy, "stream=codec_name,sample_rate,channels"), "aac,44100,2\n");
    EXPECT_NEAR(std::stod(probe(copy, "stream=bit_rate")), 160000, 24000);
    EXPECT_EQ(
        commandOutput("ffprobe -v error -show_entries format_tags=title -of csv=p=0 " + shellQuoted(copy)),
        "Harbour\n");
    EXPECT_NEAR(decodedSeconds(copy), 2.0, 0.1);

    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    // The 07777 mask compares permission and special bits only, not the file type.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 250'000'000);
    // The buffer is zeroed and larger than the four bytes read, so the string below ends after the
    // value.
    char value[8] = {};
    EXPECT_EQ(::getxattr(copy.c_str(), "user.brimvaler.note", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "kept");
    EXPECT_EQ(environment.hiddenFlag(copy), true);
    EXPECT_EQ(others({"song.flac", "song.m4a", "song 2.m4a", "song 3.m4a"}), std::vector<std::string>{});
}

TEST_F(AudioExportTest, EveryLosslessContainerConvertsAtItsOwnRateAndChannels) {
    struct Case {
        const char* name;
        std::string options;
        int rate, channels;
    };
    const std::vector<Case> cases{
        {"stereo.wav", noise(44100, 1.5) + "-ac 2 -c:a pcm_s16le", 44100, 2},
        {"mono.wav", noise(44100, 1.5) + "-ac 1 -c:a pcm_s16le", 44100, 1},
        {"deep.aiff", noise(48000, 1.5) + "-ac 2 -c:a pcm_s24be", 48000, 2},
        {"little.aifc", noise(32000, 1.5) + "-ac 2 -c:a pcm_s16le -f aiff", 32000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = made(c.name, c.options);
        const auto outcome = AudioExport::exportM4A(source);
        ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
        const auto copy = outcome.result.destination();
        EXPECT_EQ(copy.extension(), ".m4a");
        EXPECT_EQ(probe(copy, "stream=codec_name,sample_rate,channels"),
                  "aac," + std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
        // The expected rate is 80000 per channel with a 15 percent tolerance, so mono files are
        // held to half the stereo rate.
        EXPECT_NEAR(std::stod(probe(copy, "stream=bit_rate")), 80000.0 * c.channels, 12000.0 * c.channels);
        EXPECT_NEAR(decodedSeconds(copy), 1.5, 0.1);
    }
}

// A lossless file's date tags are no movie header's creation time: the copy states none and is held
// to none, rather than to a date read into them.
TEST_F(AudioExportTest, ALosslessFilesDateTagsAreNeitherInventedNorBinding) {
    const std::string dates = "-metadata creation_time=2021-06-05T14:03:00Z -metadata date=2021-06-05 ";
    const std::vector<std::pair<const char*, std::string>> cases{
        {"dated.flac", noise(44100, 1) + dates},
        {"dated.wav", noise(44100, 1) + dates +
                          "-c:a pcm_s16le -write_bext 1 -metadata origination_date=2021-06-05 "
                          "-metadata origination_time=14:03:00"},
        {"dated.aiff", noise(44100, 1) + dates + "-c:a pcm_s16be -write_id3v2 1"},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const auto source = made(name, options);
        // Each fixture states no creation time despite its date tags, which is what the copy must
        // match.
        ASSERT_EQ(media::Asset::open(source).creationTime(), 0u);
        const auto outcome = AudioExport::exportM4A(source);
        ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
        EXPECT_EQ(media::Asset::open(outcome.result.destination()).creationTime(), 0u);
    }
}

TEST_F(AudioExportTest, RefusalsReadNoSampleAndLeaveNothingBehind) {
    // Six channels and a rate of 192000 are refused as variants, while lossy and MP4 sources are
    // refused as formats.
    made("surround.flac", noise(44100, 1) + "-ac 6");
    made("fast.wav", noise(192000, 1) + "-ac 2 -c:a pcm_s16le");
    made("song.mp3", noise(44100, 1) + "-c:a libmp3lame");
    made("song.aac", noise(44100, 1) + "-c:a aac -f adts");
    made("song.m4a", noise(44100, 1) + "-c:a aac");
    made("real.flac", noise(44100, 1));
    // A canonical header that announces no sample at all.
    testing_support::writeFile(
        file("empty.wav"), Bytes{'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                 ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1,
                                 2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0});
    // A directory, a symlink and a FIFO named like FLAC must all be refused by what they are, not
    // by their extension.
    fs::create_directory(file("folder.flac"));
    fs::create_symlink(file("real.flac"), file("link.flac"));
    ASSERT_EQ(::mkfifo(file("x.flac").c_str(), 0600), 0);
    // A snapshot of the folder, which each refusal must leave identical.
    const auto before = others({});

    const std::vector<std::pair<const char*, Failure>> cases{
        {"surround.flac", Failure::unsupportedVariant},
        {"fast.wav", Failure::unsupportedVariant},
        {"empty.wav", Failure::unreadable},
        {"song.mp3", Failure::unsupportedFormat},
        {"song.aac", Failure::unsupportedFormat},
        {"song.m4a", Failure::unsupportedFormat},
        {"folder.flac", Failure::unsupportedFormat},
        {"link.flac", Failure::unsupportedFormat},
        {"x.flac", Failure::unsupportedFormat},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        Reports reports;
        const auto outcome = run(AudioExport::exportM4A, file(name), reports);
        EXPECT_EQ(outcome, AudioExport::failedOutcome(expected, file(name), ExportFormat::m4a))
            << describe(outcome);
        // No progress at all means each refusal happened before any encoding started.
        EXPECT_TRUE(reports.seen.empty());
        EXPECT_EQ(others({}), before);
    }
    // A missing file is unreadable, while a relative path is refused as a format.
    EXPECT_EQ(failureOf(AudioExport::exportM4A(file("missing.flac"))), Failure::unreadable);
    EXPECT_EQ(failureOf(AudioExport::exportM4A("relative.flac")), Failure::unsupportedFormat);
}

}  // namespace
}  // namespace zorvane
