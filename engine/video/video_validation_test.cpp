#include "engine/video/video_validation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/media/media_test_tools.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/webm_document.h"

namespace zorvane {
namespace {

using media::test_tools::be32;
using media::test_tools::commandOutput;
using media::test_tools::makeMovie;
using media::test_tools::patch;
using media::test_tools::renameBox;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::writeFile;

VideoInspector::Failure::Case failureOf(const std::filesystem::path& path) {
    try {
        (void)VideoInspector::inspect(path);
    } catch (const VideoInspector::Failure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no failure for " << path;
    return VideoInspector::Failure::Case::unreadable;
}

class VideoInspectorTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    std::filesystem::path file(const std::string& name) { return folder.path() / name; }
};

TEST_F(VideoInspectorTest, H264WithAACAgreesWithTheProbe) {
    const auto path = file("plain.mp4");
    ASSERT_TRUE(makeMovie(path, "-c:v libx264 -pix_fmt yuv420p -c:a aac -metadata title=Hello -metadata comment=Z"));
    const auto descriptor = VideoInspector::inspect(path);
    const double probed = std::stod(commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                  shellQuoted(path)));
    EXPECT_NEAR(descriptor.duration.seconds(), probed, 1e-3);
    EXPECT_EQ(descriptor.naturalSize.width, 64);
    EXPECT_EQ(descriptor.naturalSize.height, 48);
    EXPECT_EQ(descriptor.codec, fourCharCode("avc1"));
    EXPECT_EQ(descriptor.videoTracks, 1);
    EXPECT_EQ(descriptor.audioTracks, 1);
    EXPECT_EQ(descriptor.otherTracks, 0);
    EXPECT_FLOAT_EQ(descriptor.frameRate, 25.0f);
    EXPECT_FALSE(descriptor.isHighDynamicRange);
    ASSERT_EQ(descriptor.trackSemantics.size(), 2u);
    EXPECT_EQ(descriptor.trackSemantics[0].mediaType, "vide");
    EXPECT_EQ(descriptor.trackSemantics[1].mediaType, "soun");
    EXPECT_TRUE(descriptor.trackSemantics[1].enabled);
    EXPECT_FLOAT_EQ(descriptor.trackSemantics[1].volume, 1.0f);
    EXPECT_TRUE(std::is_sorted(descriptor.metadata.begin(), descriptor.metadata.end()));
    EXPECT_NE(std::find(descriptor.metadata.begin(), descriptor.metadata.end(), "itsk/©nam|itsk|©nam||Hello"),
              descriptor.metadata.end());
    EXPECT_FALSE(descriptor.webM);
    EXPECT_FALSE(descriptor.nativeMP4);
    // The same file inspected again gives the same descriptor.
    EXPECT_EQ(descriptor, VideoInspector::inspect(path));
}

TEST_F(VideoInspectorTest, RotationLanguageGroupsChaptersAndMetadataOrder) {
    const auto plain = file("plain.mp4");
    ASSERT_TRUE(makeMovie(plain, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
    const auto rotated = file("rotated.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) +
                           " -c copy -metadata:s:v:0 rotate=90 -metadata:s:a:0 language=eng " + shellQuoted(rotated)));
    const auto turned = VideoInspector::inspect(rotated);
    EXPECT_EQ(turned.transform.a, 0);
    EXPECT_EQ(std::abs(turned.transform.b), 1);
    EXPECT_EQ(std::abs(turned.transform.c), 1);
    EXPECT_EQ(turned.transform.d, 0);
    EXPECT_EQ(turned.trackSemantics[1].language, "eng");
    EXPECT_TRUE(VideoInspector::inspect(plain).changeExplanation(turned).has_value());

    const auto grouped = file("grouped.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) + " -map 0:v -map 0:a -map 0:a -c copy"
                           " -disposition:a:0 default -disposition:a:1 0 " + shellQuoted(grouped)));
    const auto groups = VideoInspector::inspect(grouped);
    EXPECT_EQ(groups.trackGroups, (std::vector<std::vector<std::int64_t>>{{1, 2}}));
    EXPECT_TRUE(groups.trackSemantics[1].enabled);
    EXPECT_FALSE(groups.trackSemantics[2].enabled);

    const auto chapters = file("chapters.txt");
    writeFile(chapters, std::string_view(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Intro\n"
                                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Main\n"));
    const auto chaptered = file("chaptered.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) + " -i " + shellQuoted(chapters) +
                           " -map 0 -map_chapters 1 -c copy " + shellQuoted(chaptered)));
    const auto described = VideoInspector::inspect(chaptered);
    ASSERT_EQ(described.chapters.size(), 2u);
    EXPECT_EQ(described.chapters[0].metadata, std::vector<std::string>{"chap/title|chap|title||Intro"});
    EXPECT_EQ(described.chapters[1].metadata, std::vector<std::string>{"chap/title|chap|title||Main"});
    EXPECT_NEAR(described.chapters[1].start, 0.4, 1e-3);
    EXPECT_EQ(described.otherTracks, 1);
    EXPECT_EQ(described.trackSemantics[0].associations, std::vector<std::string>{"chap:2"});

    // Metadata in either order reads the same.
    const auto first = file("ab.mp4");
    const auto second = file("ba.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) +
                           " -c copy -metadata title=A -metadata artist=B " + shellQuoted(first)));
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) +
                           " -c copy -metadata artist=B -metadata title=A " + shellQuoted(second)));
    EXPECT_EQ(VideoInspector::inspect(first).metadata, VideoInspector::inspect(second).metadata);
}

