#include "engine/media/writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "engine/formats/video/video_format.h"
#include "engine/media/media_test_tools.h"
#include "platform/media/media_error.h"

namespace zorvane::media {

// Moves the writer's position on without writing, so a file can pass 4 GiB sparsely.
struct WriterTestAccess {
    static void skip(Writer& writer, std::uint64_t bytes) { writer.position_ += bytes; }
};

namespace {

using platform::media::PixelFormat;
using test_tools::commandOutput;
using test_tools::makeMovie;

std::string packets(const std::filesystem::path& path, const std::string& stream) {
    return commandOutput("ffprobe -v error -select_streams " + stream +
                         " -show_packets -show_data_hash SHA256 -show_entries packet=pts_time,dts_time,size,data_hash "
                         "-of csv=p=0 " +
                         testing_support::shellQuoted(path));
}

std::string probe(const std::filesystem::path& path, const std::string& entries) {
    return commandOutput("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " +
                         testing_support::shellQuoted(path));
}

struct CopyOptions {
    bool networkUse = false;
    std::optional<MediaTime> sessionEnd;
    std::uint64_t gapAfterFirstSample = 0;  // bytes skipped in the media data
};

class WriterTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    std::filesystem::path file(const std::string& name) { return folder.path() / name; }

    // Copies every track of the source as stored.
    void copy(const std::filesystem::path& source, const std::filesystem::path& target, FileType type,
              CopyOptions options = {}) {
        const auto asset = Asset::open(source);
        Reader reader(asset);
        Writer writer(target, type);
        writer.setMetadata(asset.metadata());
        writer.setShouldOptimizeForNetworkUse(options.networkUse);
        std::vector<std::pair<TrackOutput*, std::shared_ptr<WriterInput>>> pairs;
        for (const auto& track : asset.tracks()) {
            auto input = std::make_shared<WriterInput>(track.mediaType, track.formatDescriptions().at(0));
            input->setTransform(track.preferredTransform);
            input->setLanguageCode(track.languageCode);
            input->setMetadata(track.metadata);
            input->setMediaTimeScale(track.naturalTimeScale);
            ASSERT_TRUE(writer.canAddInput(*input));
            writer.addInput(input);
            pairs.emplace_back(&reader.addPassthroughOutput(track), input);
        }
        ASSERT_TRUE(reader.startReading());
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime(0, 1));
        bool first = true;
        for (auto& [output, input] : pairs) {
            while (const auto sample = output->copyNextSample()) {
                ASSERT_TRUE(input->appendSample(*sample));
                if (std::exchange(first, false)) WriterTestAccess::skip(writer, options.gapAfterFirstSample);
            }
            input->markAsFinished();
        }
        if (options.sessionEnd) writer.endSession(*options.sessionEnd);
        ASSERT_TRUE(writer.finishWriting()) << writer.error().value_or("");
        EXPECT_EQ(writer.status(), Writer::Status::completed);
    }
};

TEST_F(WriterTest, PassthroughCopiesKeepEveryPacketAndTheKind) {
    const auto source = file("source.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 3 -c:a aac -metadata title=Harbour -metadata:s:a:0 language=fra"));
    struct Case {
        const char* name;
        FileType type;
        VideoFormat kind;
        bool networkUse;
    };
    for (const auto& c : {Case{"copy.mp4", FileType::mp4, VideoFormat::mp4, false},
                          Case{"copy.mov", FileType::mov, VideoFormat::mov, false},
                          Case{"copy.m4v", FileType::m4v, VideoFormat::m4v, true}}) {
        SCOPED_TRACE(c.name);
        const auto target = file(c.name);
        CopyOptions options;
        options.networkUse = c.networkUse;
        copy(source, target, c.type, options);
        EXPECT_EQ(packets(target, "v:0"), packets(source, "v:0"));
        EXPECT_EQ(packets(target, "a:0"), packets(source, "a:0"));
        const auto bytes = testing_support::readFile(target);
        EXPECT_EQ(VideoFormat::detect(bytes), c.kind);
        const auto written = Asset::open(target);
        const auto original = Asset::open(source);
        ASSERT_EQ(written.tracks().size(), 2u);
        EXPECT_EQ(written.tracks()[1].languageCode, "fra");
        EXPECT_EQ(written.metadata().size(), original.metadata().size());
        EXPECT_NEAR(written.duration().seconds(), original.duration().seconds(), 0.03);
        // The audio's priming stays cut by the edit list.
        EXPECT_EQ(written.tracks()[1].edits.at(0).mediaTime, original.tracks()[1].edits.at(0).mediaTime);
        const auto moov = std::search(bytes.begin(), bytes.end(), std::begin("moov"), std::end("moov") - 1);
        const auto mdat = std::search(bytes.begin(), bytes.end(), std::begin("mdat"), std::end("mdat") - 1);
        EXPECT_EQ(moov < mdat, c.networkUse);
    }
}

