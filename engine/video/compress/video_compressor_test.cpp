#include "engine/video/compress/video_compressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "engine/files/file_compression_progress.h"
#include "engine/files/generation_marker.h"
#include "engine/media/asset.h"
#include "engine/media/media_test_tools.h"
#include "engine/video/video_validation.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/runtime/task.h"

namespace zorvane {
namespace {

using media::test_tools::makeMovie;
using media::test_tools::renameBox;
using testing_support::runCommand;
using testing_support::shellQuoted;

class VideoCompressorTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    VideoCompressor compressor{VideoDiskSpace::makeShared()};
    std::filesystem::path file(const std::string& name) { return folder.path() / name; }

    CodecOutput compress(const std::filesystem::path& source, const std::string& name, CompressionLevel level,
                         CompressionEffort effort = CompressionEffort::standard) {
        return compressor.compress(source, file(name), level, effort);
    }
};

CodecOutput declined(CodecDeclineReason reason) {
    return CodecOutput::declined(reason);
}

bool hasHevcInput(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".hevc-input-")) return true;
    }
    return false;
}

TEST_F(VideoCompressorTest, FrameRateRule) {
    struct Case {
        CompressionLevel level;
        double source, target;
    };
    using L = CompressionLevel;
    for (const auto& c : {Case{L::optimal, 60, 30}, Case{L::optimal, 59.94, 29.97}, Case{L::hard, 50, 25},
                          Case{L::optimal, 48, 24}, Case{L::optimal, 120, 30}, Case{L::optimal, 100, 25},
                          Case{L::optimal, 144, 28.8}, Case{L::optimal, 70, 35}, Case{L::hard, 47.952, 47.952},
                          Case{L::optimal, 40, 40}, Case{L::optimal, 31, 31}, Case{L::light, 59.94, 59.94},
                          Case{L::optimal, 0, 0}, Case{L::hard, 30, 30}}) {
        EXPECT_NEAR(VideoCompressor::targetFrameRate(c.level, c.source), c.target, 1e-9) << c.source;
    }
}

TEST_F(VideoCompressorTest, BitRateRuleAndDataRateCap) {
    VideoDescriptor descriptor;
    descriptor.naturalSize = {1920, 1080};
    descriptor.codec = fourCharCode("avc1");
    EXPECT_DOUBLE_EQ(VideoCompressor::bitRate(CompressionLevel::light, descriptor, 30, 0), 6'220'800);
    EXPECT_DOUBLE_EQ(VideoCompressor::bitRate(CompressionLevel::optimal, descriptor, 30, 0), 3'110'400);
    EXPECT_DOUBLE_EQ(VideoCompressor::bitRate(CompressionLevel::hard, descriptor, 30, -1), 1'866'240);
    EXPECT_DOUBLE_EQ(VideoCompressor::bitRate(CompressionLevel::optimal, descriptor, 30, 1'000'000), 1'000'000);
    EXPECT_DOUBLE_EQ(VideoCompressor::bitRate(CompressionLevel::optimal, descriptor, 0, 0), 1920 * 1080 * 0.05);
    descriptor.codec = fourCharCode("hev1");
    EXPECT_NEAR(VideoCompressor::bitRate(CompressionLevel::optimal, descriptor, 30, 0), 2'021'760, 1e-6);
}

TEST_F(VideoCompressorTest, DeclinesWhatItMustNotTouch) {
    const auto plain = file("plain.mp4");
    ASSERT_TRUE(makeMovie(plain, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));

    // VP9 in a QuickTime movie: an MP4 whose brand says MOV, so the native MP4 road does not take it.
    const auto vp9 = file("vp9.mov");
    ASSERT_TRUE(makeMovie(vp9, "-c:v libvpx-vp9 -b:v 100k -f mp4", false));
    media::test_tools::patch(vp9, "ftyp", 0, testing_support::bytesOf("qt  "));
    EXPECT_EQ(compress(vp9, "vp9-out.mov", CompressionLevel::optimal),
              declined(CodecDeclineReason::unsupportedVideoCodec()));

    // Stereo is tested first, even before the codec.
    const auto stereo = file("stereo.mov");
    std::filesystem::copy_file(vp9, stereo);
    renameBox(stereo, "vpcC", "vexu");
    EXPECT_EQ(compress(stereo, "stereo-out.mov", CompressionLevel::optimal),
              declined(CodecDeclineReason::stereoscopicVideo()));

    const auto hdr = file("hdr.mp4");
    ASSERT_TRUE(makeMovie(hdr, "-c:v libx264 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 "
                               "-colorspace bt2020nc", false));
    EXPECT_EQ(compress(hdr, "hdr-out.mp4", CompressionLevel::optimal),
              declined(CodecDeclineReason::highDynamicRangeVideo()));

    const auto two = file("two.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) + " -map 0:v -map 0:v -c copy " +
                           shellQuoted(two)));
    EXPECT_EQ(compress(two, "two-out.mp4", CompressionLevel::optimal), declined(CodecDeclineReason::tracksWouldBeLost()));

    for (const auto& name : {"vp9-out.mov", "stereo-out.mov", "hdr-out.mp4", "two-out.mp4"})
        EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
}

