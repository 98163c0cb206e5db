#include "engine/video/export/video_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

#include "engine/files/scratch_directory.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/formats/video/video_format.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/media/media_test_tools.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/runtime/task.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;
using Bytes = std::vector<std::uint8_t>;
using media::test_tools::makeMovie;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::writeFile;

std::optional<Failure> failureOf(const CompressionOutcome& outcome) {
    const auto& error = outcome.result.error();
    if (outcome.result.kind() != CompressionOutcome::Result::Case::failed || !error) return std::nullopt;
    return error->exportFailure();
}

template <class F>
std::optional<Failure> thrownFailure(F&& body) {
    try {
        body();
    } catch (const Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

// The stored bytes of every sample of each track, through the media reader.
std::vector<std::vector<Bytes>> samplesOf(const Path& path) {
    const auto asset = media::Asset::open(path);
    media::Reader reader(asset);
    std::vector<media::TrackOutput*> outputs;
    for (const auto& track : asset.tracks()) outputs.push_back(&reader.addPassthroughOutput(track));
    EXPECT_TRUE(reader.startReading());
    std::vector<std::vector<Bytes>> samples(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        while (auto sample = outputs[i]->copyNextSample()) samples[i].push_back(std::move(sample->data));
    }
    return samples;
}

std::vector<std::string> mediaTypes(const Path& path) {
    std::vector<std::string> types;
    const auto asset = media::Asset::open(path);
    for (const auto& track : asset.tracks()) types.push_back(track.mediaType);
    return types;
}

// The top-level box types in file order.
std::vector<std::string> topLevelBoxes(const Path& path) {
    const auto bytes = readFile(path);
    std::vector<std::string> types;
    std::uint64_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size =
            std::uint64_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        types.emplace_back(bytes.begin() + std::ptrdiff_t(at + 4), bytes.begin() + std::ptrdiff_t(at + 8));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | bytes[at + 8 + std::uint64_t(i)];
        }
        if (size < 8) break;
        at += size;
    }
    return types;
}

std::uint32_t videoCodec(const Path& path) {
    const auto asset = media::Asset::open(path);
    const auto video = asset.tracks("vide");
    return video.empty() ? 0 : video.front()->formatDescriptions().front().mediaSubType;
}

