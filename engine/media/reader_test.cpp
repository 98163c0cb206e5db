/*
 * Tests the Reader and the first-frame decoding against small movies that makeMovie encodes from
 * the given encoder options. Passthrough samples are checked against ffprobe's listing of the same
 * packets, decoded video for its order and plane layout in three pixel formats, decoded audio for
 * its rate, channels and length, and two cases for how failures are reported.
 */
#include "engine/media/reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "engine/media/media_test_tools.h"
#include "platform/crypto/digest.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::PixelFormat;
using test_tools::commandOutput;
using test_tools::makeMovie;

// Lowercase hex, two digits per byte, the form ffprobe prints after "SHA256:".
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char pair[3];
    for (const auto byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class ReaderTest : public ::testing::Test {
protected:
    // A temporary folder per test that holds the generated movies.
    testing_support::TempDir folder;
    std::filesystem::path file(const std::string& name) { return folder.path() / name; }
};

TEST_F(ReaderTest, PassthroughSamplesAreTheProbedPackets) {
    const auto path = file("bframes.mp4");
    // Three B-frames make presentation and decode order differ, so composition offsets are
    // exercised.
    ASSERT_TRUE(makeMovie(path, "-c:v libx264 -bf 3 -pix_fmt yuv420p", false));
    std::ostringstream expected;
    // One CSV row per packet: pts, dts, size and the SHA-256 of its data; the loop below writes
    // rows of the same form so the whole text compares at once.
    expected << commandOutput(
        "ffprobe -v error -select_streams v:0 -show_packets -show_data_hash SHA256 "
        "-show_entries packet=pts,dts,size,data_hash -of csv=p=0 " +
        testing_support::shellQuoted(path));
    const auto asset = Asset::open(path);
    Reader reader(asset);
    auto& output = reader.addPassthroughOutput(*asset.tracks("vide").at(0));
    ASSERT_TRUE(reader.startReading());
    std::ostringstream read;
    std::size_t count = 0;
    while (const auto sample = output.copyNextSample()) {
        read << sample->presentationTime.value << "," << sample->decodeTime.value << ","
             << sample->data.size() << ",SHA256:" << hex(platform::crypto::Sha256::of(sample->data)) << "\n";
        EXPECT_EQ(sample->description->entryType, "avc1");
        ++count;
    }
    // The generated movie yields 25 video samples.
    EXPECT_EQ(count, 25u);
    EXPECT_EQ(read.str(), expected.str());
    EXPECT_EQ(reader.status(), Reader::Status::completed);
}

TEST_F(ReaderTest, DecodedFramesComeInPresentationOrder) {
    const auto path = file("bframes.mp4");
    ASSERT_TRUE(makeMovie(path, "-c:v libx264 -bf 3 -pix_fmt yuv420p -c:a aac", true));
    const auto asset = Asset::open(path);
    // Each row's plane count and smallest first-plane size for a 64×48 picture: 4 bytes per pixel
    // in one plane for bgra32, one byte per luma sample for 8-bit planar, two for 10-bit biplanar.
    const struct {
        PixelFormat format;
        std::size_t planes;
        std::size_t lumaBytes;
    } formats[] = {
        {PixelFormat::bgra32, 1, 64 * 48 * 4},
        {PixelFormat::yuv420Planar8, 3, 64 * 48},
        {PixelFormat::yuv420BiPlanar10VideoRange, 2, 64 * 48 * 2},
    };
    for (const auto& row : formats) {
        // A new Reader per format, since a reader starts reading only once.
        Reader reader(asset);
        auto& video = reader.addVideoOutput(*asset.tracks("vide").at(0), row.format);
        auto& audio = reader.addAudioOutput(*asset.tracks("soun").at(0));
        ASSERT_TRUE(reader.startReading());
        std::vector<std::int64_t> times;
        while (const auto sample = video.copyNextSample()) {
            const auto& picture = sample->frame->picture.value();
            EXPECT_EQ(picture.width, 64);
            EXPECT_EQ(picture.planes.size(), row.planes);
            EXPECT_GE(picture.planes[0].size(), row.lumaBytes);
            times.push_back(sample->presentationTime.value);
        }
        EXPECT_EQ(times.size(), 25u);
        // Sorted with no equal neighbours means presentation times strictly increase.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
        std::size_t frames = 0;
        while (const auto sample = audio.copyNextSample()) {
            const auto& sound = sample->frame->audio.value();
            EXPECT_EQ(sound.sampleRate, 44100);
            EXPECT_EQ(sound.channels, 1);
            // samples counts interleaved values, which equals frames for one channel.
            frames += sound.samples.size();
        }
        // About one second at 44100, within one AAC-sized tolerance of 2048.
        EXPECT_NEAR(static_cast<double>(frames), 44100, 2048);
        EXPECT_EQ(reader.status(), Reader::Status::completed) << reader.error().value_or("");
    }
}

TEST_F(ReaderTest, PCMDecodesToFloat) {
    const auto path = file("pcm.mov");
    ASSERT_TRUE(makeMovie(path, "-vn -c:a pcm_s16be"));
    const auto asset = Asset::open(path);
    Reader reader(asset);
    auto& audio = reader.addAudioOutput(*asset.tracks("soun").at(0));
    ASSERT_TRUE(reader.startReading());
    std::size_t frames = 0;
    float peak = 0;
    while (const auto sample = audio.copyNextSample()) {
        for (const auto value : sample->frame->audio->samples) peak = std::max(peak, std::abs(value));
        frames += sample->frame->audio->samples.size();
    }
    // Here the count is expected to be exact rather than near.
    EXPECT_EQ(frames, 44100u);
    // A peak above 0.05 and at most 1.0 shows the 16-bit values were scaled into float's ±1 range
    // and are not silence.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
}

TEST_F(ReaderTest, FirstFrameOfEachVideoCodec) {
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p"},
        {"hevc.mp4", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p"},
        {"vp9.mp4", "-c:v libvpx-vp9 -deadline realtime"},
        {"av1.mp4", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0"},
    };
    for (const auto& row : cases) {
        const auto path = file(row.name);
        ASSERT_TRUE(makeMovie(path, row.options, false)) << row.name;
        // Each codec is decoded to bgra32 and checked for the encoded 64×48 size.
        const auto picture = decodeFirstFrame(Asset::open(path), PixelFormat::bgra32);
        EXPECT_EQ(picture.width, 64) << row.name;
        EXPECT_EQ(picture.height, 48) << row.name;
        ASSERT_EQ(picture.planes.size(), 1u);
        // testsrc2 is colourful: the frame is not one flat value.
        const auto& pixels = picture.planes[0];
        // The first byte's count equals the plane size only when every byte is the same.
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), pixels[0]),
                  static_cast<std::ptrdiff_t>(pixels.size()));
    }
    const auto audioOnly = file("audio.m4a");
    ASSERT_TRUE(makeMovie(audioOnly, "-vn -c:a aac"));
    // An audio-only file has no "vide" track, so decodeFirstFrame throws.
    EXPECT_THROW((void)decodeFirstFrame(Asset::open(audioOnly), PixelFormat::bgra32),
                 platform::media::MediaError);
}