// The last bytes of a file, where an unshifted movie's box lies.
testing_support::Bytes tail(const std::filesystem::path& path, std::size_t length) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(in.tellg());
    length = std::min(length, size);
    in.seekg(static_cast<std::streamoff>(size - length));
    testing_support::Bytes bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

bool contains(const testing_support::Bytes& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST_F(WriterTest, ChunkOffsetsPast4GiBAreWrittenWide) {
    const auto source = file("source.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 2 -c:a aac"));
    struct Case {
        const char* name;
        std::uint64_t gap;
        const char* offsetBox;
    };
    // The gap is a hole in a sparse file: nothing is written there.
    for (const auto& c : {Case{"narrow.mp4", 0, "stco"}, Case{"wide.mp4", 4ULL << 30, "co64"}}) {
        SCOPED_TRACE(c.name);
        const auto target = file(c.name);
        CopyOptions options;
        options.gapAfterFirstSample = c.gap;
        copy(source, target, FileType::mp4, options);
        EXPECT_GT(std::filesystem::file_size(target), c.gap);
        const auto moov = tail(target, 64 * 1024);
        EXPECT_TRUE(contains(moov, c.offsetBox));
        EXPECT_FALSE(contains(moov, std::string(c.offsetBox) == "stco" ? "co64" : "stco"));
        // Every packet is found where the table says, on both sides of the gap.
        EXPECT_EQ(packets(target, "v:0"), packets(source, "v:0"));
        EXPECT_EQ(packets(target, "a:0"), packets(source, "a:0"));
    }
}

TEST_F(WriterTest, TheSessionEndCutsTheTracksByTheirEditLists) {
    const auto source = file("source.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 2 -c:a aac"));
    const auto target = file("cut.mp4");
    copy(source, target, FileType::mp4, {.sessionEnd = MediaTime(1, 2)});
    const auto written = Asset::open(target);
    const auto original = Asset::open(source);
    EXPECT_NEAR(written.duration().seconds(), 0.5, 0.03);
    ASSERT_EQ(written.tracks().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& track = written.tracks()[i];
        SCOPED_TRACE(track.mediaType);
        ASSERT_FALSE(track.edits.empty());
        const auto& edit = track.edits.back();
        EXPECT_NEAR(static_cast<double>(edit.segmentDuration) / track.movieTimescale, 0.5, 0.03);
        // The cut is in the edit list only: every sample is still stored, and playback starts where it did.
        EXPECT_EQ(track.samples.sampleCount, original.tracks()[i].samples.sampleCount);
        EXPECT_EQ(edit.mediaTime, original.tracks()[i].edits.at(0).mediaTime);
    }
    const auto shown = probe(target, "format=duration");
    EXPECT_NEAR(std::stod(shown), 0.5, 0.05);
}

// Decodes the source's video and encodes it into the target; the presentation times of the source.
std::vector<double> encode(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& codec, PixelFormat format) {
    const auto asset = Asset::open(source);
    const auto& track = *asset.tracks("vide").at(0);
    Reader reader(asset);
    auto& output = reader.addVideoOutput(track, format);
    Writer writer(target, FileType::mov);
    VideoSettings settings;
    settings.codec = codec;
    settings.width = static_cast<int>(track.naturalSize.width);
    settings.height = static_cast<int>(track.naturalSize.height);
    settings.averageBitRate = 200'000;
    settings.expectedFrameRate = 25;
    settings.colorPrimaries = "ITU_R_709_2";
    settings.transferFunction = "ITU_R_709_2";
    settings.ycbcrMatrix = "ITU_R_709_2";
    auto input = std::make_shared<WriterInput>(settings);
    input->setMediaTimeScale(track.naturalTimeScale);
    writer.addInput(input);
    EXPECT_TRUE(reader.startReading());
    EXPECT_TRUE(writer.startWriting());
    writer.startSession(MediaTime(0, 1));
    std::vector<double> times;
    while (const auto sample = output.copyNextSample()) {
        times.push_back(sample->presentationTime.seconds());
        EXPECT_TRUE(input->appendSample(*sample)) << writer.error().value_or("");
    }
    input->markAsFinished();
    EXPECT_TRUE(writer.finishWriting()) << writer.error().value_or("");
    return times;
}

