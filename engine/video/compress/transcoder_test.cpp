/*
 * Runs real files made with ffmpeg through the compressor's platform transcode and checks the
 * results with the inspector, ffprobe and the asset reader. The tests cover container kinds, track
 * structure, static and dynamic HDR metadata, frame decimation, and the structures that must fail.
 * They also cover the chapter repair and a stop during the copy loop. Helper functions turn files
 * into file types, track type lists, frame times and failure reasons.
 */
#include "engine/video/compress/transcoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <sstream>

#include "engine/files/generation_marker.h"
#include "engine/formats/video/video_format.h"
#include "engine/media/media_test_tools.h"
#include "engine/video/compress/video_compressor.h"
#include "engine/video/video_validation.h"
#include "platform/runtime/task.h"

namespace zorvane {
namespace {

using media::test_tools::commandOutput;
using media::test_tools::makeMovie;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::writeFile;

// Formats mov and m4v map to their own file types; anything else, including an undetected file
// (read as webm), is written as mp4.
media::FileType fileTypeOf(const std::filesystem::path& path) {
    switch (VideoFormat::detect(testing_support::readFile(path)).value_or(VideoFormat::webm)) {
        case VideoFormat::mov:
            return media::FileType::mov;
        case VideoFormat::m4v:
            return media::FileType::m4v;
        default:
            return media::FileType::mp4;
    }
}

// The transcode the compressor runs, at the source's rate unless a target is given.
void transcode(const std::filesystem::path& source, const std::filesystem::path& target, double targetRate = 0) {
    // Every transcode here uses 300,000 bits per second. A target rate of 0 or below keeps the
    // source rate, so no decimation happens.
    const auto descriptor = VideoInspector::inspect(source);
    VideoCompressor::transcodeOnPlatform(target, descriptor, source, fileTypeOf(source), 300'000, descriptor.frameRate,
                                         targetRate > 0 ? targetRate : descriptor.frameRate);
}

// The track types in the asset's order, so comparing them checks both the kinds and the order of
// the tracks.
std::vector<std::string> mediaTypes(const std::filesystem::path& path) {
    std::vector<std::string> types;
    const auto asset = media::Asset::open(path);
    for (const auto& track : asset.tracks()) types.push_back(track.mediaType);
    return types;
}

// Collects one presentation time per frame of the first video stream, in ffprobe's output order.
// Text after a comma and empty lines are dropped.
std::vector<std::string> framesTimes(const std::filesystem::path& path) {
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                                           shellQuoted(path)));
    std::vector<std::string> times;
    for (std::string line; std::getline(lines, line);) {
        // Frames with side data print a trailing separator and a line of their own.
        if (const auto comma = line.find(','); comma != std::string::npos) line.resize(comma);
        if (!line.empty()) times.push_back(line);
    }
    return times;
}

// Returns the reason of a VideoCompressorFailure, or "no failure" if the body returns; any other
// exception passes through.
std::string transcodeFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const VideoCompressorFailure& failure) {
        return failure.reason();
    }
    return "no failure";
}

// Sets the flags of the nth tkhd (counted from 0) to enabled and in movie.
void enableTrack(const std::filesystem::path& path, int nth) {
    // In the box, the type is followed by a version byte and three flag bytes, so at[7] is the
    // last flag byte. Value 3 sets the track-enabled and in-movie bits.
    auto bytes = testing_support::readFile(path);
    const std::string type = "tkhd";
    auto at = bytes.begin();
    for (int i = 0; i <= nth; ++i) {
        // After the first match the search starts four bytes further on, so the same "tkhd" is not
        // found again.
        at = std::search(i == 0 ? at : at + 4, bytes.end(), type.begin(), type.end());
        ASSERT_NE(at, bytes.end());
    }
    at[7] = 3;
    writeFile(path, bytes);
}

class TranscoderTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    std::filesystem::path file(const std::string& name) { return folder.path() / name; }

    // Made once for each test's folder and reused by every later call to plain or derived.
    std::filesystem::path plain() {
        const auto path = file("plain.mp4");
        if (!std::filesystem::exists(path)) {
            EXPECT_TRUE(makeMovie(path, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
        }
        return path;
    }
    // Remuxes the plain movie with extra ffmpeg options into a new file.
    std::filesystem::path derived(const std::string& name, const std::string& options) {
        const auto path = file(name);
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(plain()) + " " + options + " " +
                               shellQuoted(path)));
        return path;
    }
};