class VideoExportTest : public media::test_tools::MovieFolderTest {
protected:
    // Every item of the folder but the named ones: what a conversion left beside its source.
    std::vector<std::string> others(std::initializer_list<std::string> names) {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            const auto name = entry.path().filename().string();
            if (std::find(names.begin(), names.end(), name) == names.end()) left.push_back(name);
        }
        std::sort(left.begin(), left.end());
        return left;
    }
    Path movie(const std::string& name, const std::string& options, bool withAudio = true) {
        const auto path = file(name);
        EXPECT_TRUE(makeMovie(path, options, withAudio));
        return path;
    }
    Path derived(const Path& from, const std::string& name, const std::string& options) {
        const auto path = file(name);
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(from) + " " + options + " " +
                               shellQuoted(path)));
        return path;
    }
    Path plainMOV() {
        const auto path = file("plain.mov");
        if (!std::filesystem::exists(path)) {
            EXPECT_TRUE(makeMovie(path, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
        }
        return path;
    }
};

TEST_F(VideoExportTest, MovieBecomesAnMP4CopyBesideItWithEveryTrackCopied) {
    const auto source = movie("Harbour.mov",
                              "-c:v libx264 -pix_fmt yuv420p -c:a aac -video_track_timescale 12800 "
                              "-metadata title=Harbour -metadata:s:v:0 rotate=90");
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    const timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    const auto original = readFile(source);

    const auto outcome = VideoExport::convertToMP4(source);
    ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
        << outcome.result.caseName();
    const auto copy = file("Harbour.mp4");
    EXPECT_EQ(outcome.result.destination(), copy);
    EXPECT_EQ(outcome.result.bytes(), static_cast<std::int64_t>(std::filesystem::file_size(copy)));
    EXPECT_FALSE(outcome.revert.has_value());
    EXPECT_EQ(VideoFormat::detect(readFile(copy)), VideoFormat::mp4);
    const auto boxes = topLevelBoxes(copy);
    ASSERT_NE(std::find(boxes.begin(), boxes.end(), "moov"), boxes.end());
    EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"));
    EXPECT_EQ(samplesOf(copy), samplesOf(source));

    const auto before = media::Asset::open(source);
    const auto after = media::Asset::open(copy);
    EXPECT_EQ(after.metadata(), before.metadata());
    ASSERT_EQ(after.tracks().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& was = before.tracks()[i];
        const auto& is = after.tracks()[i];
        SCOPED_TRACE(was.mediaType);
        EXPECT_EQ(is.mediaType, was.mediaType);
        EXPECT_EQ(is.preferredTransform, was.preferredTransform);
        EXPECT_EQ(is.naturalSize, was.naturalSize);
        EXPECT_EQ(is.preferredVolume, was.preferredVolume);
        EXPECT_EQ(is.languageCode, was.languageCode);
        EXPECT_EQ(is.isEnabled, was.isEnabled);
        EXPECT_EQ(is.metadata, was.metadata);
    }
    EXPECT_EQ(after.tracks()[0].naturalTimeScale, 12800);
    // The movie's sound description is rebuilt as an MP4 one.
    const auto& sound = after.tracks()[1].formatDescriptions().front();
    EXPECT_EQ(sound.entryType, "mp4a");
    EXPECT_NE(sound.atom("esds"), nullptr);
    EXPECT_EQ(sound.atom("wave"), nullptr);
    EXPECT_EQ(sound.mediaSubType, fourCharCode("aac "));
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -xerror -i " + shellQuoted(copy) + " -f null -"));

    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 250'000'000);

    const auto second = VideoExport::convertToMP4(source);
    ASSERT_EQ(second.result.kind(), CompressionOutcome::Result::Case::converted);
    EXPECT_EQ(second.result.destination(), file("Harbour 2.mp4"));
    EXPECT_EQ(readFile(source), original);
    EXPECT_EQ(others({"Harbour.mov", "Harbour.mp4", "Harbour 2.mp4"}), std::vector<std::string>{});
}

TEST_F(VideoExportTest, TracksMP4CannotCarryAreReencodedOrRefused) {
    const auto prores = movie("prores.mov", "-c:v prores_ks -c:a pcm_s16le -ac 2");
    const auto jpeg = movie("mjpeg.mov", "-c:v mjpeg -q:v 3", false);
    const auto hev1 =
        movie("hev1.mov", "-c:v libx265 -tag:v hev1 -pix_fmt yuv420p -x265-params log-level=none", false);
    const auto stream = file("pq.hevc");
    ASSERT_TRUE(runCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -c:v libx265 "
        "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
        "-x265-params log-level=none -f hevc " +
        shellQuoted(stream)));
    const auto pqHev1 = derived(stream, "pq-hev1.mov", "-c copy -tag:v hev1");
    const auto pqHvc1 = derived(stream, "pq-hvc1.mov", "-c copy -tag:v hvc1");
    const auto ac3 = movie("ac3.mov", "-c:v libx264 -pix_fmt yuv420p -c:a ac3 -ac 6");
    const auto aac51 = movie("aac51.mov", "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 6");
    const auto oddRate = movie("odd-rate.mov", "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le -ar 9000");

    struct Case {
        Path source;
        std::optional<Failure> failure;
        std::uint32_t codec;  // of the copy's video
    };
    const std::vector<Case> cases{
        {jpeg, std::nullopt, fourCharCode("avc1")},
        {hev1, std::nullopt, fourCharCode("avc1")},
        {pqHvc1, std::nullopt, fourCharCode("hvc1")},
        {pqHev1, Failure::highDynamicRange, 0},
        {ac3, Failure::unsupportedVariant, 0},
        {aac51, std::nullopt, fourCharCode("avc1")},
        {prores, std::nullopt, fourCharCode("avc1")},
        // No AAC encoder takes 9,000 samples a second.
        {oddRate, Failure::unsupportedVariant, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        const auto outcome = VideoExport::convertToMP4(c.source);
        EXPECT_EQ(failureOf(outcome), c.failure);
        if (c.failure) continue;
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted);
        const auto& copy = outcome.result.destination();
        EXPECT_EQ(videoCodec(copy), c.codec);
        EXPECT_EQ(mediaTypes(copy), mediaTypes(c.source));
        const auto made = media::Asset::open(copy);
        const auto original = media::Asset::open(c.source);
        EXPECT_EQ(made.tracks("vide").front()->naturalSize, original.tracks("vide").front()->naturalSize);
        // A re-encode keeps the colour the frames were decoded in.
        EXPECT_EQ(made.tracks("vide").front()->formatDescriptions().front().ycbcrMatrix,
                  original.tracks("vide").front()->formatDescriptions().front().ycbcrMatrix);
    }
    // PCM became AAC at the source's rate and channels.
    const auto made = media::Asset::open(file("prores.mp4"));
    const auto& sound = made.tracks("soun").front()->formatDescriptions().front();
    EXPECT_EQ(sound.mediaSubType, fourCharCode("aac "));
    EXPECT_EQ(sound.sampleRate, 44100);
    EXPECT_EQ(sound.channels, 2);
}

