// Sound as real files carry it: each file made by ffmpeg (its bytes patched where ffmpeg cannot make
// the case), then compressed, extracted or exported as a user would, with the outcome they expect.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/audio/audio_compressor.h"
#include "engine/audio/audio_export_testing.h"
#include "engine/vocabulary/media_format.h"

namespace zorvane {
namespace {

using namespace audio_export_testing;
using media::test_tools::be32;

// How often the bytes occur in the file.
std::size_t occurrences(const Path& path, std::string_view name) {
    const auto bytes = readFile(path);
    const Bytes text(name.begin(), name.end());
    std::size_t count = 0;
    for (auto at = bytes.begin();
         (at = std::search(at, bytes.end(), text.begin(), text.end())) != bytes.end(); ++at) {
        ++count;
    }
    return count;
}

std::size_t covers(const Path& path) {
    const auto items = media::Asset::open(path).metadata();
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const auto& item) { return item.key == "covr"; }));
}

// Overwrites bytes at an offset into the payload of the first box of the type after the first box
// of another.
void patchAfter(const Path& path, std::string_view afterName, std::string_view type, std::size_t offset,
                const Bytes& replacement) {
    auto bytes = readFile(path);
    const Bytes after(afterName.begin(), afterName.end());
    const auto start = std::search(bytes.begin(), bytes.end(), after.begin(), after.end());
    const auto at = std::search(start, bytes.end(), type.begin(), type.end());
    ASSERT_NE(at, bytes.end()) << type;
    std::copy(replacement.begin(), replacement.end(), at + 4 + static_cast<std::ptrdiff_t>(offset));
    testing_support::writeFile(path, bytes);
}

// Gives a mono AAC track's configuration the HE-AAC v2 form (object type 29: SBR at 44100 Hz and
// parametric stereo) in place of ffmpeg's five bytes: one byte shorter, so the descriptors and the
// boxes around it shrink by one. The movie box must come after the media.
void signalParametricStereo(const Path& path) {
    auto bytes = readFile(path);
    const auto find = [&](const Bytes& pattern, std::size_t from) {
        const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                    pattern.begin(), pattern.end());
        return static_cast<std::size_t>(at - bytes.begin());
    };
    const auto esds = find({'e', 's', 'd', 's'}, 0);
    const auto config = find({0x05, 0x80, 0x80, 0x80, 0x05}, esds);
    ASSERT_LT(config, bytes.size());
    bytes[config + 4] = 4;
    const Bytes parametric{0xEB, 0x8A, 0x08, 0x00};
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(config + 5),
                bytes.begin() + static_cast<std::ptrdiff_t>(config + 10));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(config + 5), parametric.begin(),
                 parametric.end());
    for (const Bytes& tag : {Bytes{0x04, 0x80, 0x80, 0x80}, Bytes{0x03, 0x80, 0x80, 0x80}}) {
        const auto at = find(tag, esds);
        ASSERT_LT(at, config);
        --bytes[at + 4];
    }
    for (const std::string_view type : {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"}) {
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(esds + 4);
        const auto at =
            std::find_end(bytes.begin(), end, type.begin(), type.end(),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
        ASSERT_NE(at, end) << type;
        auto size = static_cast<std::uint32_t>(at[-4]) << 24 | at[-3] << 16 | at[-2] << 8 | at[-1];
        --size;
        for (int i = 0; i < 4; ++i) at[i - 4] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    testing_support::writeFile(path, bytes);
}

class AudioSourcesTest : public AudioExportTest {
protected:
    testing_support::IsolatedHome home;

    void SetUp() override {
        const auto red = file("red.png");
        const auto blue = file("blue.jpg");
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=red:size=32x32 -frames:v 1 " +
                               shellQuoted(red)));
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=blue:size=16x16 -frames:v 1 " +
                               shellQuoted(blue)));
        twoCovers = "-i " + shellQuoted(red) + " -i " + shellQuoted(blue) + " ";
    }

    // Both pictures as attached covers, after the inputs before them.
    std::string twoCovers;
};