TEST_F(VideoInspectorTest, MetadataStringsSortAndEncodeData) {
    media::MetadataItem text;
    text.identifier = "mdta/b";
    text.keySpace = "mdta";
    text.key = "b";
    text.value = std::string("x");
    media::MetadataItem data;
    data.identifier = "itsk/covr";
    data.keySpace = "itsk";
    data.key = "covr";
    data.value = std::vector<std::uint8_t>{0xFF, 0x00, 0x10, 0x20};
    media::MetadataItem bare;
    // "|" sorts after letters.
    const std::vector<std::string> sorted{"itsk/covr|itsk|covr||/wAQIA==", "mdta/b|mdta|b||x", "||<no key>||"};
    EXPECT_EQ(VideoInspector::metadataStrings({text, data, bare}), sorted);
    EXPECT_EQ(VideoInspector::metadataStrings({bare, data, text}), sorted);
    EXPECT_TRUE(VideoInspector::metadataStrings({}).empty());
}

TEST_F(VideoInspectorTest, HighDynamicRangeDolbyVisionAndStereo) {
    const std::string hevc10 = "-c:v libx265 -tag:v hvc1 -pix_fmt yuv420p10le -x265-params log-level=none ";
    const auto pq = file("pq.mp4");
    ASSERT_TRUE(makeMovie(pq, hevc10 + "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc", false));
    const auto described = VideoInspector::inspect(pq);
    EXPECT_TRUE(described.isHighDynamicRange);
    EXPECT_FALSE(described.isDolbyVision);
    EXPECT_EQ(described.colorPrimaries, "ITU_R_2020");
    EXPECT_EQ(described.transferFunction, "SMPTE_ST_2084_PQ");
    EXPECT_EQ(described.ycbcrMatrix, "ITU_R_2020");
    EXPECT_EQ(described.codec, fourCharCode("hvc1"));

    const auto hlg = file("hlg.mp4");
    ASSERT_TRUE(makeMovie(hlg, hevc10 + "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc", false));
    EXPECT_TRUE(VideoInspector::inspect(hlg).isHighDynamicRange);
    EXPECT_EQ(VideoInspector::inspect(hlg).transferFunction, "ITU_R_2100_HLG");

    // Without its colour box the stream's own signalling still says PQ.
    renameBox(pq, "colr", "free");
    EXPECT_EQ(VideoInspector::inspect(pq).transferFunction, "SMPTE_ST_2084_PQ");
    EXPECT_TRUE(VideoInspector::inspect(pq).isHighDynamicRange);

    const auto sdr = file("sdr.mp4");
    ASSERT_TRUE(makeMovie(sdr, hevc10 + "-color_primaries bt709 -color_trc bt709 -colorspace bt709", false));
    const auto standard = VideoInspector::inspect(sdr);
    EXPECT_FALSE(standard.isHighDynamicRange);
    EXPECT_EQ(standard.transferFunction, "ITU_R_709_2");
    EXPECT_FALSE(standard.isStereoMultiview);

    const auto dolby = file("dolby.mp4");
    std::filesystem::copy_file(sdr, dolby);
    renameBox(dolby, "colr", "dvcC");
    EXPECT_TRUE(VideoInspector::inspect(dolby).isDolbyVision);
    EXPECT_TRUE(VideoInspector::inspect(dolby).isHighDynamicRange);

    const auto stereo = file("stereo.mp4");
    std::filesystem::copy_file(sdr, stereo);
    renameBox(stereo, "colr", "vexu");
    EXPECT_TRUE(VideoInspector::inspect(stereo).isStereoMultiview);
}