// An editing codec with non-square pixels and a recording date: the H.264 copy keeps the picture's
// size, its pixel shape, its display size and its date.
TEST_F(VideoExportTest, AReencodedCopyKeepsPixelShapeAndRecordingDate) {
    const auto source = movie(
        "dv.mov", "-vf setsar=6/5 -frames:v 3 -c:v prores_ks -metadata creation_time=2021-06-05T14:03:00Z",
        false);
    const auto outcome = VideoExport::convertToMP4(source);
    ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
        << outcome.result.caseName();
    const auto copy = outcome.result.destination();
    EXPECT_EQ(videoCodec(copy), fourCharCode("avc1"));
    const auto before = media::Asset::open(source);
    const auto after = media::Asset::open(copy);
    const auto& was = *before.tracks("vide").front();
    const auto& is = *after.tracks("vide").front();
    EXPECT_EQ(is.naturalSize, was.naturalSize);
    const auto& description = is.formatDescriptions().front();
    EXPECT_EQ(description.pictureSize(), (std::pair{64, 48}));
    EXPECT_EQ(description.pixelAspect(), (std::pair{6u, 5u}));
    EXPECT_EQ(after.creationTime(), before.creationTime());
    EXPECT_EQ(after.creationTime(), 3'705'746'580u);
    EXPECT_EQ(media::test_tools::commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                               "stream=sample_aspect_ratio -of csv=p=0 " +
                                               shellQuoted(copy)),
              "6:5\n");
}

