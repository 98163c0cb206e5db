/*
 * Tests the Matroska-to-MP4 export end to end. Each test makes a source clip with the ffmpeg
 * command-line tool, or rebuilds one byte by byte from a parsed clip with the Matroska test tools,
 * then runs MatroskaExport::exportToMP4. It opens the resulting .mp4 with media::Asset and
 * compares tracks, sample bytes, times and format descriptions with the source. The helpers read
 * the copy's samples through SampleCursor and the source's frames through parseContainer and
 * collectPackets, so copied streams can be checked byte for byte. Later tests drive the progress
 * reporter, the disk-space book and the export queue to check reservations, a source changed
 * mid-conversion and cancellation.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "engine/media/asset.h"
#include "engine/media/media_test_tools.h"
#include "engine/media/sample_table.h"
#include "engine/video/matroska/matroska_export.h"
#include "engine/video/matroska/matroska_test_tools.h"
#include "engine/video/video_disk_space.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace matroska_test;
using Failure = CompressionError::ExportFailure;
using testing_support::IsolatedHome;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::TempDir;

// A clip made by ffmpeg from its test pattern and a sine tone.
bool makeSource(const fs::path& path, const std::string& video, const std::string& audio,
                const std::string& size = "160x120", const std::string& duration = "1") {
    // The inputs are the lavfi test pattern at 25 frames a second and, when audio options are
    // given, a 440 Hz sine at 48 kHz of the same duration, so the default one-second clip has 25
    // video frames.
    std::string command =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=25:duration=" + duration;
    if (!audio.empty()) command += " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + duration;
    // With no audio options the clip gets -an and has no sound track; the video and audio strings
    // are raw ffmpeg options placed before the quoted output path.
    command += " " + video + " " + (audio.empty() ? "-an" : audio) + " " + shellQuoted(path);
    // Callers ASSERT on the result, so a failed encode stops the test before any export runs.
    return runCommand(command);
}

// One sample of a written MP4 track as read back: its times on the movie timeline, where it lies
// in the file and its bytes.
struct OutputSample {
    std::int64_t decodeTime = 0;
    std::int64_t presentationTime = 0;
    std::uint64_t offset = 0;
    Bytes bytes;
};

std::vector<OutputSample> samplesOf(const media::Track& track, const fs::path& file) {
    const auto data = testing_support::readFile(file);
    std::vector<OutputSample> samples;
    // Times on the movie's timeline, in the track's time scale: the edit list places the media.
    const auto shift = track.presentationShift();
    // SampleCursor walks track.samples and yields, for each sample, the offset, size, decode time
    // and composition offset used below.
    media::SampleCursor cursor(track.samples, track.storedFormatDescriptions().size());
    while (auto location = cursor.next()) {
        // Offsets are absolute positions in the file, so each sample's bytes are sliced straight
        // out of the whole file read above.
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(location->offset);
        // Presentation time is decode time plus the composition offset, and both are moved by the
        // same shift; e.g. decode 1024, offset 512 and shift 100 give decode 1124 and presentation
        // 1636.
        samples.push_back({location->decodeTime + shift,
                           location->decodeTime + location->compositionOffset + shift, location->offset,
                           Bytes(begin, begin + location->size)});
    }
    return samples;
}

// Returns the stored frames of the video track or, when video is false, of the first audio track,
// in the order collectPackets gives them; tests compare these with the copy's samples index by
// index.
std::vector<Bytes> sourceFrames(const fs::path& file, bool video) {
    const auto container = MatroskaExport::parseContainer(file);
    const auto number = video ? container.video.number : container.audioTracks.at(0).number;
    std::vector<Bytes> frames;
    for (const auto& packet : MatroskaExport::collectPackets({number}, container)) {
        // container.bytes views the packet's range in the parsed file, and the bytes are copied
        // out so the vector holds frames of its own.
        const auto bytes = container.bytes(packet.range);
        frames.emplace_back(bytes.begin(), bytes.end());
    }
    return frames;
}

// Gives the export failure only for a failed outcome; converted and cancelled outcomes give
// nullopt, so tests can compare the result directly with an expected failure value or with
// nullopt.
std::optional<Failure::Value> failureOf(const CompressionOutcome& outcome) {
    if (outcome.result.kind() != CompressionOutcome::Result::Case::failed) return std::nullopt;
    return outcome.result.error()->exportFailure();
}

class MatroskaExportTest : public ::testing::Test {
protected:
    IsolatedHome home;
    // Every source and copy of a test is written under this directory.
    TempDir dir;

    // Converts and expects a copy named "name.mp4" beside the source.
    media::Asset converted(const fs::path& source) {
        // EXPECT rather than ASSERT, so a wrong outcome still reports its failure value (or -1
        // when it is not a failure) and the checks below still run.
        const auto outcome = MatroskaExport::exportToMP4(source);
        EXPECT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
            << (failureOf(outcome) ? static_cast<int>(*failureOf(outcome)) : -1);
        // The expected path is the source's with its extension replaced, e.g. dir/clip.mkv gives
        // dir/clip.mp4.
        auto copy = source;
        copy.replace_extension(".mp4");
        EXPECT_EQ(outcome.result.destination(), copy);
        // The reported byte count must match the size of the file actually written.
        EXPECT_EQ(outcome.result.bytes(), static_cast<std::int64_t>(fs::file_size(copy)));
        return media::Asset::open(copy);
    }
};

// Stream copy: H.264 with up to three B-frames in 12-frame groups plus AAC must reach the MP4 with
// identical frame bytes, no decode time after its presentation time, and presentation times that
// follow the Matroska timestamps.
TEST_F(MatroskaExportTest, CopiesH264WithBFramesAndAACByteForByteKeepingPresentationTimes) {
    const auto source = dir / "clip.mkv";
    ASSERT_TRUE(makeSource(source, "-c:v libx264 -bf 3 -g 12", "-c:a aac"));
    // Kept so the end of the test can prove the export left the source unchanged.
    const auto original = testing_support::readFile(source);
    const auto asset = converted(source);
    const auto copy = dir / "clip.mp4";
    const auto video = asset.tracks("vide");
    const auto audio = asset.tracks("soun");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0]->storedFormatDescriptions().at(0).entryType, "avc1");
    EXPECT_EQ(video[0]->naturalSize, (VideoSize{160, 120}));

    const auto written = samplesOf(*video[0], copy);
    const auto frames = sourceFrames(source, true);
    ASSERT_EQ(written.size(), frames.size());
    // Matroska block timestamps are presentation times, so these packets give the times that the
    // copy's presentation times are checked against.
    const auto container = MatroskaExport::parseContainer(source);
    const auto packets = MatroskaExport::collectPackets({container.video.number}, container);
    const auto scale = video[0]->naturalTimeScale;
    bool reordered = false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].bytes, frames[i]) << i;
        EXPECT_LE(written[i].decodeTime, written[i].presentationTime) << i;
        // The relative time in the track's scale, truncated; e.g. with a scale of 12800, a packet
        // 40 ms after the first gives 40,000,000 × 12800 / 10^9 = 512.
        const auto expected = (packets[i].timestampNanos - packets[0].timestampNanos) * scale / 1'000'000'000;
        // The tolerance of one tick absorbs the truncation above.
        EXPECT_NEAR(written[i].presentationTime - written[0].presentationTime, expected, 1) << i;
        // A timestamp lower than the previous packet's means the packets are out of presentation
        // order; without that the test would prove nothing about reordering.
        reordered = reordered || (i > 0 && packets[i].timestampNanos < packets[i - 1].timestampNanos);
    }
    EXPECT_TRUE(reordered) << "the fixture has no B-frames";

    const auto audioWritten = samplesOf(*audio[0], copy);
    const auto audioFrames = sourceFrames(source, false);
    ASSERT_EQ(audioWritten.size(), audioFrames.size());
    for (std::size_t i = 0; i < audioFrames.size(); ++i)
        EXPECT_EQ(audioWritten[i].bytes, audioFrames[i]) << i;
    // The last AAC packet keeps its 1024 frames.
    EXPECT_EQ(audio[0]->samples.timeToSample.back().second, 1024u);
    EXPECT_EQ(testing_support::readFile(source), original);
}

// HEVC is copied under the hvc1 sample entry, and MP3 keeps its own subtype rather than being
// re-encoded.
TEST_F(MatroskaExportTest, CopiesHEVCAsHvc1AndMP3AsItIs) {
    const auto source = dir / "hevc.mkv";
    ASSERT_TRUE(makeSource(source, "-c:v libx265 -x265-params log-level=none", "-c:a libmp3lame"));
    const auto asset = converted(source);
    const auto video = asset.tracks("vide");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]->storedFormatDescriptions().at(0).entryType, "hvc1");
    ASSERT_EQ(asset.tracks("soun").size(), 1u);
    EXPECT_EQ(asset.tracks("soun")[0]->storedFormatDescriptions().at(0).mediaSubType,
              MatroskaExport::mp3SubType);
    // An equal frame count and an identical first frame show that the MP3 stream was copied, not
    // re-encoded.
    const auto written = samplesOf(*asset.tracks("soun")[0], dir / "hevc.mp4");
    EXPECT_EQ(written.size(), sourceFrames(source, false).size());
    EXPECT_EQ(written.at(0).bytes, sourceFrames(source, false).at(0));
}

// VP8, VP9 and AV1 are decoded and re-encoded as H.264; the frame count, the picture size, the
// source's permission bits and modification time must carry over, and the source must stay
// unchanged.
TEST_F(MatroskaExportTest, DecodesVP8VP9AndAV1AndReencodesThemAsH264) {
    struct Case {
        const char* name;
        std::string options;
        std::string size;  // as written
    };
    // The test source only makes even sizes; the scaler gives the odd one.
    const std::vector<Case> cases{
        {"vp8.webm", "-c:v libvpx -b:v 500k", "64x48"},
        {"vp9.webm", "-c:v libvpx-vp9 -b:v 500k", "320x240"},
        {"av1.mkv", "-vf scale=65:49 -c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -b:v 300k", "65x49"},
    };
    for (const auto& c : cases) {
        const auto source = dir / c.name;
        // c.size is the size the clip ends at; for 65x49 ffmpeg is asked for 64x48, and the scale
        // filter in that case's options gives 65x49.
        ASSERT_TRUE(makeSource(source, c.options, "", c.size == "65x49" ? "64x48" : c.size)) << c.name;
        ::chmod(source.c_str(), 0640);
        // Access and modification times are both set to 10^9 seconds after the Unix epoch, so the
        // copy can be checked to carry that mtime.
        const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
        const auto original = testing_support::readFile(source);
        const auto asset = converted(source);
        const auto video = asset.tracks("vide");
        ASSERT_EQ(video.size(), 1u) << c.name;
        EXPECT_EQ(video[0]->storedFormatDescriptions().at(0).entryType, "avc1") << c.name;
        // Width and height are parsed from the "WxH" string, e.g. "65x49" gives 65 and 49, as
        // doubles to build the expected VideoSize.
        const auto width = std::stod(c.size.substr(0, c.size.find('x')));
        const auto height = std::stod(c.size.substr(c.size.find('x') + 1));
        EXPECT_EQ(video[0]->naturalSize, (VideoSize{width, height})) << c.name;
        // Re-encoding keeps one output sample for each source frame.
        EXPECT_EQ(video[0]->samples.sampleCount, sourceFrames(source, true).size()) << c.name;
        EXPECT_TRUE(asset.tracks("soun").empty());

        auto copy = source;
        copy.replace_extension(".mp4");
        // stat the copy to compare its mode and modification time with those set on the source.
        struct stat made {};
        ASSERT_EQ(::stat(copy.c_str(), &made), 0);
        // Masking with 07777 drops the file-type bits of st_mode, leaving only the permission
        // bits.
        EXPECT_EQ(made.st_mode & 07777, 0640u) << c.name;
        EXPECT_EQ(made.st_mtim.tv_sec, 1'000'000'000) << c.name;
        EXPECT_EQ(testing_support::readFile(source), original) << c.name;
    }
}

// Streams the export cannot carry end as failures. FLAC, six-channel Opus with mapping family 1
// and VP9 with alpha are unsupported variants. 10-bit and PQ-transfer VP9 are reported as high
// dynamic range.
TEST_F(MatroskaExportTest, RefusesVariantsItCannotCarry) {
    struct Case {
        const char* name;
        std::string video;
        std::string audio;
        Failure::Value expected;
    };
    const std::vector<Case> cases{
        {"flac.mkv", "-c:v libvpx-vp9", "-c:a flac", Failure::unsupportedVariant},
        {"opus6.webm", "-c:v libvpx-vp9", "-ac 6 -c:a libopus -mapping_family 1",
         Failure::unsupportedVariant},
        {"alpha.webm", "-vf format=yuva420p -c:v libvpx-vp9", "", Failure::unsupportedVariant},
        {"ten.webm", "-pix_fmt yuv420p10le -c:v libvpx-vp9", "", Failure::highDynamicRange},
        {"pq.webm", "-c:v libvpx-vp9 -color_trc smpte2084", "", Failure::highDynamicRange},
    };
    for (const auto& c : cases) {
        const auto source = dir / c.name;
        ASSERT_TRUE(makeSource(source, c.video, c.audio, "64x48")) << c.name;
        EXPECT_EQ(failureOf(MatroskaExport::exportToMP4(source)), c.expected) << c.name;
    }
    // A refusal must write nothing, so the directory is scanned for any file with the .mp4
    // extension.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".mp4");
}

// A two-second 320x240 VP9 and stereo Opus clip is re-encoded as H.264 and AAC. The checks pin the
// picture, the frame count, the AAC rate and channels, rough data rates and the overall duration.
TEST_F(MatroskaExportTest, ReencodesVP9AndOpusAsH264AndAAC) {
    const auto source = dir / "talk.webm";
    ASSERT_TRUE(
        makeSource(source, "-c:v libvpx-vp9 -b:v 300k", "-ac 2 -c:a libopus -b:a 96k", "320x240", "2"));
    const auto original = testing_support::readFile(source);
    const auto asset = converted(source);
    const auto video = asset.tracks("vide");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]->storedFormatDescriptions().at(0).entryType, "avc1");
    EXPECT_EQ(video[0]->naturalSize, (VideoSize{320, 240}));
    // One H.264 sample for each VP9 frame of the source.
    EXPECT_EQ(video[0]->samples.sampleCount, sourceFrames(source, true).size());
    // 320 x 240 at 25 frames a second is 230,400 bit/s at 0.12 bit a pixel: the floor holds.
    EXPECT_GT(video[0]->estimatedDataRate, 350'000);
    const auto audio = asset.tracks("soun");
    ASSERT_EQ(audio.size(), 1u);
    const auto& aac = audio[0]->storedFormatDescriptions().at(0);
    EXPECT_EQ(aac.entryType, "mp4a");
    EXPECT_EQ(aac.sampleRate, 48000);
    EXPECT_EQ(aac.channels, 2);
    // The AAC track's estimated rate must lie between 120 and 200 kbit/s.
    EXPECT_NEAR(audio[0]->estimatedDataRate, 160'000, 40'000);
    // The duration must be within 0.1 s of the two seconds asked of ffmpeg.
    EXPECT_NEAR(asset.duration().seconds(), 2.0, 0.1);
    EXPECT_EQ(testing_support::readFile(source), original);
}

// Subtitles, the colour description and the recording date reach the copy: text subtitles as
// timed text players show.
TEST_F(MatroskaExportTest, SubtitlesColourAndRecordingDateAreCarried) {
    // Two SRT cues, shown from 0.2 to 0.5 s and from 0.7 to 0.9 s, that every case muxes as its
    // subtitle track.
    const auto cues = dir / "cues.srt";
    testing_support::writeFile(cues,
                               testing_support::bytesOf("1\n00:00:00,200 --> 00:00:00,500\nFirst line\n\n"
                                                        "2\n00:00:00,700 --> 00:00:00,900\nSecond line\n\n"));
    struct Case {
        const char* name;
        std::string video;
        std::string audio;
        const char* codec;
        std::optional<std::string> matrix;
    };
    // matrix is the Y'CbCr matrix expected on the copy's video description: none for the H.264
    // source, and ITU-R 601 for the VP9 sources tagged bt470bg with limited range.
    const std::vector<Case> cases{
        {"h264-aac-subs.mkv", "-c:v libx264 -pix_fmt yuv420p", "-c:a aac", "avc1", std::nullopt},
        {"vp9-opus-subs.mkv", "-c:v libvpx-vp9 -b:v 100k -colorspace bt470bg -color_range tv", "-c:a libopus",
         "avc1", "ITU_R_601_4"},
        {"vp9-vtt.webm", "-c:v libvpx-vp9 -b:v 100k -colorspace bt470bg -color_range tv", "-c:a libopus",
         "avc1", "ITU_R_601_4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = dir / c.name;
        // WebM holds WebVTT rather than SRT subtitles, so the subtitle encoder follows the
        // extension.
        const bool webm = fs::path(c.name).extension() == ".webm";
        // Input 2 is the cue file; the subtitle track gets a French language tag and the file gets
        // a creation_time.
        ASSERT_TRUE(
            runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -f lavfi "
                       "-i sine=sample_rate=48000:duration=1 -i " +
                       shellQuoted(cues) + " -map 0 -map 1 -map 2 " + c.video + " " + c.audio +
                       (webm ? " -c:s webvtt" : " -c:s srt") +
                       " -metadata:s:s:0 language=fra -metadata creation_time=2021-06-05T14:03:00Z " +
                       shellQuoted(source)));
        const auto asset = converted(source);
        auto copy = source;
        copy.replace_extension(".mp4");
        // The creation_time given to ffmpeg, as seconds counted from the epoch MP4 uses.
        EXPECT_EQ(asset.creationTime(), 3'705'746'580u);
        const auto text = asset.tracks("sbtl");
        ASSERT_EQ(text.size(), 1u);
        EXPECT_EQ(text[0]->languageCode, "fra");
        // Text subtitles become a tx3g timed-text track that keeps the source's language.
        EXPECT_EQ(text[0]->storedFormatDescriptions().at(0).entryType, "tx3g");
        const auto& picture = asset.tracks("vide").at(0)->formatDescriptions().at(0);
        EXPECT_EQ(picture.entryType, c.codec);
        EXPECT_EQ(picture.ycbcrMatrix, c.matrix);
        // ffmpeg reads the copy's subtitles back as they were.
        const auto again = dir / (std::string(c.name) + ".srt");
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(copy) + " -map 0:s " +
                               shellQuoted(again)));
        const auto read = testing_support::readFile(again);
        const std::string written(read.begin(), read.end());
        // Every track of the copy moves by the lead the source's earliest frame needed (B-frames, the
        // encoder delay of Opus): under a tenth of a second here.
        const auto first = written.find(" --> ");
        // Keeps the substr below from starting before the beginning of the text.
        ASSERT_GE(first, 3u);
        const int lead = std::stoi(written.substr(first - 3, 3)) - 200;
        EXPECT_GE(lead, 0);
        EXPECT_LT(lead, 100);
        // Formats a cue time moved by the lead; with a lead of 33, at(200) is "00:00:00,233". All
        // times here stay under one second, so only the millisecond field changes.
        const auto at = [&](int milliseconds) {
            char text[32];
            std::snprintf(text, sizeof text, "00:00:00,%03d", milliseconds + lead);
            return std::string(text);
        };
        // Both cues keep their text and their length, moved by the same lead.
        EXPECT_NE(written.find(at(200) + " --> " + at(500) + "\nFirst line\n"), std::string::npos) << written;
        EXPECT_NE(written.find(at(700) + " --> " + at(900) + "\nSecond line\n"), std::string::npos)
            << written;
        // For the VP9 sources the colour tags must survive re-encoding as limited range with the
        // bt470bg matrix.
        if (c.matrix) {
            EXPECT_EQ(media::test_tools::commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                       "stream=color_space,color_range -of csv=p=0 " +
                                                       shellQuoted(copy)),
                      "tv,bt470bg\n");
        }
    }
}

// The text and style box of each cue sample of a copy's timed-text track, gaps left out.
std::vector<std::pair<std::string, Bytes>> cueSamples(const media::Asset& asset, const fs::path& copy) {
    // Each tx3g sample starts with a 16-bit big-endian text length, then the text, then any
    // modifier boxes; e.g. the bytes 0, 11 followed by "Italic line" give a length of 11.
    std::vector<std::pair<std::string, Bytes>> cues;
    for (const auto& sample : samplesOf(*asset.tracks("sbtl").at(0), copy)) {
        const auto& bytes = sample.bytes;
        // Samples too short to hold a length are skipped.
        if (bytes.size() < 2) continue;
        const std::size_t length = static_cast<std::size_t>(bytes[0]) << 8 | bytes[1];
        // Zero-length samples are the empty gaps between cues.
        if (length == 0) continue;
        // The text is the length bytes after the two-byte prefix; everything after it, such as a
        // styl box, becomes the second half of the pair.
        cues.emplace_back(
            std::string(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length)),
            Bytes(bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length), bytes.end()));
    }
    return cues;
}

// Styled SRT and WebVTT cues reach the copy as their words with timed-text style records, so
// players show italics and no markup: ffmpeg reads them back as SRT with only the italics and bold
// as tags.
TEST_F(MatroskaExportTest, StyledSubtitlesBecomeTimedTextStyles) {
    // Three cues: an italic line, a font colour with bold, and an alignment tag with an escaped
    // ampersand. The WebVTT file below has the same words marked up with WebVTT's class and voice
    // tags.
    const auto srt = dir / "styled.srt";
    testing_support::writeFile(
        srt, testing_support::bytesOf(
                 "1\n00:00:00,100 --> 00:00:00,300\n<i>Italic line</i>\n\n"
                 "2\n00:00:00,400 --> 00:00:00,600\n<font color=\"#ffff00\">Yellow</font> and "
                 "<b>bold</b>\n\n"
                 "3\n00:00:00,700 --> 00:00:00,900\n{\\an8}Tom &amp; Jerry\n\n"));
    const auto vtt = dir / "styled.vtt";
    testing_support::writeFile(
        vtt, testing_support::bytesOf("WEBVTT\n\n00:00.100 --> 00:00.300\n<i>Italic line</i>\n\n"
                                      "00:00.400 --> 00:00.600\n<c.yellow>Yellow</c> and <b>bold</b>\n\n"
                                      "00:00.700 --> 00:00.900\n<v Roger>Tom &amp; Jerry</v>\n\n"));
    // The SRT goes into Matroska and the WebVTT into WebM, both stream-copied so that the export
    // sees the markup as written.
    const std::vector<std::pair<std::string, fs::path>> cases{{"srt.mkv", srt}, {"vtt.webm", vtt}};
    for (const auto& [name, cues] : cases) {
        SCOPED_TRACE(name);
        const auto source = dir / name;
        const bool webm = fs::path(name).extension() == ".webm";
        ASSERT_TRUE(
            runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -i " +
                       shellQuoted(cues) + " -map 0 -map 1 " +
                       (webm ? "-c:v libvpx-vp9 -b:v 100k -c:s copy " : "-c:v libx264 -c:s copy ") +
                       shellQuoted(source)));
        const auto asset = converted(source);
        auto copy = source;
        copy.replace_extension(".mp4");
        const auto written = cueSamples(asset, copy);
        // One sample for each cue, with the gaps dropped by cueSamples.
        ASSERT_EQ(written.size(), 3u);
        // 'styl', one run, characters 0 to 11 in font 1, italic, 16 points, white.
        EXPECT_EQ(written[0],
                  (std::pair<std::string, Bytes>{
                      "Italic line",
                      {0,  0,   0,   22,  's', 't', 'y', 'l', 0, 1, 0, 0, 0, 11, 0, 1, MatroskaExport::italic,
                       16, 255, 255, 255, 255}}));
        // The bold run covers characters 11 to 15 of "Yellow and bold", which is "bold". The
        // yellow colour leaves no style record, so the run is still white.
        EXPECT_EQ(written[1].first, "Yellow and bold");
        EXPECT_EQ(
            written[1].second,
            (Bytes{0,  0,   0,   22,  's', 't', 'y', 'l', 0, 1, 0, 11, 0, 15, 0, 1, MatroskaExport::bold,
                   16, 255, 255, 255, 255}));
        // The alignment and voice tags are dropped and &amp; is decoded; with no styling left, the
        // cue carries no style box.
        EXPECT_EQ(written[2], (std::pair<std::string, Bytes>{"Tom & Jerry", {}}));

        const auto again = dir / (std::string(name) + ".srt");
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(copy) + " -map 0:s " +
                               shellQuoted(again)));
        const auto read = testing_support::readFile(again);
        const std::string shown(read.begin(), read.end());
        // Read back as SRT, italics and bold return as tags, while colour, alignment and the voice
        // are gone.
        EXPECT_NE(shown.find("\n<i>Italic line</i>\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\nYellow and <b>bold</b>\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\nTom & Jerry\n"), std::string::npos) << shown;
        // Decoding the whole copy to the null muxer must print nothing, so ffmpeg raises no
        // warning or error about it.
        EXPECT_EQ(media::test_tools::commandOutput("ffmpeg -nostdin -v error -i " + shellQuoted(copy) +
                                                   " -f null - 2>&1"),
                  "");
    }
}

// How another muxer would have stored a file's subtitle tracks, the first subtitle track by the
// first entry and so on: another codec named, a ContentEncodings added, each frame stored otherwise.
struct SubtitleStorage {
    // A CodecID to write in place of the track's own; empty keeps the original.
    std::string codec;
    // Bytes appended to the TrackEntry: a ContentEncodings element, or nothing.
    Bytes encodings;
    // Applied to each frame of the track's blocks; an empty function leaves the frames as they
    // are.
    std::function<Bytes(const Bytes&)> frame;
};

// The file rebuilt with its subtitle tracks stored so, in a Segment of unknown size without the
// SeekHead and Cues, whose positions change.
Bytes restored(const Bytes& file, const std::vector<SubtitleStorage>& storages) {
    const std::span<const std::uint8_t> data(file);
    // Copies an element's whole range, header included, out of the file.
    const auto slice = [&](const EBML::Range& range) {
        return Bytes(file.begin() + range.lowerBound, file.begin() + range.upperBound);
    };
    // The top level holds the EBML header first and the Segment second; at most ten elements are
    // read.
    const auto top = EBML::readElements(data, 0, static_cast<std::int64_t>(file.size()), 10);
    // The EBML header is kept as it is.
    Bytes out = slice(top.at(0).range);
    // Only the Segment's header is written here; because its size is unknown, the children
    // rewritten below can change length with no size left to patch.
    out = cat({out, {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    // Maps a subtitle track's number to its storage. It is filled while Tracks is rewritten, so
    // Tracks must come before the Clusters that body() looks it up for.
    std::map<std::uint64_t, const SubtitleStorage*> byNumber;
    // A block's body with its frame stored as the track's storage says.
    const auto body = [&](const EBML::Element& block) -> std::optional<Bytes> {
        // The block payload starts with the track number as an EBML variable-length integer, whose
        // value picks the storage.
        const auto number =
            EBML::readVariableInteger(data, block.payload.lowerBound, block.payload.upperBound, false);
        const auto found = byNumber.find(number.value);
        // Blocks of other tracks, or of a storage with no frame function, give nullopt, and the
        // callers copy them unchanged.
        if (found == byNumber.end() || !found->second->frame) return std::nullopt;
        // The frame starts after the track number and three more bytes, the 16-bit relative
        // timecode and the flags byte; each block is treated as holding one unlaced frame.
        const auto frameStart = block.payload.lowerBound + number.length + 3;
        const Bytes head(file.begin() + block.payload.lowerBound, file.begin() + frameStart);
        // element() builds a new element with the block's ID and a size fitted to the rewritten
        // payload.
        return element(block.id,
                       cat({head, found->second->frame(Bytes(file.begin() + frameStart,
                                                             file.begin() + block.payload.upperBound))}));
    };
    const auto children = [&](const EBML::Element& parent) {
        // Reads up to 100000 children from an element's payload.
        return EBML::readElements(data, parent.payload.lowerBound, parent.payload.upperBound, 100000);
    };
    for (const auto& child : children(top.at(1))) {
        // SeekHead, Cues and Void are dropped; the first two hold positions that the rewrite would
        // make wrong.
        if (child.id == 0x114D9B74 || child.id == 0x1C53BB6B || child.id == 0xEC) continue;
        // In Tracks, each subtitle TrackEntry takes the next storage in order.
        if (child.id == 0x1654AE6B) {
            Bytes entries;
            std::size_t next = 0;
            for (const auto& entry : children(child)) {
                // Only TrackEntry children are searched for fields; anything else has none and is
                // copied unchanged.
                const auto fields = entry.id == 0xAE ? children(entry) : std::vector<EBML::Element>{};
                const auto type =
                    std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.id == 0x83; });
                // The entry is copied as it is when it has no TrackType, is not a subtitle track
                // (type 17), or every storage has already been used.
                if (type == fields.end() ||
                    EBML::readUnsigned(data, type->payload.lowerBound, type->payload.upperBound) != 17 ||
                    next == storages.size()) {
                    entries = cat({entries, slice(entry.range)});
                    continue;
                }
                const auto& storage = storages[next++];
                Bytes payload;
                for (const auto& field : fields) {
                    // The TrackNumber links this track's blocks to its storage.
                    if (field.id == 0xD7)
                        byNumber[EBML::readUnsigned(data, field.payload.lowerBound,
                                                    field.payload.upperBound)] = &storage;
                    // The CodecID is swapped when the storage names one; every other field is kept
                    // in its order.
                    payload = cat({payload, field.id == 0x86 && !storage.codec.empty()
                                                ? textElement(0x86, storage.codec)
                                                : slice(field.range)});
                }
                // The storage's encodings go after the kept fields, inside a TrackEntry whose size
                // is recomputed.
                entries = cat({entries, element(0xAE, cat({payload, storage.encodings}))});
            }
            out = cat({out, element(child.id, entries)});
        } else if (child.id == 0x1F43B675) {
            Bytes payload;
            for (const auto& member : children(child)) {
                if (member.id == 0xA3) {
                    payload = cat({payload, body(member).value_or(slice(member.range))});
                } else if (member.id == 0xA0) {
                    Bytes group;
                    for (const auto& part : children(member))
                        group = cat({group, part.id == 0xA1 ? body(part).value_or(slice(part.range))
                                                            : slice(part.range)});
                    payload = cat({payload, element(0xA0, group)});
                } else {
                    payload = cat({payload, slice(member.range)});
                }
            }
            out = cat({out, element(child.id, payload)});
        } else {
            // Any other Segment child is copied unchanged.
            out = cat({out, slice(child.range)});
        }
    }
    return out;
}

// MKVs with H.264, AAC and subtitles of every common kind: each converts; plain text and WebVTT
// are carried as timed text (unpacked when the file compressed them), and what MP4 cannot carry
// (styled ASS, PGS and VobSub pictures, an encrypted track) is left out and named by its place,
// language and format.
TEST_F(MatroskaExportTest, SubtitleTracksMP4CannotCarryAreLeftOutAndNamed) {
    // The SRT input that every subtitle track of every case is made from.
    const auto cues = dir / "cues.srt";
    testing_support::writeFile(cues,
                               testing_support::bytesOf("1\n00:00:00,200 --> 00:00:00,500\nFirst line\n\n"
                                                        "2\n00:00:00,700 --> 00:00:00,900\nFinal line\n\n"));
    // A compressed track's frames are stored zlib-packed by the test tools' zlibOf.
    const auto zlib = [](const Bytes& frame) { return zlibOf(frame); };
    // ContentEncodings holding one ContentEncoding with an empty ContentCompression, whose
    // algorithm then defaults to zlib.
    const Bytes zlibEncoding = element(0x6D80, element(0x6240, element(0x5034, {})));
    // ContentCompression with algorithm 3, header stripping, and "Fi" as the bytes a reader must
    // put back in front of each frame.
    const Bytes strippedEncoding = element(
        0x6D80, element(0x6240, element(0x5034, cat({uintElement(0x4254, 3), element(0x4255, {'F', 'i'})}))));
    // Both cues begin "Fi", the header such a muxer strips from every frame.
    const auto stripped = [](const Bytes& frame) { return Bytes(frame.begin() + 2, frame.end()); };
    // ContentEncodingType 1 marks the encoding as encryption, with an empty ContentEncryption; the
    // frames are left as they are.
    const Bytes encrypted =
        element(0x6D80, element(0x6240, cat({uintElement(0x5033, 1), element(0x5035, {})})));
    struct Track {
        std::string codec;  // ffmpeg's encoder
        std::string language;
        SubtitleStorage storage;
    };
    struct Case {
        const char* name;
        std::vector<Track> tracks;
        // How many timed-text tracks the copy must hold.
        int carried;
        // The expected report: each left-out track's place among the subtitle tracks counting from
        // 1, its language or nullopt when none was set, and its format name.
        std::vector<SubtitleTrackLeftOut> leftOut;
    };
    // PGS and VobSub tracks are made by muxing SRT and renaming their CodecID in restored(); the
    // export is expected to leave them out by that name.
    const std::vector<Case> cases{
        {"srt", {{"srt", "eng", {}}}, 1, {}},
        {"webvtt", {{"webvtt", "eng", {}}}, 1, {}},
        {"ass", {{"ass", "jpn", {}}}, 0, {{1, "jpn", "ASS"}}},
        {"pgs", {{"srt", "fre", {"S_HDMV/PGS", {}, {}}}}, 0, {{1, "fre", "PGS"}}},
        {"vobsub", {{"srt", "", {"S_VOBSUB", {}, {}}}}, 0, {{1, std::nullopt, "VobSub"}}},
        {"compressed srt", {{"srt", "eng", {"", zlibEncoding, zlib}}}, 1, {}},
        {"srt with its header stripped", {{"srt", "eng", {"", strippedEncoding, stripped}}}, 1, {}},
        {"encrypted srt", {{"srt", "ger", {"", encrypted, {}}}}, 0, {{1, "ger", "SRT"}}},
        {"several",
         {{"srt", "eng", {}},
          {"ass", "jpn", {}},
          {"srt", "fre", {"S_HDMV/PGS", {}, {}}},
          {"srt", "", {"S_VOBSUB", {}, {}}}},
         1,
         {{2, "jpn", "ASS"}, {3, "fre", "PGS"}, {4, std::nullopt, "VobSub"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = dir / (std::string(c.name) + " made.mkv");
        std::string command =
            "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -f lavfi "
            "-i sine=sample_rate=48000:duration=1";
        std::string maps = " -map 0 -map 1";
        std::string codecs;
        // Inputs 0 and 1 are the picture and the sound; each subtitle track reads the cue file as
        // input i + 2, with its own encoder and, when set, a language.
        for (std::size_t i = 0; i < c.tracks.size(); ++i) {
            command += " -i " + shellQuoted(cues);
            maps += " -map " + std::to_string(i + 2);
            codecs += " -c:s:" + std::to_string(i) + " " + c.tracks[i].codec;
            if (!c.tracks[i].language.empty())
                codecs += " -metadata:s:s:" + std::to_string(i) + " language=" + c.tracks[i].language;
        }
        ASSERT_TRUE(runCommand(command + maps + " -c:v libx264 -pix_fmt yuv420p -c:a aac" + codecs + " " +
                               shellQuoted(made)));
        std::vector<SubtitleStorage> storages;
        for (const auto& track : c.tracks) storages.push_back(track.storage);
        const auto source = dir / (std::string(c.name) + ".mkv");
        // The ffmpeg output is rewritten with each subtitle track stored as its case's storage
        // says, and that rewritten file becomes the source.
        testing_support::writeFile(source, restored(testing_support::readFile(made), storages));
        const auto original = testing_support::readFile(source);

        const auto outcome = MatroskaExport::exportToMP4(source);
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
            << (failureOf(outcome) ? static_cast<int>(*failureOf(outcome)) : -1);
        // The left-out report must list exactly the expected tracks, in order.
        EXPECT_EQ(outcome.result.subtitleTracksLeftOut(), c.leftOut);
        // Unlike converted(), this test takes the copy's path from the outcome's destination.
        const auto copy = outcome.result.destination();
        const auto asset = media::Asset::open(copy);
        EXPECT_EQ(asset.tracks("soun").size(), 1u);
        ASSERT_EQ(asset.tracks("sbtl").size(), static_cast<std::size_t>(c.carried));
        // Compressed and header-stripped tracks must read back as the plain cue text, which shows
        // the export unpacked them.
        if (c.carried > 0) {
            // The carried text reads back whole, unpacked.
            const auto again = dir / (std::string(c.name) + ".srt");
            ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(copy) + " -map 0:s " +
                                   shellQuoted(again)));
            const auto read = testing_support::readFile(again);
            const std::string written(read.begin(), read.end());
            EXPECT_NE(written.find("\nFirst line\n"), std::string::npos) << written;
            EXPECT_NE(written.find("\nFinal line\n"), std::string::npos) << written;
        }
        EXPECT_EQ(testing_support::readFile(source), original);
    }
}

// A picture stored at one width and shown at another keeps its shape, copied or re-encoded.
TEST_F(MatroskaExportTest, NonSquarePixelsKeepTheirShape) {
    for (const auto* name : {"wide-h264.mkv", "wide-vp9.webm"}) {
        SCOPED_TRACE(name);
        const auto source = dir / name;
        const std::string video = fs::path(name).extension() == ".mkv" ? "-c:v libx264 -pix_fmt yuv420p"
                                                                       : "-c:v libvpx-vp9 -deadline realtime";
        // 80x48 pixels with a sample aspect of 6/5; three frames are enough for the checks.
        ASSERT_TRUE(makeSource(source, "-vf setsar=6/5 -frames:v 3 " + video, "", "80x48"));
        const auto asset = converted(source);
        const auto& track = *asset.tracks("vide").at(0);
        // naturalSize is the display size: 80 × 6/5 = 96 wide and 48 high.
        EXPECT_EQ(track.naturalSize, (VideoSize{96, 48}));
        // The stored picture stays 80x48 and carries the 6:5 pixel aspect instead.
        EXPECT_EQ(track.formatDescriptions().at(0).pictureSize(), (std::pair{80, 48}));
        EXPECT_EQ(track.formatDescriptions().at(0).pixelAspect(), (std::pair{6u, 5u}));
        auto copy = source;
        copy.replace_extension(".mp4");
        // ffprobe must agree: a sample aspect of 6:5 and a display aspect of 96:48, reduced to
        // 2:1.
        EXPECT_EQ(
            media::test_tools::commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                             "stream=sample_aspect_ratio,display_aspect_ratio -of csv=p=0 " +
                                             shellQuoted(copy)),
            "6:5,2:1\n");
    }
}

// PCM is re-encoded as AAC that keeps the source's sample rate and channel count.
TEST_F(MatroskaExportTest, ReencodesPCMAsAACAtItsOwnRate) {
    struct Case {
        const char* name;
        std::string audio;
        double rate;
        int channels;
    };
    // Without -ar or -ac, the sine input's 48 kHz and single channel remain, so s24 is mono at 32
    // kHz and f32 is stereo at 48 kHz.
    for (const auto& c : std::vector<Case>{{"s16.mkv", "-c:a pcm_s16le -ar 44100 -ac 1", 44100, 1},
                                           {"s24.mkv", "-c:a pcm_s24be -ar 32000", 32000, 1},
                                           {"f32.mkv", "-c:a pcm_f32le -ac 2", 48000, 2}}) {
        const auto source = dir / c.name;
        ASSERT_TRUE(makeSource(source, "-c:v libvpx-vp9", c.audio, "64x48")) << c.name;
        const auto asset = converted(source);
        const auto audio = asset.tracks("soun");
        ASSERT_EQ(audio.size(), 1u) << c.name;
        const auto& aac = audio[0]->storedFormatDescriptions().at(0);
        EXPECT_EQ(aac.entryType, "mp4a") << c.name;
        EXPECT_EQ(aac.sampleRate, c.rate) << c.name;
        EXPECT_EQ(aac.channels, c.channels) << c.name;
        // The AAC track must still last about the clip's one second, within 50 ms.
        EXPECT_NEAR(audio[0]->timeRange.duration.seconds(), 1.0, 0.05) << c.name;
    }
}

// The recipe of a track as a file stored it, under another number.
TrackRecipe recipeOf(const MatroskaExport::TrackInfo& track, std::uint64_t number) {
    // trackSpec gives the basic entry; the codec private data, picture size and sound format are
    // copied over so the rebuilt track decodes as the original did.
    auto recipe = trackSpec(number, track.kind, track.codecID);
    if (track.codecPrivate) recipe.codecPrivate = *track.codecPrivate;
    recipe.width = static_cast<std::uint64_t>(track.width);
    recipe.height = static_cast<std::uint64_t>(track.height);
    recipe.sampleRate = track.sampleRate;
    recipe.channels = track.channels;
    return recipe;
}

// A copy of an H.264 + AAC clip whose video starts at videoOffset and audio at audioOffset (ms) in a
// cluster at clusterTime.
Bytes retimed(const fs::path& clip, std::uint64_t clusterTime, std::int16_t videoOffset,
              std::int16_t audioOffset) {
    const auto container = MatroskaExport::parseContainer(clip);
    const auto& v = container.video;
    const auto& a = container.audioTracks.at(0);
    // The rebuilt file numbers the video 1 and the audio 2, whatever numbers the source used.
    const auto video = recipeOf(v, 1);
    const auto audio = recipeOf(a, 2);
    Bytes blocks;
    const auto packets = MatroskaExport::collectPackets({v.number, a.number}, container);
    // try_emplace keeps the first timestamp seen for each track, the origin from which that
    // track's later packets are measured.
    std::map<std::uint64_t, std::int64_t> firsts;
    for (const auto& packet : packets) firsts.try_emplace(packet.trackNumber, packet.timestampNanos);
    for (const auto& packet : packets) {
        const bool isVideo = packet.trackNumber == v.number;
        const auto bytes = container.bytes(packet.range);
        // Block times are 16-bit milliseconds relative to the cluster. E.g. an audio packet 40 ms
        // after the first audio packet gets 40 with offset 0, and the first video packet gets -20
        // with videoOffset -20. A one-second clip stays well inside the int16 range.
        const auto time =
            static_cast<std::int16_t>((packet.timestampNanos - firsts[packet.trackNumber]) / 1'000'000 +
                                      (isVideo ? videoOffset : audioOffset));
        // Audio blocks are always marked as key frames; video keeps the source's flag.
        blocks = cat({blocks, simpleBlock(isVideo ? 1 : 2, time, packet.keyframe || !isVideo,
                                          Bytes(bytes.begin(), bytes.end()))});
    }
    // The Info, the two tracks and a single cluster at clusterTime make up the Matroska file.
    return file(cat({info(), tracks({video, audio}), cluster(clusterTime, blocks)}), "matroska");
}

TEST_F(MatroskaExportTest, ShiftsNegativeTimesToZeroAndWritesVideoFirstOnATie) {
    const auto clip = dir / "plain.mkv";
    // -bf 0 keeps the video's decode and presentation order the same.
    ASSERT_TRUE(makeSource(clip, "-c:v libx264 -bf 0", "-c:a aac"));
    // Video from -20 ms, audio from 0: everything moves 20 ms later.
    testing_support::writeFile(dir / "early.mkv", retimed(clip, 0, -20, 0));
    // Both from 5 s: nothing moves, the session starts there.
    testing_support::writeFile(dir / "late.mkv", retimed(clip, 5000, 0, 0));

    const auto early = converted(dir / "early.mkv");
    const auto earlyVideo = samplesOf(*early.tracks("vide").at(0), dir / "early.mp4");
    const auto earlyAudio = samplesOf(*early.tracks("soun").at(0), dir / "early.mp4");
    EXPECT_EQ(earlyVideo.at(0).presentationTime, 0);
    const auto audioScale = early.tracks("soun").at(0)->naturalTimeScale;
    // The audio, which began 20 ms after the video, lands at 20 ms in the audio track's own scale,
    // within one tick.
    EXPECT_NEAR(static_cast<double>(earlyAudio.at(0).presentationTime), 0.02 * audioScale, 1);

    const auto late = converted(dir / "late.mkv");
    const auto lateVideo = samplesOf(*late.tracks("vide").at(0), dir / "late.mp4");
    const auto lateAudio = samplesOf(*late.tracks("soun").at(0), dir / "late.mp4");
    EXPECT_EQ(lateVideo.at(0).presentationTime, 0);
    EXPECT_EQ(lateAudio.at(0).presentationTime, 0);
    // Under 1.5 s shows that the cluster's 5-second start was not counted into the duration.
    EXPECT_LT(late.duration().seconds(), 1.5);
    // The first video and audio frames share a time; the video frame is written first.
    EXPECT_LT(lateVideo.at(0).offset, lateAudio.at(0).offset);
}

// How a muxer laced a clip's sound: eight frames a block in the lacing mode, the track's frame
// length stated as its DefaultDuration or not, each lace's length as its BlockDuration or not.
struct Lacing {
    // Names the case in SCOPED_TRACE.
    const char* what;
    bool mp3;
    int mode;  // 1 Xiph, 2 fixed, 3 EBML
    // Whether the audio TrackEntry states the frame length as its DefaultDuration.
    bool defaultDuration;
    // Whether each lace is wrapped in a BlockGroup with a BlockDuration.
    bool blockDuration;
};

// The H.264 + AAC (or MP3) clip again, its video as it was and its sound laced.
Bytes laced(const fs::path& clip, const Lacing& how, std::int64_t frameNanos) {
    const auto container = MatroskaExport::parseContainer(clip);
    const auto& v = container.video;
    const auto& a = container.audioTracks.at(0);
    const auto video = recipeOf(v, 1);
    auto audio = recipeOf(a, 2);
    if (how.defaultDuration) audio.defaultDuration = static_cast<std::uint64_t>(frameNanos);
    Bytes blocks;
    // Rounds to the nearest millisecond; e.g. 21,333,333 ns gives 21, and 170,666,664 ns gives
    // 171.
    const auto milliseconds = [](std::int64_t nanos) {
        return static_cast<std::int16_t>((nanos + 500'000) / 1'000'000);
    };
    // All video blocks come first, each as its own SimpleBlock at the rounded source time.
    for (const auto& packet : MatroskaExport::collectPackets({v.number}, container)) {
        const auto bytes = container.bytes(packet.range);
        blocks = cat({blocks, simpleBlock(1, milliseconds(packet.timestampNanos), packet.keyframe,
                                          Bytes(bytes.begin(), bytes.end()))});
    }
    const auto sound = MatroskaExport::collectPackets({a.number}, container);
    // The sound goes in groups of eight frames, and the last group holds whatever remains.
    for (std::size_t start = 0; start < sound.size(); start += 8) {
        std::vector<Bytes> frames;
        for (std::size_t i = start; i < std::min(start + 8, sound.size()); ++i) {
            const auto bytes = container.bytes(sound[i].range);
            frames.emplace_back(bytes.begin(), bytes.end());
        }
        // Shifting the mode left by one puts it in the flags byte's lacing bits: Xiph 0x02, fixed
        // 0x04, EBML 0x06. The block's time is that of its first frame.
        const auto body = blockBody(2, milliseconds(sound[start].timestampNanos),
                                    static_cast<std::uint8_t>(how.mode << 1), lace(how.mode, frames));
        if (how.blockDuration) {
            // The BlockDuration covers the whole lace; e.g. eight AAC frames of 21,333,333 ns are
            // 170,666,664 ns, rounded to 171 ms.
            const auto length = static_cast<std::uint64_t>(
                milliseconds(frameNanos * static_cast<std::int64_t>(frames.size())));
            blocks = cat({blocks, element(0xA0, cat({element(0xA1, body), uintElement(0x9B, length)}))});
        } else {
            blocks = cat({blocks, element(0xA3, body)});
        }
    }
    // Everything goes in one cluster at time 0.
    return file(cat({info(), tracks({video, audio}), cluster(0, blocks)}), "matroska");
}

// Muxers lace sound by default (eight AAC or MP3 frames a block, often without a BlockDuration):
// every frame of a lace keeps its own time and length in the copy, by the block's duration, else the
// track's DefaultDuration, else the frames' own sample counts, so the copy's sound times rise
// strictly and players decode it without a complaint.
TEST_F(MatroskaExportTest, LacedSoundKeepsEveryFramesTimeAndLength) {
    const auto aacClip = dir / "aac.mkv";
    const auto mp3Clip = dir / "mp3.mkv";
    ASSERT_TRUE(makeSource(aacClip, "-c:v libx264 -bf 0", "-c:a aac"));
    // 128 kbit/s at 48 kHz makes every MP3 frame 384 bytes, as fixed-size lacing needs.
    ASSERT_TRUE(makeSource(mp3Clip, "-c:v libx264 -bf 0", "-c:a libmp3lame -b:a 128k"));
    const std::vector<Lacing> cases{
        {"AAC, Xiph, DefaultDuration", false, 1, true, false},
        {"AAC, EBML, DefaultDuration", false, 3, true, false},
        {"AAC, EBML, no durations", false, 3, false, false},
        {"AAC, Xiph, BlockDuration", false, 1, false, true},
        {"AAC, Xiph, both durations", false, 1, true, true},
        {"MP3, fixed, DefaultDuration", true, 2, true, false},
        {"MP3, fixed, no durations", true, 2, false, false},
        {"MP3, Xiph, no durations", true, 1, false, false},
        {"MP3, EBML, BlockDuration", true, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto clip = c.mp3 ? mp3Clip : aacClip;
        const std::int64_t samplesPerFrame = c.mp3 ? 1152 : 1024;
        // frameNanos is in whole nanoseconds: 1024 × 10^9 / 48000 = 21,333,333 for AAC, and 1152 ×
        // 10^9 / 48000 = 24,000,000 for MP3.
        const std::int64_t frameNanos = samplesPerFrame * 1'000'000'000 / 48000;
        const auto source = dir / (std::string(c.mp3 ? "mp3" : "aac") + "-laced.mkv");
        testing_support::writeFile(source, laced(clip, c, frameNanos));
        const auto asset = converted(source);
        auto copy = source;
        copy.replace_extension(".mp4");
        const auto sound = asset.tracks("soun");
        ASSERT_EQ(sound.size(), 1u);
        const auto written = samplesOf(*sound[0], copy);
        const auto frames = sourceFrames(source, false);
        ASSERT_EQ(written.size(), frames.size());
        // More than 16 frames means at least three laces, so the times across block boundaries are
        // covered.
        ASSERT_GT(written.size(), 16u);
        const double scale = sound[0]->naturalTimeScale;
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].bytes, frames[i]) << i;
            if (i > 0) {
                // Decode times must rise strictly, even inside a lace whose block states only one
                // time.
                EXPECT_GT(written[i].decodeTime, written[i - 1].decodeTime) << i;
            }
            // Within the millisecond the block times are rounded to.
            const double expected = static_cast<double>(i) * static_cast<double>(samplesPerFrame) / 48000;
            // Frame i must sit i frame lengths after the first; e.g. AAC frame 9 comes 9 × 1024 /
            // 48000 = 0.192 s after frame 0.
            EXPECT_NEAR((written[i].presentationTime - written[0].presentationTime) / scale, expected, 0.0015)
                << i;
        }
        // Decoding the copy to the null muxer must print nothing.
        EXPECT_EQ(media::test_tools::commandOutput("ffmpeg -nostdin -v error -i " + shellQuoted(copy) +
                                                   " -f null - 2>&1"),
                  "");
        // The copy is removed because the next case of the same codec writes the same source name
        // and converts to the same path.
        fs::remove(copy);
    }
}

// The clip's video alone, every frame in a BlockGroup with a BlockDuration and no ReferenceBlock, as
// GStreamer's muxer wrote it: the container calls every frame a key frame.
Bytes groupedVideo(const fs::path& clip) {
    const auto container = MatroskaExport::parseContainer(clip);
    const auto& v = container.video;
    const auto video = recipeOf(v, 1);
    Bytes groups;
    for (const auto& packet : MatroskaExport::collectPackets({v.number}, container)) {
        const auto bytes = container.bytes(packet.range);
        // Times are truncated to whole milliseconds; at 25 frames a second each one is a multiple
        // of 40.
        const auto time = static_cast<std::int16_t>(packet.timestampNanos / 1'000'000);
        // Flags 0 and no ReferenceBlock, with a 40 ms BlockDuration, which is one frame's length
        // at 25 frames a second.
        groups =
            cat({groups,
                 element(0xA0, cat({element(0xA1, blockBody(1, time, 0, Bytes(bytes.begin(), bytes.end()))),
                                    uintElement(0x9B, 40)}))});
    }
    return file(cat({info(), tracks({video}), cluster(0, groups)}), "matroska");
}

// H.264 and HEVC copied from such a file keep the source's own key frames (IDR, CRA), read from the
// pictures' NAL units: the copy's sync samples are those frames and no others.
TEST_F(MatroskaExportTest, CopiedVideoTakesItsKeyFramesFromThePictures) {
    struct Case {
        const char* name;
        std::string video;
    };
    const std::vector<Case> cases{
        {"h264", "-c:v libx264 -bf 2 -g 12"},
        {"hevc", "-c:v libx265 -x265-params log-level=none:keyint=12:min-keyint=12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clip = dir / (std::string(c.name) + ".mkv");
        ASSERT_TRUE(makeSource(clip, c.video, ""));
        const auto container = MatroskaExport::parseContainer(clip);
        std::vector<std::uint32_t> keys;
        const auto packets = MatroskaExport::collectPackets({container.video.number}, container);
        // Keys are 1-based sample numbers, the way MP4 sync-sample tables count; a 25-frame clip
        // with 12-frame groups has key frames 1, 13 and 25.
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].keyframe) keys.push_back(static_cast<std::uint32_t>(i + 1));
        }
        // Exactly three key frames, so a copy that trusted the grouped file's every-frame-is-key
        // flags would fail the check below.
        ASSERT_EQ(keys.size(), 3u);

        const auto source = dir / (std::string(c.name) + "-groups.mkv");
        testing_support::writeFile(source, groupedVideo(clip));
        const auto asset = converted(source);
        const auto& video = *asset.tracks("vide").at(0);
        EXPECT_EQ(video.samples.sampleCount, packets.size());
        // The copy's sync samples must match the source's own key frames exactly.
        EXPECT_EQ(video.samples.syncSamples, keys);
    }
}

// The book reports a volume with 2^40 bytes free. The reporter records the last encoding fraction
// and, once validation starts, the reservations held at that moment.
TEST_F(MatroskaExportTest, ReservesTheSourceTwiceOverAndReportsBeforeVerifying) {
    const auto source = dir / "clip.webm";
    ASSERT_TRUE(makeSource(source, "-c:v libvpx -b:v 300k", "", "64x48"));
    VideoDiskSpace book([](const fs::path&) {
        return VideoDiskSpace::Snapshot{"volume", std::int64_t{1} << 40};
    });
    std::map<std::string, std::int64_t> held;
    double lastEncoding = -1;
    bool validated = false;
    const auto reporter =
        std::make_shared<const FileCompressionProgress::Reporter>([&](const FileCompressionProgress& p) {
            if (p.stage == FileCompressionProgress::Stage::encoding) lastEncoding = p.fraction;
            if (p.stage == FileCompressionProgress::Stage::validating) {
                validated = true;
                held = book.reservations();
            }
        });
    // withValue installs the reporter only for the duration of the export call.
    const auto outcome = FileCompressionProgress::reporter().withValue(
        reporter, [&] { return MatroskaExport::exportToMP4(source, book); });
    EXPECT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted);
    EXPECT_TRUE(validated);
    // The last encoding report must be exactly 0.99.
    EXPECT_EQ(lastEncoding, 0.99);
    const auto size = static_cast<std::int64_t>(fs::file_size(source));
    // At validation the book holds requiredBytes(size, 1) for the source's size on its volume, and
    // it must hold nothing once the export has returned.
    EXPECT_EQ(held,
              (std::map<std::string, std::int64_t>{{"volume", VideoDiskSpace::requiredBytes(size, 1)}}));
    EXPECT_TRUE(book.reservations().empty());
}

// Appending to the source when validation begins must make the export fail with sourceChanged and
// leave no copy.
TEST_F(MatroskaExportTest, ASourceChangedDuringTheConversionPlacesNothing) {
    const auto source = dir / "clip.webm";
    ASSERT_TRUE(makeSource(source, "-c:v libvpx -b:v 300k", "", "64x48"));
    const auto reporter =
        std::make_shared<const FileCompressionProgress::Reporter>([&](const FileCompressionProgress& p) {
            if (p.stage == FileCompressionProgress::Stage::validating) {
                // The temporary stream writes and closes at the end of the statement, before the
                // reporter returns.
                std::ofstream(source, std::ios::app) << "more";
            }
        });
    const auto outcome = FileCompressionProgress::reporter().withValue(
        reporter, [&] { return MatroskaExport::exportToMP4(source); });
    EXPECT_EQ(failureOf(outcome), Failure::sourceChanged);
    EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
}

TEST_F(MatroskaExportTest, AStopWhileWaitingForTheQueueEndsCancelledWithoutConverting) {
    const auto source = dir / "clip.webm";
    ASSERT_TRUE(makeSource(source, "-c:v libvpx -b:v 300k", "", "64x48"));
    std::promise<void> release;
    // Occupies the export queue with a job that blocks until release is set, so the export under
    // test has to wait its turn.
    auto busy = MatroskaExport::queue().submit([gate = release.get_future().share()] { gate.wait(); });
    VideoDiskSpace book([](const fs::path&) {
        return VideoDiskSpace::Snapshot{"volume", std::int64_t{1} << 40};
    });
    std::optional<CompressionOutcome> outcome;
    auto task = platform::Task::unstructured([&] { outcome = MatroskaExport::exportToMP4(source, book); });
    // Once the space is held, the job is on its way to the queue.
    for (int i = 0; i < 2000 && book.reservations().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A further 50 ms lets the job reach its wait in the queue before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Cancelling the task while the queue is busy must end the export as cancelled.
    task.cancel();
    task.wait();
    // The blocking job is let go only after the export has returned, so the stop happened while
    // the export was still waiting.
    release.set_value();
    busy.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result.kind(), CompressionOutcome::Result::Case::cancelled);
    EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
    // The space reserved before queueing must be released on cancellation too.
    EXPECT_TRUE(book.reservations().empty());
}

TEST_F(MatroskaExportTest, FailuresBecomeOutcomesForTheSource) {
    testing_support::writeFile(dir / "junk.webm", testing_support::bytesOf("not a matroska file"));
    // Bytes that are not Matroska give unsupportedFormat, and a path with no file behind it gives
    // unreadable.
    EXPECT_EQ(failureOf(MatroskaExport::exportToMP4(dir / "junk.webm")), Failure::unsupportedFormat);
    EXPECT_EQ(failureOf(MatroskaExport::exportToMP4(dir / "missing.webm")), Failure::unreadable);
    // failureOutcome builds an outcome directly: the source's URL, an exportFailed error targeting
    // MP4, and no revert.
    const auto outcome = MatroskaExport::failureOutcome(Failure::cannotSave, dir / "x.webm");
    EXPECT_EQ(outcome.url, dir / "x.webm");
    EXPECT_EQ(outcome.result.error()->kind(), CompressionError::Case::exportFailed);
    EXPECT_EQ(outcome.result.error()->target(), ExportFormat::mp4);
    EXPECT_FALSE(outcome.revert);
}

}  // namespace
}  // namespace zorvane