TEST_F(ReaderTest, AnEditListOfTwoMediaEditsIsRefused) {
    const auto path = file("plain.mp4");
    ASSERT_TRUE(makeMovie(path, "-c:v libx264 -pix_fmt yuv420p", false));
    const auto asset = Asset::open(path);
    auto track = *asset.tracks("vide").at(0);
    // The copied track gets two edits; startReading is expected to refuse them.
    track.edits = {{500, 0, 0x10000}, {500, 512, 0x10000}};
    Reader reader(asset);
    auto& output = reader.addPassthroughOutput(track);
    EXPECT_FALSE(reader.startReading());
    EXPECT_EQ(reader.status(), Reader::Status::failed);
    EXPECT_EQ(reader.error(), "unsupported edit list");
    // After the failure copyNextSample returns none without reading.
    EXPECT_FALSE(output.copyNextSample());
}

TEST_F(ReaderTest, ASampleBeyondTheFileFailsTheReader) {
    const auto path = file("faststart.mp4");
    ASSERT_TRUE(makeMovie(path, "-c:v libx264 -pix_fmt yuv420p -movflags +faststart", false));
    // A chunk offset in stco is rewritten to lie far past the end of the small file.
    test_tools::patch(path, "stco", 8, test_tools::be32(0x7FFFFFF0));
    const auto asset = Asset::open(path);
    Reader reader(asset);
    auto& output = reader.addPassthroughOutput(*asset.tracks("vide").at(0));
    // Starting succeeds; sample locations are checked only as samples are read.
    ASSERT_TRUE(reader.startReading());
    while (output.copyNextSample()) {
    }
    EXPECT_EQ(reader.status(), Reader::Status::failed);
    EXPECT_EQ(reader.error(), "a sample lies outside the file");
}

}  // namespace
}  // namespace zorvane::media