TEST_F(VideoExportTest, ReencodedVideoBitRateFollowsPixelsAndFrames) {
    struct Case {
        std::int64_t width, height;
        double rate;
        std::int64_t expected;
    };
    for (const auto& c : {Case{1920, 1080, 30, 7'464'960}, Case{320, 240, 30, 500'000},
                          Case{1280, 720, 25, 2'764'800}, Case{2, 2, 1, 500'000}}) {
        EXPECT_EQ(VideoExport::remuxVideoBitRate(c.width, c.height, c.rate), c.expected)
            << c.width << "x" << c.height;
    }
}

TEST_F(VideoExportTest, OtherTracksGroupsAndContainersCarryOver) {
    writeFile(file("subtitles.srt"), std::string_view("1\n00:00:00,000 --> 00:00:00,500\nHello\n"));
    const auto subtitled =
        derived(plainMOV(), "subtitled.mov",
                "-i " + shellQuoted(file("subtitles.srt")) + " -map 0 -map 1 -c copy -c:s mov_text");
    const auto timecode = derived(plainMOV(), "timecode.mov", "-c copy -timecode 01:00:00:00");
    const auto grouped =
        derived(plainMOV(), "grouped.mov",
                "-map 0:v -map 0:a -map 0:a -c copy -disposition:a:0 default -disposition:a:1 0");
    const auto ipod = derived(plainMOV(), "ipod.m4v", "-c copy -metadata:s:a:0 language=deu -f ipod");
    for (const auto& source : {subtitled, timecode, grouped, ipod}) {
        SCOPED_TRACE(source.filename().string());
        const auto outcome = VideoExport::convertToMP4(source);
        ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
            << outcome.result.caseName();
        EXPECT_EQ(mediaTypes(outcome.result.destination()), mediaTypes(source));
        EXPECT_EQ(samplesOf(outcome.result.destination()), samplesOf(source));
    }
    EXPECT_EQ(media::Asset::open(file("ipod.mp4")).tracks()[1].languageCode, "deu");
    const auto groupedCopy = media::Asset::open(file("grouped.mp4"));
    ASSERT_EQ(groupedCopy.trackGroups().size(), 1u);
    EXPECT_EQ(groupedCopy.trackGroups().front().size(), 2u);
    EXPECT_TRUE(groupedCopy.tracks()[1].isEnabled);
    EXPECT_FALSE(groupedCopy.tracks()[2].isEnabled);

    // Both members enabled: no default can be chosen.
    auto bytes = readFile(grouped);
    const std::string tkhd = "tkhd";
    auto at = bytes.begin();
    for (int i = 0; i < 3; ++i) at = std::search(i == 0 ? at : at + 4, bytes.end(), tkhd.begin(), tkhd.end());
    ASSERT_NE(at, bytes.end());
    at[7] = 3;
    writeFile(file("both.mov"), bytes);
    EXPECT_EQ(failureOf(VideoExport::convertToMP4(file("both.mov"))), Failure::unsupportedVariant);
}

TEST_F(VideoExportTest, RoutingGoesByContentAndRefusesWhatItCannotConvert) {
    const auto mov = plainMOV();
    std::filesystem::copy_file(mov, file("movie-named.mp4"));
    const auto mp4 = movie("real.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac");
    const auto audioOnly = file("voice.mov");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 -c:a aac " +
                           shellQuoted(audioOnly)));
    std::filesystem::copy_file(mov, file("noftyp.mov"));
    media::test_tools::renameBox(file("noftyp.mov"), "ftyp", "free");
    writeFile(file("empty.mov"), Bytes{});
    std::filesystem::create_symlink(mov, file("link.mov"));
    const auto mkv = movie("clip.mkv", "-c:v libx264 -pix_fmt yuv420p -c:a aac");
    writeFile(file("animation.mov"),
              testing_support::gifFile(4, 2, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255},
                                       {testing_support::gifFrame(4, 2, Bytes(8, 1)),
                                        testing_support::gifFrame(4, 2, Bytes(8, 2))}));

    struct Case {
        std::string name;
        std::optional<Failure> failure;
        std::string placed;
    };
    const std::vector<Case> cases{
        {"real.mp4", Failure::unsupportedFormat, ""},
        {"voice.mov", Failure::unsupportedFormat, ""},
        {"noftyp.mov", Failure::unsupportedFormat, ""},
        {"empty.mov", Failure::unsupportedFormat, ""},
        {"link.mov", Failure::unsupportedFormat, ""},
        {"missing.mov", Failure::unreadable, ""},
        // WebM and Matroska go to their own conversion.
        {"clip.mkv", std::nullopt, "clip.mp4"},
        {"movie-named.mp4", std::nullopt, "movie-named 2.mp4"},
        {"animation.mov", std::nullopt, "animation.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = VideoExport::convertToMP4(file(c.name));
        EXPECT_EQ(failureOf(outcome), c.failure);
        if (!c.failure) {
            EXPECT_EQ(outcome.result.destination(), file(c.placed));
        }
    }
    EXPECT_EQ(videoCodec(file("animation.mp4")), fourCharCode("avc1"));
    EXPECT_EQ(failureOf(VideoExport::convertToMP4("relative.mov")), Failure::unsupportedFormat);
    EXPECT_EQ(others({"plain.mov", "movie-named.mp4", "real.mp4", "voice.mov", "noftyp.mov", "empty.mov",
                      "link.mov", "clip.mkv", "clip.mp4", "animation.mov", "movie-named 2.mp4",
                      "animation.mp4"}),
              std::vector<std::string>{});
}

TEST_F(VideoExportTest, DocumentTypeAndExportedSize) {
    const auto mkv = movie("a.mkv", "-c:v libx264 -pix_fmt yuv420p", false);
    const auto webm = movie("a.webm", "-c:v libvpx-vp9 -b:v 100k", false);
    EXPECT_TRUE(VideoExport::readDocumentType(mkv));
    EXPECT_TRUE(VideoExport::readDocumentType(webm));
    EXPECT_FALSE(VideoExport::readDocumentType(plainMOV()));
    EXPECT_THROW(VideoExport::readDocumentType(file("none")), std::system_error);

    writeFile(file("empty.mp4"), Bytes{});
    EXPECT_EQ(thrownFailure([&] { VideoExport::exportedSize(file("empty.mp4")); }), Failure::cannotConvert);
    EXPECT_EQ(thrownFailure([&] { VideoExport::exportedSize(file("none.mp4")); }), Failure::cannotConvert);
    EXPECT_EQ(VideoExport::exportedSize(plainMOV()),
              static_cast<std::int64_t>(std::filesystem::file_size(plainMOV())));
}

TEST_F(VideoExportTest, RemuxCheckRefusesAnOutputThatDiffers) {
    struct Case {
        double source, output;
        bool agree;
    };
    for (const auto& c : {Case{10.0, 10.1, true}, Case{10.0, 10.15, false}, Case{10.1, 10.0, true},
                          Case{5, 0, false}, Case{NAN, 1, false}, Case{1, INFINITY, false}}) {
        EXPECT_EQ(VideoExport::remuxDurationsAgree(c.source, c.output), c.agree)
            << c.source << " " << c.output;
    }
    writeFile(file("subtitles.srt"), std::string_view("1\n00:00:00,000 --> 00:00:00,500\nHello\n"));
    const auto subtitled =
        derived(plainMOV(), "subtitled.mov",
                "-i " + shellQuoted(file("subtitles.srt")) + " -map 0 -map 1 -c copy -c:s mov_text");
    const auto good = derived(plainMOV(), "good.mp4", "-c copy");
    EXPECT_NO_THROW(VideoExport::verifyRemux(plainMOV(), good));
    const struct {
        Path source, output;
    } refused[]{
        {plainMOV(), derived(plainMOV(), "same.mov", "-c copy")},
        {subtitled, derived(subtitled, "nosubtitle.mp4", "-map 0:v -map 0:a -c copy")},
        {plainMOV(), derived(plainMOV(), "reordered.mp4", "-map 0:a -map 0:v -c copy")},
        {plainMOV(), derived(plainMOV(), "rotated.mp4", "-c copy -metadata:s:v:0 rotate=90")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.output.filename().string());
        EXPECT_EQ(thrownFailure([&] { VideoExport::verifyRemux(c.source, c.output); }),
                  Failure::cannotConvert);
    }
}

// ---- GIF ----

const Bytes palette{0, 0, 0, 200, 10, 40, 0, 255, 0, 0, 0, 255};

testing_support::GIFFrameSpec frame(std::uint16_t width, std::uint16_t height, std::uint8_t index,
                                    std::uint16_t delay) {
    auto made = testing_support::gifFrame(width, height, Bytes(std::size_t(width) * height, index));
    made.delay = delay;
    return made;
}

TEST_F(VideoExportTest, GIFRatesFollowTheDelays) {
    struct Case {
        int width, height;
        std::vector<int> delays;
        std::int64_t bitRate;
    };
    const std::vector<Case> cases{
        {320, 240, std::vector<int>(10, 10), 300'000},
        {1920, 1080, std::vector<int>(100, 2), 14'515'200},
        {1000, 1000, std::vector<int>(30, 0), 1'400'000},
        {500, 500, {3}, 700'000},
        {640, 480, {5, 0, 7}, 586'472},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoExport::gifRates(c.width, c.height, c.delays).bitRate, c.bitRate)
            << c.width << "x" << c.height;
    }
    EXPECT_NEAR(VideoExport::gifRates(640, 480, {5, 0, 7}).frameRate, 3 / 0.22, 1e-9);
    EXPECT_EQ(VideoExport::gifRates(10, 10, std::vector<int>(20, 1)).frameRate, 60);
    EXPECT_EQ(VideoExport::gifRates(10, 10, {500}).frameRate, 1);
    EXPECT_EQ(VideoExport::gifFrameTicks(0), 60);
    EXPECT_EQ(VideoExport::gifFrameTicks(-3), 60);
    EXPECT_EQ(VideoExport::gifFrameTicks(7), 42);
}

TEST_F(VideoExportTest, GIFPixelsAreScaledByAlphaIntoOpaqueBGRA) {
    const Bytes rgba{10, 20, 30, 255, 200, 100, 50, 0, 200, 100, 50, 128, 255, 255, 255, 1};
    Bytes bgra(rgba.size());
    VideoExport::gifRowToBGRA(rgba.data(), bgra.data(), 4);
    EXPECT_EQ(bgra, (Bytes{30, 20, 10, 255, 0, 0, 0, 255, 25, 50, 100, 255, 1, 1, 1, 255}));
}

TEST_F(VideoExportTest, GIFBecomesAnH264MP4TimedByItsDelays) {
    const auto source = file("odd.gif");
    writeFile(source, testing_support::gifFile(
                          65, 49, palette, {frame(65, 49, 1, 5), frame(65, 49, 2, 0), frame(65, 49, 3, 7)}));
    const auto outcome = VideoExport::convertToMP4(source);
    ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted)
        << outcome.result.caseName();
    const auto copy = file("odd.mp4");
    ASSERT_EQ(outcome.result.destination(), copy);
    EXPECT_NO_THROW(VideoExport::checkGIFOutput(copy, 65, 49));
    EXPECT_EQ(thrownFailure([&] { VideoExport::checkGIFOutput(copy, 64, 49); }), Failure::cannotConvert);

    const auto asset = media::Asset::open(copy);
    ASSERT_EQ(asset.tracks().size(), 1u);
    EXPECT_EQ(asset.tracks().front().naturalSize, (VideoSize{65, 49}));
    EXPECT_NEAR(asset.duration().seconds(), 0.22, 0.0011);
    media::Reader reader(asset);
    auto& output = reader.addVideoOutput(asset.tracks().front(), platform::media::PixelFormat::bgra32);
    ASSERT_TRUE(reader.startReading());
    std::vector<double> times;
    std::vector<std::array<int, 3>> colours;
    while (auto sample = output.copyNextSample()) {
        times.push_back(sample->presentationTime.seconds() * 600);
        const auto& picture = *sample->frame->picture;
        const auto* pixel = picture.planes[0].data() + picture.strides[0] * 20 + 4 * 30;
        colours.push_back({pixel[2], pixel[1], pixel[0]});
    }
    ASSERT_EQ(times.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(times[i], (std::array<double, 3>{0, 30, 90})[i], 0.01);
    // Index 1 is red-ish, 2 green, 3 blue: the colours survive the trip within coding error.
    const std::array<std::array<int, 3>, 3> expected{{{200, 10, 40}, {0, 255, 0}, {0, 0, 255}}};
    for (std::size_t i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(colours[i][c], expected[i][c], 24) << i << " " << c;
    }
}

TEST_F(VideoExportTest, TransparentGIFPixelsComeOutBlack) {
    const auto source = file("clear.gif");
    auto clear = frame(32, 32, 0, 10);
    clear.transparent = 0;
    writeFile(source, testing_support::gifFile(32, 32, {255, 255, 255, 255, 255, 255}, {clear}));
    const auto outcome = VideoExport::convertToMP4(source);
    ASSERT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted);
    const auto picture =
        media::decodeFirstFrame(media::Asset::open(file("clear.mp4")), platform::media::PixelFormat::bgra32);
    const auto* pixel = picture.planes[0].data() + picture.strides[0] * 16 + 4 * 16;
    EXPECT_LE(pixel[0] + pixel[1] + pixel[2], 12);
}

TEST_F(VideoExportTest, GIFOverTheMemoryCeilingIsRefusedBeforeAnyScratchFolder) {
    std::vector<testing_support::GIFFrameSpec> frames(40, frame(1, 1, 1, 10));
    const auto source = file("vast.gif");
    writeFile(source, testing_support::gifFile(65535, 65535, palette, frames));
    std::atomic<bool> scratchSeen{false};
    const auto reporter = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress&) { scratchSeen = true; });
    const auto outcome = FileCompressionProgress::reporter().withValue(
        reporter, [&] { return VideoExport::convertToMP4(source); });
    EXPECT_EQ(failureOf(outcome), Failure::unsupportedVariant);
    EXPECT_FALSE(scratchSeen);
    EXPECT_EQ(others({"vast.gif"}), std::vector<std::string>{});
}

TEST_F(VideoExportTest, GIFJobHoldsItsMemoryPermitWhileItWrites) {
    const auto source = file("held.gif");
    writeFile(source,
              testing_support::gifFile(64, 48, palette, {frame(64, 48, 1, 10), frame(64, 48, 2, 10)}));
    const auto before = ImageMemoryBudget::permits().used();
    std::int64_t during = -1;
    const auto reporter = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress& progress) {
            if (progress.stage == FileCompressionProgress::Stage::encoding && during < 0)
                during = ImageMemoryBudget::permits().used();
        });
    const auto outcome = FileCompressionProgress::reporter().withValue(
        reporter, [&] { return VideoExport::convertToMP4(source); });
    EXPECT_EQ(outcome.result.kind(), CompressionOutcome::Result::Case::converted);
    const auto estimate =
        ImageMemoryBudget::estimate(source, ImageMemoryBudget::outputKind(ExportFormat::mp4));
    ASSERT_TRUE(estimate.has_value());
    EXPECT_EQ(during - before, *estimate);
    EXPECT_EQ(ImageMemoryBudget::permits().used(), before);
}