TEST_F(VideoInspectorTest, OutOfRangePropertiesAreUnreadable) {
    const auto plain = file("plain.mp4");
    ASSERT_TRUE(makeMovie(plain, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
    const auto edited = [&](const std::string& name, std::string_view box, std::size_t offset, const testing_support::Bytes& bytes) {
        const auto path = file(name);
        std::filesystem::copy_file(plain, path);
        patch(path, box, offset, bytes);
        return path;
    };
    // tkhd version 0: the width sits 76 bytes into the payload, 16.16.
    EXPECT_EQ(VideoInspector::inspect(edited("wide.mp4", "tkhd", 76, be32(65535u << 16))).naturalSize.width, 65535);
    EXPECT_EQ(failureOf(edited("wider.mp4", "tkhd", 76, be32((65535u << 16) + 1))),
              VideoInspector::Failure::Case::unreadable);
    EXPECT_EQ(failureOf(edited("no-rate.mp4", "stsz", 8, be32(0))), VideoInspector::Failure::Case::unreadable);
    EXPECT_EQ(failureOf(edited("no-duration.mp4", "mvhd", 16, be32(0))), VideoInspector::Failure::Case::unreadable);

    const auto text = file("text.mp4");
    writeFile(text, std::string_view("just some words, not a movie\n"));
    EXPECT_EQ(failureOf(text), VideoInspector::Failure::Case::unreadable);

    const auto audio = file("audio.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) + " -vn -c copy " + shellQuoted(audio)));
    EXPECT_EQ(failureOf(audio), VideoInspector::Failure::Case::noVideoTrack);

    EXPECT_THROW((void)VideoInspector::inspect(file("missing.mp4")), std::system_error);
}

TEST_F(VideoInspectorTest, AssociationToAMissingTrackIsUnreadable) {
    const auto plain = file("plain.mp4");
    ASSERT_TRUE(makeMovie(plain, "-c:v libx264 -pix_fmt yuv420p", false));
    const auto chapters = file("chapters.txt");
    writeFile(chapters, std::string_view(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=All\n"));
    const auto path = file("chaptered.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain) + " -i " + shellQuoted(chapters) +
                           " -map 0 -map_chapters 1 -c copy " + shellQuoted(path)));
    ASSERT_NO_THROW((void)VideoInspector::inspect(path));
    patch(path, "chap", 0, be32(99));
    EXPECT_EQ(failureOf(path), VideoInspector::Failure::Case::unreadable);
}

// What a native road throws, or its descriptor's codec.
template <class F>
std::string outcome(F describe) {
    try {
        return std::to_string(describe().codec);
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST_F(VideoInspectorTest, WebMAndVP9InMP4TakeTheNativeRoads) {
    const auto webm = file("clip.webm");
    ASSERT_TRUE(makeMovie(webm, "-c:v libvpx-vp9 -deadline realtime -c:a libopus"));
    EXPECT_EQ(outcome([&] { return VideoInspector::inspect(webm); }),
              outcome([&] { return WebMDocument::signature(webm); }));
    const auto vp9 = file("vp9.mp4");
    ASSERT_TRUE(makeMovie(vp9, "-c:v libvpx-vp9 -deadline realtime", false));
    EXPECT_EQ(outcome([&] { return VideoInspector::inspect(vp9); }),
              outcome([&] { return MP4PacketDocument::signature(vp9); }));

    // ffmpeg will not put VP9 in a QuickTime movie: the same file branded as one.
    const auto mov = file("vp9.mov");
    std::filesystem::copy_file(vp9, mov);
    patch(mov, "ftyp", 0, testing_support::bytesOf("qt  "));
    const auto described = VideoInspector::inspect(mov);
    EXPECT_EQ(described.codec, fourCharCode("vp09"));
    EXPECT_FALSE(described.nativeMP4);
}

}  // namespace
}  // namespace zorvane
