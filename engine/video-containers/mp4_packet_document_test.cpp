#include "engine/video-containers/mp4_packet_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::shellQuoted;

Bytes box(const std::string& type, const Bytes& payload = {}) {
    return ISOBaseMedia::Atom{type, payload}.encoded();
}

// Replaces the first run of from (four characters) at or after start.
void retype(Bytes& bytes, const std::string& from, const std::string& to, std::size_t start = 0) {
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), from.begin(),
                                from.end());
    ASSERT_NE(at, bytes.end()) << from;
    std::copy(to.begin(), to.end(), at);
}

class HasVP9OrAV1Video : public ::testing::Test {
protected:
    // A one-second 64×64 clip at 10 fps made by ffmpeg with the given codec options.
    fs::path clip(const std::string& name, const std::string& options) {
        const fs::path path = dir / name;
        EXPECT_TRUE(testing_support::makeClip(path, options));
        return path;
    }

    testing_support::TempDir dir;
};

TEST_F(HasVP9OrAV1Video, AnswersByTheSampleEntriesOfAnMP4) {
    const auto vp9 = clip("vp9.mp4", "-c:v libvpx-vp9 -deadline realtime -f mp4");
    const auto av1 = clip("av1.mp4", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -f mp4");
    const auto h264 = clip("h264.mp4", "-c:v libx264 -pix_fmt yuv420p");
    EXPECT_TRUE(MP4PacketDocument::hasVP9OrAV1Video(vp9));
    EXPECT_TRUE(MP4PacketDocument::hasVP9OrAV1Video(av1));
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(h264));

    // The same VP9 file as a QuickTime movie never takes the native path.
    Bytes movie = testing_support::readFile(vp9);
    std::copy_n("qt  ", 4, movie.begin() + 8);
    testing_support::writeFile(dir / "vp9.mov", movie);
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(dir / "vp9.mov"));

    EXPECT_ANY_THROW(MP4PacketDocument::hasVP9OrAV1Video(dir / "missing.mp4"));
}

TEST_F(HasVP9OrAV1Video, LooksAtEveryTrackWhateverItsKind) {
    const auto withSound =
        clip("sound.mp4", "-f lavfi -i sine=frequency=440:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(withSound));
    Bytes bytes = testing_support::readFile(withSound);
    const auto movie = ISOBaseMedia::readMovie(withSound);
    retype(bytes, "mp4a", "av01", static_cast<std::size_t>(movie.offset));
    testing_support::writeFile(dir / "edited.mp4", bytes);
    EXPECT_TRUE(MP4PacketDocument::hasVP9OrAV1Video(dir / "edited.mp4"));
}

TEST_F(HasVP9OrAV1Video, ABrokenSampleDescriptionIsMalformedNotNo) {
    const auto movieWith = [&](const Bytes& stsdPayload) {
        const Bytes stbl = box("stbl", box("stsd", stsdPayload));
        const Bytes trak = box("trak", box("mdia", box("minf", stbl)));
        const fs::path path = dir / "built.mp4";
        Bytes bytes = testing_support::ftypBox("isom", "isomiso2");
        const Bytes moov = box("moov", trak);
        bytes.insert(bytes.end(), moov.begin(), moov.end());
        testing_support::writeFile(path, bytes);
        return path;
    };
    try {
        MP4PacketDocument::hasVP9OrAV1Video(movieWith(Bytes(7, 0)));
        ADD_FAILURE() << "a 7-byte sample description was read";
    } catch (const WebMFailure& failure) {
        EXPECT_EQ(failure.kind(), WebMFailure::Case::malformed);
    }
    Bytes one{0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes entry = box("av01", Bytes(78, 0));
    one.insert(one.end(), entry.begin(), entry.end());
    EXPECT_TRUE(MP4PacketDocument::hasVP9OrAV1Video(movieWith(one)));
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(movieWith(Bytes(8, 0))));
}

TEST_F(HasVP9OrAV1Video, FilesThatAreNoMP4AreNo) {
    testing_support::writeFile(dir / "text.mp4", "not a video at all");
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(dir / "text.mp4"));
    const auto webm = clip("vp9.webm", "-c:v libvpx-vp9 -deadline realtime");
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(webm));
}

}  // namespace
}  // namespace zorvane