// ---- Ending early ----

// Converts source with a reporter that acts at the first report of the stage.
CompressionOutcome convertReporting(const Path& source, FileCompressionProgress::Stage stage,
                                    const std::function<void()>& act) {
    bool acted = false;
    const auto reporter = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress& progress) {
            if (progress.stage == stage && !acted) {
                acted = true;
                act();
            }
        });
    return FileCompressionProgress::reporter().withValue(reporter,
                                                         [&] { return VideoExport::convertToMP4(source); });
}

TEST_F(VideoExportTest, ChangedSourceDiscardedFolderAndStopPlaceNothing) {
    const auto source = plainMOV();
    const auto changed = convertReporting(source, FileCompressionProgress::Stage::validating, [&] {
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    });
    EXPECT_EQ(failureOf(changed), Failure::sourceChanged);
    EXPECT_EQ(others({"plain.mov"}), std::vector<std::string>{});

    // The quit path sweeps the folder once the copy is written; the copy itself is kept aside and
    // put back so that only the commit notices.
    const auto discarded = convertReporting(source, FileCompressionProgress::Stage::validating, [&] {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (!entry.path().filename().string().starts_with(".Brimvaler-")) continue;
            const auto scratch = entry.path();
            std::filesystem::create_hard_link(scratch / "export.mp4", file("kept"));
            ScratchDirectory::discardAll();
            std::filesystem::create_directory(scratch);
            std::filesystem::rename(file("kept"), scratch / "export.mp4");
            break;
        }
    });
    EXPECT_EQ(discarded.result.kind(), CompressionOutcome::Result::Case::cancelled)
        << discarded.result.error()->what();
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with(".Brimvaler-"))
            std::filesystem::remove_all(entry.path());
    }
    EXPECT_EQ(others({"plain.mov"}), std::vector<std::string>{});

    CompressionOutcome stopped;
    platform::Task task;
    std::promise<void> made;
    auto ready = made.get_future().share();
    task = platform::Task::unstructured([&] {
        stopped = convertReporting(source, FileCompressionProgress::Stage::encoding, [&] {
            ready.wait();
            task.cancel();
        });
    });
    made.set_value();
    task.wait();
    EXPECT_EQ(stopped.result.kind(), CompressionOutcome::Result::Case::cancelled)
        << stopped.result.error()->what();
    EXPECT_EQ(others({"plain.mov"}), std::vector<std::string>{});
}

TEST_F(VideoExportTest, NoScratchFolderOutlivesAConversion) {
    const auto source = plainMOV();
    writeFile(file("broken.gif"), Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0});
    for (const auto& name : {"plain.mov", "broken.gif"}) (void)VideoExport::convertToMP4(file(name));
    EXPECT_EQ(others({"plain.mov", "plain.mp4", "broken.gif"}), std::vector<std::string>{});
    EXPECT_EQ(failureOf(VideoExport::convertToMP4(file("broken.gif"))), Failure::unreadable);
}

}  // namespace
}  // namespace zorvane