// Each source is transcoded, and must keep its detected container kind and its track types in
// order, and the inspector must find no change between source and target. The chapter file holds
// two chapters, 0 to 400 ms and 400 to 1000 ms.
TEST_F(TranscoderTest, EveryKindAndTrackStructureSurvives) {
    writeFile(file("subtitles.srt"), std::string_view("1\n00:00:00,000 --> 00:00:00,500\nHello\n"));
    writeFile(file("chapters.txt"),
              std::string_view(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Intro\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Main\n"));
    std::vector<std::filesystem::path> sources{plain()};
    const auto hevc = file("hevc.mov");
    ASSERT_TRUE(makeMovie(hevc, "-c:v libx265 -tag:v hvc1 -pix_fmt yuv420p -x265-params log-level=none -c:a aac"));
    sources.push_back(hevc);
    // The ipod muxer gives an m4v file.
    sources.push_back(derived("ipod.m4v", "-c copy -f ipod"));
    sources.push_back(derived("subtitled.mp4", "-i " + shellQuoted(file("subtitles.srt")) +
                                                   " -map 0 -map 1 -c copy -c:s mov_text -metadata:s:s:0 language=deu"));
    sources.push_back(derived("timecode.mov", "-c copy -timecode 01:00:00:00"));
    sources.push_back(derived("chapters.mp4", "-i " + shellQuoted(file("chapters.txt")) + " -map 0 -map_chapters 1 -c copy"));
    // Two copies of the audio, only the first marked default, make an alternate group with one
    // enabled track.
    sources.push_back(derived("grouped.mp4",
                              "-map 0:v -map 0:a -map 0:a -c copy -disposition:a:0 default -disposition:a:1 0"));
    // The rotation gives the video a transform that setTransform must carry across.
    sources.push_back(derived("tagged.mp4", "-c copy -metadata title=Harbour -metadata:s:a:0 language=fra "
                                            "-metadata:s:a:0 handler_name=Voice -metadata:s:v:0 rotate=90"));
    for (const auto& source : sources) {
        SCOPED_TRACE(source.filename().string());
        const auto target = file("out-" + source.filename().string());
        ASSERT_NO_THROW(transcode(source, target));
        EXPECT_EQ(VideoFormat::detect(testing_support::readFile(target)),
                  VideoFormat::detect(testing_support::readFile(source)));
        EXPECT_EQ(mediaTypes(target), mediaTypes(source));
        EXPECT_EQ(VideoInspector::inspect(source).changeExplanation(VideoInspector::inspect(target)), std::nullopt);
    }
}

// A 10-bit PQ HEVC source must come out as hvc1 with the PQ transfer, the Main 10 profile, 10-bit
// pixels and a stored colr box. The same stream with a dynamic metadata message injected must
// fail.
TEST_F(TranscoderTest, HighDynamicRangeStaysMain10PQAndDynamicMetadataFails) {
    const auto stream = file("pq.hevc");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -c:v libx265 "
                           "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
                           "-x265-params log-level=none -f hevc " + shellQuoted(stream)));
    const auto pq = file("pq.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(stream) + " -c copy -tag:v hvc1 " + shellQuoted(pq)));
    const auto target = file("pq-out.mp4");
    transcode(pq, target);
    const auto described = VideoInspector::inspect(target);
    EXPECT_EQ(described.codec, fourCharCode("hvc1"));
    EXPECT_EQ(described.transferFunction, "SMPTE_ST_2084_PQ");
    EXPECT_EQ(VideoInspector::inspect(pq).changeExplanation(described), std::nullopt);
    EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=profile,pix_fmt -of csv=p=0 " + shellQuoted(target)),
              "Main 10,yuv420p10le\n");
    const auto asset = media::Asset::open(target);
    EXPECT_NE(asset.tracks("vide").at(0)->storedFormatDescriptions().at(0).atom("colr"), nullptr);

    // An SMPTE ST 2094-40 message in front of the first picture: the decoded frames carry it.
    const testing_support::Bytes message{0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x04, 0x16, 0xB5, 0x00, 0x3C, 0x00,
                                         0x01, 0x04, 0x01, 0x40, 0x00, 0x0C, 0x80, 0x00, 0xC8, 0x00, 0x64, 0x00,
                                         0x32, 0x00, 0x0C, 0x80, 0x00, 0x00, 0x80};
    // Scans start codes for the first NAL unit whose type, bits 1 to 6 of the header byte, is
    // below 32: a coded picture in HEVC. The message must precede it.
    auto bytes = testing_support::readFile(stream);
    std::size_t at = 0;
    for (;;) {
        const testing_support::Bytes start{0, 0, 1};
        at = static_cast<std::size_t>(std::search(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                                                  start.begin(), start.end()) - bytes.begin());
        // If no picture is found before the end, the test stops here.
        ASSERT_LT(at + 3, bytes.size());
        if (((bytes[at + 3] >> 1) & 0x3F) < 32) break;
        at += 3;
    }
    // Steps back over the leading zero of a four-byte start code so the insertion does not split
    // it.
    if (at > 0 && bytes[at - 1] == 0) --at;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), message.begin(), message.end());
    const auto dynamicStream = file("dynamic.hevc");
    writeFile(dynamicStream, bytes);
    const auto dynamic = file("dynamic.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(dynamicStream) + " -c copy -tag:v hvc1 " +
                           shellQuoted(dynamic)));
    EXPECT_EQ(transcodeFailure([&] { transcode(dynamic, file("dynamic-out.mp4")); }),
              "cannot preserve dynamic HDR metadata");
}