TEST_F(VideoCompressorTest, AWebMTakesTheNativeRoadAndIsMarkedAsOne) {
    const auto webm = file("clip.webm");
    ASSERT_TRUE(makeMovie(webm, "-c:v libvpx-vp9 -b:v 100k", false));
    const auto output = compress(webm, "webm-out.webm", CompressionLevel::optimal);
    ASSERT_TRUE(output.isWrote()) << "declined";
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::webm, file("webm-out.webm"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->level, CompressionLevel::optimal);
    std::filesystem::copy_file(file("webm-out.webm"), file("again.webm"));
    EXPECT_EQ(compress(file("again.webm"), "again-out.webm", CompressionLevel::optimal),
              declined(CodecDeclineReason::alreadyProcessed()));
}

TEST_F(VideoCompressorTest, AnMP4WithVP9VideoTakesTheNativeRoadAndProvesEqual) {
    const auto source = file("vp9.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libvpx-vp9 -b:v 100k -c:a aac -f mp4", true));
    const auto output = compress(source, "vp9-out.mp4", CompressionLevel::hard);
    ASSERT_TRUE(output.isWrote()) << "declined";
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::video, file("vp9-out.mp4"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->level, CompressionLevel::hard);
    EXPECT_EQ(VideoInspector::inspect(source).changeExplanation(VideoInspector::inspect(file("vp9-out.mp4"))),
              std::nullopt);
    std::filesystem::copy_file(file("vp9-out.mp4"), file("again.mp4"));
    EXPECT_EQ(compress(file("again.mp4"), "again-out.mp4", CompressionLevel::hard),
              declined(CodecDeclineReason::alreadyProcessed()));
}

// ffmpeg leaves av1C empty in a fragmented AV1 MP4 whose movie comes first: a sound stream whose
// configuration cannot be proved kept is declined as a variant, not reported as damage.
TEST_F(VideoCompressorTest, AFragmentedAV1WithAnEmptyConfigurationIsDeclinedNotMalformed) {
    const auto source = file("fragmented-av1.mp4");
    ASSERT_TRUE(makeMovie(source,
                          "-frames:v 3 -c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 "
                          "-movflags frag_keyframe+empty_moov -f mp4",
                          false));
    ASSERT_EQ(media::test_tools::commandOutput(
                  "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shellQuoted(source)),
              "av1\n");
    EXPECT_EQ(compress(source, "fragmented-av1-out.mp4", CompressionLevel::optimal),
              declined(CodecDeclineReason::unsupportedVideoVariant()));
    EXPECT_FALSE(std::filesystem::exists(file("fragmented-av1-out.mp4")));
}

TEST_F(VideoCompressorTest, MarkedFilesAreSkippedUpToTheirLevelAndEffortsAgree) {
    const auto source = file("source.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -pix_fmt yuv420p -c:a aac", true, "320x240"));
    const auto standard = compress(source, "standard.mp4", CompressionLevel::optimal, CompressionEffort::standard);
    EXPECT_EQ(standard, CodecOutput::wrote(std::nullopt, false));
    EXPECT_EQ(compress(source, "maximum.mp4", CompressionLevel::optimal, CompressionEffort::maximum), standard);
    EXPECT_EQ(testing_support::readFile(file("standard.mp4")), testing_support::readFile(file("maximum.mp4")));
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::video, file("standard.mp4"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->level, CompressionLevel::optimal);
    EXPECT_EQ(VideoInspector::inspect(source).changeExplanation(VideoInspector::inspect(file("standard.mp4"))),
              std::nullopt);

    for (const auto level : {CompressionLevel::light, CompressionLevel::optimal})
        EXPECT_EQ(compress(file("standard.mp4"), "again.mp4", level), declined(CodecDeclineReason::alreadyProcessed()));
    EXPECT_EQ(compress(file("standard.mp4"), "harder.mp4", CompressionLevel::hard), CodecOutput::wrote(std::nullopt, false));
}