// Compression at every level: a smaller AAC file that passes the candidate check, its covers and
// tags once each, as in the source.
TEST_F(AudioSourcesTest, RealM4AFilesCompressAtEveryLevel) {
    struct Case {
        const char* name;
        std::function<std::string()> command;
        std::function<void(const Path&)> patch;
        std::size_t covers;
    };
    const std::vector<Case> cases{
        {"covers.m4a",
         [&] {
             return noise(44100, 1) + twoCovers +
                    "-map 0 -map 1 -map 2 -c:a aac -b:a 256k -c:v copy -disposition:v attached_pic "
                    "-metadata title=Tide";
         },
         nullptr, 2},
        // 88223 frames: 2000.52 ms, which the header rounds up to 2001 and the edit down to 2000.
        {"long.m4a", [] { return noise(44100, 2.1) + "-af atrim=end_sample=88223 -c:a aac -b:a 320k"; },
         nullptr, 0},
        {"no-edits.m4a",
         [] { return noise(44100, 2.1) + "-af atrim=end_sample=88223 -c:a aac -b:a 320k -use_editlist 0"; },
         nullptr, 0},
        {"isom.m4a", [] { return noise(48000, 1) + "-c:a aac -b:a 256k -f mp4 -brand isom"; }, nullptr, 0},
        // The title's locale: United States, English.
        {"locale.m4a", [] { return noise(48000, 1) + "-c:a aac -b:a 256k -metadata title=Quay"; },
         [](const Path& p) {
             patchAfter(p, "\251nam", "data", 4, {'U', 'S', 0x15, 0xC7});
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = made(c.name, c.command());
        if (c.patch) c.patch(source);
        const auto format = MediaFormat::detect(source);
        ASSERT_TRUE(format.has_value());
        EXPECT_EQ(format->kind(), MediaFormat::Kind::audio);
        for (const CompressionLevel level :
             {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}) {
            SCOPED_TRACE(static_cast<int>(level.value));
            const auto candidate = file(std::to_string(level.value) + "-" + c.name);
            const auto output =
                AudioCompressor().compress(source, candidate, level, CompressionEffort::standard);
            EXPECT_TRUE(output.isWrote());
            if (!output.isWrote()) continue;
            EXPECT_NO_THROW(AudioCompressor::validateCandidate(source, candidate));
            EXPECT_LT(fs::file_size(candidate), fs::file_size(source));
            EXPECT_EQ(covers(candidate), c.covers);
            EXPECT_EQ(occurrences(candidate, "covr"), c.covers > 0 ? 1u : 0u);
            EXPECT_EQ(AudioCompressor::describeMetadata(media::Asset::open(candidate).metadata()),
                      AudioCompressor::describeMetadata(media::Asset::open(source).metadata()));
        }
    }
}

// Extraction of every soundtrack this system decodes, with the channels the decoder gives and a
// late start kept.
TEST_F(AudioSourcesTest, EverySoundtrackIsExtracted) {
    const std::string video = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 ";
    struct Case {
        const char* name;
        std::string command;
        std::function<void(const Path&)> patch;
        std::string channels;  // what ffprobe reports of the copy: rate and channels
        bool late = false;     // the sound starts later than the video
    };
    const std::vector<Case> cases{
        {"mp3.mp4", video + noise(44100, 1) + "-map 0 -map 1 -c:v libx264 -c:a libmp3lame -ac 1", nullptr,
         "44100,1\n"},
        {"ac3.mp4", video + noise(48000, 1) + "-map 0 -map 1 -c:v libx264 -c:a ac3 -ac 1", nullptr,
         "48000,1\n"},
        {"mp3.mov", video + noise(44100, 1) + "-map 0 -map 1 -c:v libx264 -c:a libmp3lame -ac 2", nullptr,
         "44100,2\n"},
        {"eac3.mp4", video + noise(48000, 1) + "-map 0 -map 1 -c:v libx264 -c:a eac3 -ac 2", nullptr,
         "48000,2\n"},
        {"mulaw.mov", video + noise(8000, 1) + "-map 0 -map 1 -c:v libx264 -c:a pcm_mulaw", nullptr,
         "8000,1\n"},
        {"ima4.mov", video + noise(44100, 1) + "-map 0 -map 1 -c:v libx264 -c:a adpcm_ima_qt -ac 2", nullptr,
         "44100,2\n"},
        // HE-AAC v2 states one channel; its decoder gives two.
        {"parametric.mp4", video + noise(22050, 1) + "-map 0 -map 1 -c:v libx264 -c:a aac -b:a 64k",
         signalParametricStereo, "44100,2\n"},
        {"alac.mov", video + noise(44100, 1) + "-map 0 -map 1 -c:v libx264 -c:a alac -ac 2", nullptr,
         "44100,2\n"},
        {"opus.mp4", video + noise(48000, 1) + "-map 0 -map 1 -c:v libx264 -c:a libopus -ac 2", nullptr,
         "48000,2\n"},
        // The sound starts half a second in: an empty edit first.
        {"late.mp4", video + "-itsoffset 0.5 " + noise(44100, 0.5) + "-map 0 -map 1 -c:v libx264 -c:a aac",
         nullptr, "44100,1\n", true},
        {"late-mp3.mp4",
         video + "-itsoffset 0.5 " + noise(44100, 0.5) + "-map 0 -map 1 -c:v libx264 -c:a libmp3lame",
         nullptr, "44100,1\n", true},
        // A keys box counting more keys than it holds.
        {"damaged-keys.mov",
         video + noise(44100, 1) +
             "-map 0 -map 1 -c:v libx264 -c:a aac -movflags use_metadata_tags -metadata tide=high",
         [](const Path& p) { media::test_tools::patch(p, "keys", 4, be32(1000)); }, "44100,1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = made(c.name, c.command);
        if (c.patch) c.patch(source);
        const auto outcome = AudioExport::extractAudio(source);
        EXPECT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
        if (outcome.result.kind() != Result::Case::converted) continue;
        const auto copy = outcome.result.destination();
        EXPECT_EQ(probe(copy, "stream=sample_rate,channels"), c.channels);
        // Where the sound starts, as in the source.
        const auto start = media::Asset::open(copy).tracks().at(0).timeRange.start.seconds();
        const auto sourceStart = media::Asset::open(source).tracks("soun").at(0)->timeRange.start.seconds();
        EXPECT_EQ(start > 0.4, c.late) << start;
        EXPECT_NEAR(start, sourceStart, 0.001);
        fs::remove(copy);
    }
}

TEST_F(AudioSourcesTest, CoversGoWithTheSoundOnceEach) {
    // A video's two covers, extracted.
    const auto movie = made("covers.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 " +
                                              noise(44100, 1) + twoCovers +
                                              "-map 0 -map 1 -map 2 -map 3 -c:v:0 libx264 -c:v:1 copy "
                                              "-c:v:2 copy -disposition:v:1 attached_pic "
                                              "-disposition:v:2 attached_pic -c:a aac");
    ASSERT_EQ(covers(movie), 2u);
    const auto extracted = AudioExport::extractAudio(movie);
    ASSERT_EQ(extracted.result.kind(), Result::Case::converted) << describe(extracted);
    EXPECT_EQ(covers(extracted.result.destination()), 2u);
    EXPECT_EQ(occurrences(extracted.result.destination(), "covr"), 1u);

    // A FLAC file's two pictures, exported.
    const auto flac = made("covers.flac", noise(44100, 1) + twoCovers +
                                              "-map 0 -map 1 -map 2 -c:a flac -c:v copy -disposition:v "
                                              "attached_pic");
    const auto exported = AudioExport::exportM4A(flac);
    ASSERT_EQ(exported.result.kind(), Result::Case::converted) << describe(exported);
    EXPECT_EQ(covers(exported.result.destination()), 2u);
    EXPECT_EQ(occurrences(exported.result.destination(), "covr"), 1u);
}

}  // namespace
}  // namespace zorvane