// The source's mastering display and content light values exist only in the stream's messages, not
// in its stored sample entry. The target must store them as mdcv and clli boxes and carry them in
// its stream too.
TEST_F(TranscoderTest, StaticHDRMetadataOnlyInTheStreamComesFromTheFirstFrame) {
    const auto stream = file("mastered.hevc");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -c:v libx265 "
                           "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
                           "-x265-params " +
                           shellQuoted("log-level=none:hdr10=1:repeat-headers=1:master-display=G(13250,34500)B(7500,"
                                       "3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400") +
                           " -f hevc " +
                           shellQuoted(stream)));
    const auto source = file("mastered.mp4");
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -i " + shellQuoted(stream) + " -c copy -tag:v hvc1 " +
                           shellQuoted(source)));
    const auto stored = [](const std::filesystem::path& path, const char* type) {
        const auto asset = media::Asset::open(path);
        const auto* box = asset.tracks("vide").at(0)->storedFormatDescriptions().at(0).atom(type);
        return box ? std::optional<std::vector<std::uint8_t>>(*box) : std::nullopt;
    };
    // The stream's messages are the only place the source holds them.
    ASSERT_EQ(stored(source, "mdcv"), std::nullopt);
    ASSERT_EQ(stored(source, "clli"), std::nullopt);
    const auto target = file("mastered-out.mp4");
    transcode(source, target);
    testing_support::Bytes mastering;
    // The expected mdcv: the eight chromaticity values from master-display as big-endian 16-bit
    // numbers in G, B, R, WP order, then the two luminance values as big-endian 32-bit numbers.
    for (const std::uint32_t value : {13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450}) {
        mastering.push_back(static_cast<std::uint8_t>(value >> 8));
        mastering.push_back(static_cast<std::uint8_t>(value));
    }
    for (const std::uint32_t value : {10000000u, 1u}) {
        const auto bytes = media::test_tools::be32(value);
        mastering.insert(mastering.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(stored(target, "mdcv"), mastering);
    // max-cll=1000,400 as two big-endian 16-bit values.
    EXPECT_EQ(stored(target, "clli"), (testing_support::Bytes{0x03, 0xE8, 0x01, 0x90}));
    // And the written stream carries them too.
    const auto sideData = commandOutput("ffprobe -v error -select_streams v:0 -show_frames " +
                                        shellQuoted(target));
    EXPECT_NE(sideData.find("max_content=1000"), std::string::npos) << sideData;
    // ffprobe prints the red x chromaticity from master-display as a fraction of 50000.
    EXPECT_NE(sideData.find("red_x=34000/50000"), std::string::npos) << sideData;
}

// With a target of half the source rate, every second source frame must survive with its exact
// source time. With no target and three B-frames, every frame must survive, so reordering must not
// change any times.
TEST_F(TranscoderTest, DecimationKeepsEverySecondFrameWithItsOwnTime) {
    struct Case {
        const char* rate;
        double target;
        const char* bframes;
    };
    for (const auto& c : {Case{"60", 30, "0"}, Case{"60000/1001", 30000.0 / 1001, "0"}, Case{"25", 0, "3"}}) {
        SCOPED_TRACE(c.rate);
        const auto source = file(std::string("rate-") + c.bframes + ".mp4");
        // The first two cases share the name rate-0.mp4, and ffmpeg run with -nostdin does not
        // overwrite an existing output, so the old file is removed first.
        std::filesystem::remove(source);
        ASSERT_TRUE(runCommand(std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=") + c.rate +
                               ":duration=1 -c:v libx264 -bf " + c.bframes + " -pix_fmt yuv420p " + shellQuoted(source)));
        // to_string keeps the targets apart; target 0 gives "0.000000".
        const auto target = file(std::string("decimated-") + std::to_string(c.target) + ".mp4");
        transcode(source, target, c.target);
        const auto all = framesTimes(source);
        std::vector<std::string> expected;
        // The step is 2 when a target is given and 1 otherwise.
        for (std::size_t i = 0; i < all.size(); i += c.target > 0 ? 2 : 1) expected.push_back(all[i]);
        EXPECT_EQ(framesTimes(target), expected);
    }
}

TEST_F(TranscoderTest, FrameDecimatorFollowsTheTargetGrid) {
    struct Case {
        double source, target;
        std::size_t step;
    };
    for (const auto& c : {Case{60, 30, 2}, Case{120, 30, 4}, Case{59.94, 29.97, 2}}) {
        Transcoder::FrameDecimator decimator(c.source, c.target);
        EXPECT_FALSE(decimator.keep(std::nan("")));
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(decimator.keep(0.5 + i / c.source), i % c.step == 0) << i;
    }
}

// Three structures that cannot be mirrored must fail with their own reasons: a second video track
// that is neither re-encoded nor passed through, two enabled tracks in one alternate group, and a
// refused chapter reference that is not between two text tracks.
TEST_F(TranscoderTest, StructureThatCannotBeMirroredFails) {
    const auto twoVideos = derived("two-videos.mp4", "-map 0:v -map 0:v -map 0:a -c copy");
    const auto asset = media::Asset::open(twoVideos);
    Transcoder transcoder;
    transcoder.asset = &asset;
    // Only the first video track gets an input, so the second has none when the inputs are added
    // in order.
    transcoder.videoTrack = asset.tracks("vide").front();
    transcoder.passthroughTracks = asset.tracks("soun");
    transcoder.destination = file("two-videos-out.mp4");
    transcoder.descriptor = VideoInspector::inspect(twoVideos);
    transcoder.bitrate = 100'000;
    transcoder.sourceFrameRate = transcoder.targetFrameRate = 25;
    EXPECT_EQ(transcodeFailure([&] { transcoder.run(); }), "cannot preserve the track order");

    const auto grouped = derived("both-enabled.mp4",
                                 "-map 0:v -map 0:a -map 0:a -c copy -disposition:a:0 default -disposition:a:1 0");
    // The third tkhd belongs to the second audio track, so afterwards both grouped audio tracks
    // are enabled.
    enableTrack(grouped, 2);
    EXPECT_EQ(transcodeFailure([&] { transcode(grouped, file("both-enabled-out.mp4")); }),
              "the alternate group has multiple default tracks");

    writeFile(file("chapters.txt"), std::string_view(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                                                     "title=Only\n"));
    const auto chaptered = derived("chap.mp4", "-i " + shellQuoted(file("chapters.txt")) + " -map 0 -map_chapters 1 -c copy");
    const auto chapterAsset = media::Asset::open(chaptered);
    media::Reader reader(chapterAsset);
    media::Writer writer(file("chap-out.mp4"), media::FileType::mp4);
    Transcoder::CarryOver carry{chapterAsset, reader, writer, {}, {}, false};
    // Every track gets an input, so only the refusal below can make rebuildAssociations fail.
    for (const auto& track : chapterAsset.tracks()) carry.inputs[track.trackID] = std::make_shared<media::WriterInput>(track.mediaType, track.formatDescriptions().at(0));
    // Refuses every association.
    const auto refuse = [](const auto&, const auto&, const std::string&) { return false; };
    // A refused chapter reference from the video is no chapter-track pair: it fails.
    EXPECT_EQ(transcodeFailure([&] { carry.rebuildAssociations(refuse); }), "cannot preserve a track association chap");
    // The refused pair was not two text tracks, so no repair was requested.
    EXPECT_FALSE(carry.chapterRepair);
}

// A mov with a subtitle track and a chapter track. Chapter references between text tracks are
// refused during the write, so they must be restored by the repair afterwards, and the inspector
// must find no change.
TEST_F(TranscoderTest, ARefusedChapterReferenceBetweenTextTracksIsRepairedAfterTheWrite) {
    writeFile(file("subtitles.srt"), std::string_view("1\n00:00:00,000 --> 00:00:00,500\nHello\n"));
    writeFile(file("chapters.txt"), std::string_view(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                                                     "title=Only\n"));
    const auto source = derived("subtitled.mov", "-i " + shellQuoted(file("subtitles.srt")) + " -i " +
                                                     shellQuoted(file("chapters.txt")) +
                                                     " -map 0 -map 1 -map_chapters 2 -c copy -c:s mov_text");
    const auto asset = media::Asset::open(source);
    const auto chapterReferences = [](const media::Asset& movie) {
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> references;
        for (const auto& track : movie.tracks()) {
            for (const auto& [type, ids] : track.associations) {
                if (type == "chap") references.emplace_back(track.mediaType, ids);
            }
        }
        return references;
    };
    const auto expected = chapterReferences(asset);
    // Narrower than the transcoder's own test, which also counts "subt".
    const auto textual = [](const std::string& type) { return type == "text" || type == "sbtl"; };
    // The fixture holds what the stand-in must refuse: a text track's chapter reference to text.
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const auto& reference) {
        return textual(reference.first) && reference.second.size() == 1 &&
               textual(asset.track(reference.second.front())->mediaType);
    }));

    const auto descriptor = VideoInspector::inspect(source);
    Transcoder transcoder;
    transcoder.asset = &asset;
    transcoder.videoTrack = asset.tracks("vide").front();
    // Every non-video track is passed through in the asset's order, as the passthrough list
    // requires.
    for (const auto& track : asset.tracks()) {
        if (track.mediaType != "vide") transcoder.passthroughTracks.push_back(&track);
    }
    transcoder.destination = file("repaired.mov");
    transcoder.fileType = media::FileType::mov;
    transcoder.descriptor = descriptor;
    transcoder.bitrate = 200'000;
    transcoder.sourceFrameRate = transcoder.targetFrameRate = descriptor.frameRate;
    int refused = 0;
    // Refuses and counts only chapter references between text tracks; any other association goes
    // to the writer's own test.
    transcoder.acceptsAssociation = [&](const media::WriterInput& from, const media::WriterInput& to,
                                        const std::string& type) {
        if (type == "chap" && textual(from.mediaType()) && textual(to.mediaType())) {
            ++refused;
            return false;
        }
        return from.canAddTrackAssociation(to, type);
    };
    transcoder.run();
    EXPECT_GE(refused, 1);
    const auto written = media::Asset::open(file("repaired.mov"));
    // After the repair, the written file's chapter references must equal the source's, track type
    // for track type.
    EXPECT_EQ(chapterReferences(written), expected);
    EXPECT_EQ(descriptor.changeExplanation(VideoInspector::inspect(file("repaired.mov"))), std::nullopt);
}