// What ffprobe says about the first video stream: "width,height,sample aspect,display aspect".
std::string probedVideo(const std::filesystem::path& path) {
    auto text = media::test_tools::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,sample_aspect_ratio,"
        "display_aspect_ratio -of csv=p=0 " +
        shellQuoted(path));
    while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
    return text;
}

bool decodes(const std::filesystem::path& path) {
    return runCommand("ffmpeg -nostdin -v error -xerror -i " + shellQuoted(path) + " -f null -");
}

// Camcorder and DVD pictures: stored at one size, shown at another through non-square pixels.
TEST_F(VideoCompressorTest, NonSquarePixelsKeepTheirShapeAndADroppedShapeIsRefused) {
    struct Case {
        const char* name;
        const char* size;
        const char* aspect;
        VideoSize display;
        std::pair<std::uint32_t, std::uint32_t> pixels;
        const char* probed;
    };
    for (const auto& c :
         {Case{"ntsc-6-5", "720x480", "6/5", {864, 480}, {6, 5}, "720,480,6:5,9:5"},
          Case{"pal-16-15", "720x576", "16/15", {768, 576}, {16, 15}, "720,576,16:15,4:3"},
          Case{"ntsc-32-27", "720x480", "32/27", {720 * 32 / 27.0, 480}, {32, 27}, "720,480,32:27,16:9"}}) {
        SCOPED_TRACE(c.name);
        const auto source = file(std::string(c.name) + ".mp4");
        ASSERT_TRUE(makeMovie(
            source, std::string("-vf setsar=") + c.aspect + " -frames:v 3 -c:v libx264 -pix_fmt yuv420p",
            false, c.size));
        const auto original = VideoInspector::inspect(source);
        ASSERT_EQ(original.pixelAspect, c.pixels);
        ASSERT_NEAR(original.naturalSize.width, c.display.width, 0.001);

        const auto result = file(std::string(c.name) + "-out.mp4");
        ASSERT_EQ(compress(source, result.filename().string(), CompressionLevel::optimal),
                  CodecOutput::wrote(std::nullopt, false));
        const auto compressed = VideoInspector::inspect(result);
        EXPECT_EQ(original.changeExplanation(compressed), std::nullopt);
        EXPECT_EQ(compressed.naturalSize, original.naturalSize);
        EXPECT_EQ(compressed.codedSize, original.codedSize);
        EXPECT_EQ(probedVideo(result), c.probed);
        EXPECT_TRUE(decodes(result));

        renameBox(result, "pasp", "free", "stsd");
        EXPECT_EQ(original.changeExplanation(VideoInspector::inspect(result)), "pixel aspect ratio changed");
    }

    // A shape stated only in the stream, with no pasp beside it, stays in the stream.
    const auto streamOnly = file("stream-only.mp4");
    std::filesystem::copy_file(file("ntsc-6-5.mp4"), streamOnly);
    renameBox(streamOnly, "pasp", "free", "stsd");
    ASSERT_EQ(probedVideo(streamOnly), "720,480,6:5,9:5");
    const auto result = file("stream-only-out.mp4");
    ASSERT_EQ(compress(streamOnly, result.filename().string(), CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_EQ(VideoInspector::inspect(streamOnly).changeExplanation(VideoInspector::inspect(result)),
              std::nullopt);
    EXPECT_EQ(probedVideo(result), "720,480,6:5,9:5");
}

// A phone clip's recording date, and the fast start of a file made for the web, survive compression.
TEST_F(VideoCompressorTest, RecordingDateAndFastStartAreKept) {
    for (const bool fastStart : {false, true}) {
        SCOPED_TRACE(fastStart ? "fast start" : "movie at the end");
        const auto source = file(fastStart ? "web.mp4" : "phone.mp4");
        ASSERT_TRUE(makeMovie(source, std::string("-frames:v 3 -c:v libx264 -pix_fmt yuv420p -c:a aac "
                                                  "-metadata creation_time=2021-06-05T14:03:00Z") +
                                          (fastStart ? " -movflags +faststart" : "")));
        const auto result = file(fastStart ? "web-out.mp4" : "phone-out.mp4");
        ASSERT_EQ(compress(source, result.filename().string(), CompressionLevel::hard),
                  CodecOutput::wrote(std::nullopt, false));
        const auto original = VideoInspector::inspect(source);
        const auto compressed = VideoInspector::inspect(result);
        EXPECT_EQ(original.creationTime, std::uint64_t{3'705'746'580});
        EXPECT_EQ(original.changeExplanation(compressed), std::nullopt);
        const auto asset = media::Asset::open(result);
        EXPECT_EQ(asset.movieBeforeMedia(), fastStart);
        EXPECT_EQ(media::test_tools::commandOutput("ffprobe -v error -show_entries stream_tags=creation_time "
                                                   "-of csv=p=0 " +
                                                   shellQuoted(result)),
                  "2021-06-05T14:03:00.000000Z\n2021-06-05T14:03:00.000000Z\n");

        // A result whose movie header lost the date is refused.
        media::test_tools::patch(result, "mvhd", 4, media::test_tools::be32(0));
        EXPECT_EQ(original.changeExplanation(VideoInspector::inspect(result)), "recording date was lost");
    }
}

// Our encoders cannot write a Dolby Vision configuration: such a video is declined as what it is
// before the encoder is ever called, and nothing is written.
TEST_F(VideoCompressorTest, DolbyVisionIsRefusedBeforeAnyEncode) {
    const auto source = file("dolby.mp4");
    ASSERT_TRUE(makeMovie(
        source, "-frames:v 3 -c:v libx265 -tag:v hvc1 -pix_fmt yuv420p -x265-params log-level=none", false));
    renameBox(source, "btrt", "dvcC", "hvcC");
    ASSERT_TRUE(VideoInspector::inspect(source).isDolbyVision);
    int encodes = 0;
    const VideoCompressor counting(
        VideoDiskSpace::makeShared(),
        [&](const std::filesystem::path& destination, const VideoDescriptor&,
            const std::filesystem::path& from, media::FileType, double, double, double) {
            ++encodes;
            std::filesystem::copy_file(from, destination);
        });
    EXPECT_EQ(counting.compress(source, file("dolby-out.mp4"), CompressionLevel::optimal,
                                CompressionEffort::standard),
              CodecOutput::declined(CodecDeclineReason::dolbyVisionVideo()));
    EXPECT_EQ(encodes, 0);
    EXPECT_FALSE(std::filesystem::exists(file("dolby-out.mp4")));

    // The same file without its configuration reaches the encoder.
    renameBox(source, "dvcC", "btrt", "hvcC");
    EXPECT_EQ(counting.compress(source, file("plain-out.mp4"), CompressionLevel::optimal,
                                CompressionEffort::standard),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_EQ(encodes, 1);
}

TEST_F(VideoCompressorTest, Hev1SourcesAreReadFromATemporaryHvc1Copy) {
    const auto source = file("hev1.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx265 -tag:v hev1 -pix_fmt yuv420p -x265-params log-level=none", false));
    EXPECT_EQ(VideoInspector::inspect(source).codec, fourCharCode("hev1"));
    EXPECT_EQ(compress(source, "out.mp4", CompressionLevel::optimal), CodecOutput::wrote(std::nullopt, false));
    EXPECT_FALSE(hasHevcInput(folder.path()));
    EXPECT_EQ(VideoInspector::inspect(file("out.mp4")).codec, fourCharCode("hvc1"));
}

TEST_F(VideoCompressorTest, TheTemporaryHvc1CopyIsRemovedAfterAFailureOrAStop) {
    const auto source = file("hev1.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx265 -tag:v hev1 -pix_fmt yuv420p -x265-params log-level=none", false,
                          "320x240"));
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "failed");
        const auto target = file(stop ? "stopped.mp4" : "failed.mp4");
        std::atomic<bool> seenDuringEncode{false}, reported{false};
        std::promise<void> made;
        auto madeFuture = made.get_future().share();
        platform::Task task;
        task = platform::Task::unstructured([&] {
            FileCompressionProgress::reporter().withValue(
                std::make_shared<const FileCompressionProgress::Reporter>([&](const FileCompressionProgress& progress) {
                    if (progress.stage != FileCompressionProgress::Stage::encoding || reported.exchange(true)) return;
                    seenDuringEncode = hasHevcInput(folder.path());
                    if (!stop) throw std::runtime_error("the encode broke");
                    madeFuture.wait();
                    task.cancel();
                }),
                [&] { (void)compress(source, target.filename().string(), CompressionLevel::hard); });
        });
        made.set_value();
        if (stop) {
            EXPECT_THROW(task.wait(), platform::Cancelled);
        } else {
            EXPECT_THROW(task.wait(), std::runtime_error);
        }
        EXPECT_TRUE(reported);
        EXPECT_TRUE(seenDuringEncode);
        EXPECT_FALSE(hasHevcInput(folder.path()));
        EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::video, target).has_value());
    }
}

}  // namespace
}  // namespace zorvane