TEST_F(WriterTest, EncodedVideoKeepsPresentationTimesAndDecodes) {
    struct Case {
        const char* codec;
        const char* size;
        const char* expectedCodec;
        bool oddHeader;  // the track header edited to an odd size
    };
    for (const auto& c : {Case{"avc1", "64x48", "h264", false}, Case{"hvc1", "64x48", "hevc", false},
                          Case{"avc1", "65x49", "h264", true}}) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.size);
        const auto source = file(std::string("source-") + c.size + ".mp4");
        ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 2 -pix_fmt yuv420p", false, "64x48"));
        if (c.oddHeader) {
            test_tools::patch(source, "tkhd", 76, test_tools::be32(65 << 16));
            test_tools::patch(source, "tkhd", 80, test_tools::be32(49 << 16));
        }
        const auto target = file(std::string("encoded-") + c.codec + c.size + ".mov");
        const auto times = encode(source, target, c.codec, PixelFormat::yuv420Planar8);
        ASSERT_EQ(times.size(), 25u);
        const auto written = Asset::open(target);
        const auto& track = *written.tracks("vide").at(0);
        EXPECT_EQ(track.formatDescriptions().at(0).entryType, c.codec);
        EXPECT_EQ(track.formatDescriptions().at(0).colorPrimaries, "ITU_R_709_2");
        const std::string size = c.size;
        EXPECT_EQ(track.naturalSize.width, std::stod(size.substr(0, size.find('x'))));
        EXPECT_EQ(track.naturalSize.height, std::stod(size.substr(size.find('x') + 1)));
        EXPECT_EQ(track.formatDescriptions().at(0).atom("clap") != nullptr, c.oddHeader);
        // Every frame decodes, in the source's presentation times.
        Reader reader(written);
        auto& output = reader.addVideoOutput(track, PixelFormat::yuv420Planar8);
        ASSERT_TRUE(reader.startReading());
        std::vector<double> decoded;
        while (const auto sample = output.copyNextSample()) decoded.push_back(sample->presentationTime.seconds());
        EXPECT_EQ(reader.status(), Reader::Status::completed) << reader.error().value_or("");
        ASSERT_EQ(decoded.size(), times.size());
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(decoded[i], times[i], 1e-6);
        EXPECT_EQ(probe(target, "stream=codec_name"), std::string(c.expectedCodec) + "\n");
        EXPECT_EQ(probe(target, "stream=nb_read_frames -count_frames"), "25\n");
    }
}

TEST_F(WriterTest, NeverWritesOverAFileAndFailsOnEncodeErrors) {
    const auto existing = file("existing.mp4");
    testing_support::writeFile(existing, testing_support::bytesOf("kept"));
    EXPECT_THROW(Writer(existing, FileType::mp4), std::system_error);
    EXPECT_EQ(testing_support::readFile(existing), testing_support::bytesOf("kept"));

    Writer writer(file("wrong.mp4"), FileType::mp4);
    VideoSettings settings;
    settings.codec = "avc1";
    settings.width = 64;
    settings.height = 48;
    settings.averageBitRate = 100'000;
    auto input = std::make_shared<WriterInput>(settings);
    writer.addInput(input);
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    ASSERT_TRUE(writer.startWriting());
    Sample sample;
    sample.presentationTime = MediaTime(0, 25);
    sample.duration = MediaTime(1, 25);
    platform::media::DecodedPicture picture;
    picture.format = PixelFormat::yuv420Planar8;
    picture.width = 32;
    picture.height = 32;
    sample.frame = Frame{};
    sample.frame->picture = std::move(picture);
    EXPECT_FALSE(input->appendSample(sample));
    EXPECT_EQ(writer.status(), Writer::Status::failed);
    EXPECT_TRUE(writer.error().has_value());
    EXPECT_FALSE(writer.finishWriting());
}

}  // namespace
}  // namespace zorvane::media