// Stops the task at the first encoding progress report. The compress must end as Cancelled, and no
// generation marker may verify on the target.
TEST_F(TranscoderTest, StopDuringTheLoopEndsCancelledWithoutMarker) {
    const auto source = file("long.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -pix_fmt yuv420p -c:a aac", true, "320x240"));
    const auto target = file("cancelled.mp4");
    VideoCompressor compressor(VideoDiskSpace::makeShared());
    std::atomic<bool> reported{false};
    // The reporter waits on this before calling task.cancel, so it never uses task before the
    // assignment below has finished.
    std::promise<void> made;
    auto madeFuture = made.get_future().share();
    platform::Task task;
    task = platform::Task::unstructured([&] {
        FileCompressionProgress::reporter().withValue(
            std::make_shared<const FileCompressionProgress::Reporter>([&](const FileCompressionProgress& progress) {
                // exchange lets only the first encoding report trigger the stop.
                if (progress.stage == FileCompressionProgress::Stage::encoding && !reported.exchange(true)) {
                    madeFuture.wait();
                    task.cancel();
                }
            }),
            [&] { (void)compressor.compress(source, target, CompressionLevel::hard, CompressionEffort::standard); });
    });
    // Reached only after task has been assigned, so the reporter may now cancel it.
    made.set_value();
    EXPECT_THROW(task.wait(), platform::Cancelled);
    EXPECT_TRUE(reported);
    EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::video, target).has_value());
}

}  // namespace
}  // namespace zorvane
