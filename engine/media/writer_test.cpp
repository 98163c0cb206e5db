/*
 * Tests the media Writer by building movies and audio files through it and checking the results
 * with the engine's own Asset and Reader and with the ffprobe and ffmpeg command-line tools. Most
 * cases start from a small movie made by a test tool and then either copy its samples through
 * unchanged or decode and re-encode them. Each case follows the same order of calls: add inputs,
 * start reading, start writing, start a session at zero, append samples, mark inputs finished,
 * then finish writing. Correctness is judged packet by packet: times, sizes and SHA-256 hashes
 * must match the source, along with box layout, edit lists and decoded signal quality.
 */
#include "engine/media/writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "engine/formats/video/video_format.h"
#include "engine/media/media_test_tools.h"
#include "platform/media/encoder.h"
#include "platform/media/media_error.h"

namespace zorvane::media {

// Moves the writer's position on without writing, so a file can pass 4 GiB sparsely.
struct WriterTestAccess {
    // The next write lands at the advanced position, so the skipped bytes become a hole that the
    // file counts in its size but that nothing fills.
    static void skip(Writer& writer, std::uint64_t bytes) { writer.position_ += bytes; }
};

namespace {

using platform::media::PixelFormat;
using test_tools::commandOutput;
using test_tools::makeMovie;
using testing_support::runCachedTool;

// Lists one CSV line per packet of the chosen stream, with its times, size and SHA-256 data hash.
// Two equal results therefore mean the same bytes at the same times in the same order.
std::string packets(const std::filesystem::path& path, const std::string& stream) {
    return commandOutput("ffprobe -v error -select_streams " + stream +
                         " -show_packets -show_data_hash SHA256 -show_entries packet=pts_time,dts_time,size,data_hash "
                         "-of csv=p=0 " +
                         testing_support::shellQuoted(path));
}

// Returns ffprobe's values for the requested entries, one line per section that has them, with no
// labels.
std::string probe(const std::filesystem::path& path, const std::string& entries) {
    return commandOutput("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " +
                         testing_support::shellQuoted(path));
}

// Choices for WriterTest::copy. The defaults give a plain, tail-moov copy of the whole session.
struct CopyOptions {
    // When set, the movie box is expected before the media data.
    bool networkUse = false;
    // When set, endSession is called with this time just before finishWriting.
    std::optional<MediaTime> sessionEnd;
    std::uint64_t gapAfterFirstSample = 0;  // bytes skipped in the media data
};

// Each test gets its own temporary folder, so every target path starts out free.
class WriterTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    // Builds a path inside the test's temporary folder.
    std::filesystem::path file(const std::string& name) { return folder.path() / name; }

    // Copies every track of the source as stored.
    void copy(const std::filesystem::path& source, const std::filesystem::path& target, FileType type,
              CopyOptions options = {}) {
        // Every track's first format description, transform, language, metadata and time scale are
        // carried to a matching input, so the writer can store the samples without decoding them.
        const auto asset = Asset::open(source);
        Reader reader(asset);
        Writer writer(target, type);
        writer.setMetadata(asset.metadata());
        writer.setShouldOptimizeForNetworkUse(options.networkUse);
        // Pairs each reader output with the writer input that receives its samples, in track
        // order.
        std::vector<std::pair<TrackOutput*, std::shared_ptr<WriterInput>>> pairs;
        for (const auto& track : asset.tracks()) {
            auto input = std::make_shared<WriterInput>(track.mediaType, track.formatDescriptions().at(0));
            input->setTransform(track.preferredTransform);
            input->setLanguageCode(track.languageCode);
            input->setMetadata(track.metadata);
            input->setMediaTimeScale(track.naturalTimeScale);
            // An ASSERT inside this helper only returns from copy; the calling test still checks
            // its own expectations afterwards.
            ASSERT_TRUE(writer.canAddInput(*input));
            writer.addInput(input);
            pairs.emplace_back(&reader.addPassthroughOutput(track), input);
        }
        ASSERT_TRUE(reader.startReading());
        ASSERT_TRUE(writer.startWriting());
        // The session starts at zero, so every sample keeps the time it had in the source.
        writer.startSession(MediaTime(0, 1));
        bool first = true;
        // Tracks are drained one after another, not interleaved. Each input is marked finished
        // before the next track's samples are appended.
        for (auto& [output, input] : pairs) {
            while (const auto sample = output->copyNextSample()) {
                ASSERT_TRUE(input->appendSample(*sample));
                // std::exchange hands back the old flag and clears it, so the gap is skipped
                // exactly once: right after the first sample of the first track.
                if (std::exchange(first, false)) WriterTestAccess::skip(writer, options.gapAfterFirstSample);
            }
            input->markAsFinished();
        }
        if (options.sessionEnd) writer.endSession(*options.sessionEnd);
        // On failure, the writer's error text is shown with the assertion.
        ASSERT_TRUE(writer.finishWriting()) << writer.error().value_or("");
        EXPECT_EQ(writer.status(), Writer::Status::completed);
    }
};

// Copies one source into mp4, mov and m4v and checks that packets, container kind, language,
// metadata count, duration and audio edit all survive.
TEST_F(WriterTest, PassthroughCopiesKeepEveryPacketAndTheKind) {
    const auto source = file("source.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 3 -c:a aac -metadata title=Harbour -metadata:s:a:0 language=fra"));
    struct Case {
        const char* name;
        FileType type;
        VideoFormat kind;
        bool networkUse;
    };
    // Only the m4v case asks for network use, so it is the only one expected to have its movie box
    // ahead of the media data.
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
        // The container kind is detected from the written bytes, not from the file name.
        EXPECT_EQ(VideoFormat::detect(bytes), c.kind);
        const auto written = Asset::open(target);
        const auto original = Asset::open(source);
        // The source's audio is its second track, so index 1 is the French audio track.
        ASSERT_EQ(written.tracks().size(), 2u);
        EXPECT_EQ(written.tracks()[1].languageCode, "fra");
        EXPECT_EQ(written.metadata().size(), original.metadata().size());
        EXPECT_NEAR(written.duration().seconds(), original.duration().seconds(), 0.03);
        // The audio's priming stays cut by the edit list.
        EXPECT_EQ(written.tracks()[1].edits.at(0).mediaTime, original.tracks()[1].edits.at(0).mediaTime);
        // std::end of a string literal points past its NUL, so the minus one keeps the search to
        // the four box letters.
        const auto moov = std::search(bytes.begin(), bytes.end(), std::begin("moov"), std::end("moov") - 1);
        const auto mdat = std::search(bytes.begin(), bytes.end(), std::begin("mdat"), std::end("mdat") - 1);
        // Comparing the first occurrences gives the layout: moov before mdat only when network use
        // was asked for.
        EXPECT_EQ(moov < mdat, c.networkUse);
    }
}

// An audio file is fast start unless asked otherwise, and the movie's and every track's headers
// carry the times given.
TEST_F(WriterTest, AudioFilesAreFastStartAndCarryTheirRecordingDate) {
    const auto source = file("song.m4a");
    // A one-second sine tone encoded to AAC serves as the source.
    ASSERT_TRUE(runCachedTool("ffmpeg", "-nostdin -v error -y -f lavfi -i sine=duration=1 -c:a aac", source));
    const auto asset = Asset::open(source);
    Reader reader(asset);
    const auto target = file("copy.m4a");
    Writer writer(target, FileType::m4a);
    // The first value is the creation time and the second the modification time; they differ by 20
    // seconds.
    writer.setCreationTime(3'705'746'580, 3'705'746'600);
    const auto& track = asset.tracks().at(0);
    auto input = std::make_shared<WriterInput>(track.mediaType, track.formatDescriptions().at(0));
    writer.addInput(input);
    auto& output = reader.addPassthroughOutput(track);
    ASSERT_TRUE(reader.startReading());
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime(0, 1));
    while (const auto sample = output.copyNextSample()) ASSERT_TRUE(input->appendSample(*sample));
    input->markAsFinished();
    ASSERT_TRUE(writer.finishWriting()) << writer.error().value_or("");
    const auto written = Asset::open(target);
    // No network-use call is made here, yet the movie box must still come first.
    EXPECT_TRUE(written.movieBeforeMedia());
    EXPECT_EQ(written.creationTime(), 3'705'746'580u);
    EXPECT_EQ(written.modificationTime(), 3'705'746'600u);
    // Both the format tag and the stream tag show the creation time, not the modification time.
    EXPECT_EQ(probe(target, "format_tags=creation_time:stream_tags=creation_time"),
              "2021-06-05T14:03:00.000000Z\n2021-06-05T14:03:00.000000Z\n");
    EXPECT_EQ(packets(target, "a:0"), packets(source, "a:0"));
}

// The last bytes of a file, where an unshifted movie's box lies.
testing_support::Bytes tail(const std::filesystem::path& path, std::size_t length) {
    // Opening at the end makes tellg report the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(in.tellg());
    // Clamping keeps short files whole: asking for 64 KiB of a 10,000-byte file reads all 10,000
    // bytes from offset zero.
    length = std::min(length, size);
    in.seekg(static_cast<std::streamoff>(size - length));
    testing_support::Bytes bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

// Searches for the text's bytes anywhere in the buffer.
bool contains(const testing_support::Bytes& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Skips 4 GiB after the first sample so that later chunk offsets no longer fit in 32 bits. The
// writer must then use 64-bit co64 offsets instead of stco.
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
        // The file's size includes the hole, so it must exceed the gap.
        EXPECT_GT(std::filesystem::file_size(target), c.gap);
        // Without network use the movie box is written last, so searching the final 64 KiB is
        // enough to find the offset table.
        const auto moov = tail(target, 64 * 1024);
        EXPECT_TRUE(contains(moov, c.offsetBox));
        // The other kind of offset box must not appear, so exactly one of the two is used.
        EXPECT_FALSE(contains(moov, std::string(c.offsetBox) == "stco" ? "co64" : "stco"));
        // Every packet is found where the table says, on both sides of the gap.
        EXPECT_EQ(packets(target, "v:0"), packets(source, "v:0"));
        EXPECT_EQ(packets(target, "a:0"), packets(source, "a:0"));
    }
}

// Ends the session at half a second while still appending every sample, then checks that only the
// edit lists and duration shrink.
TEST_F(WriterTest, TheSessionEndCutsTheTracksByTheirEditLists) {
    const auto source = file("source.mp4");
    ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 2 -c:a aac"));
    const auto target = file("cut.mp4");
    // MediaTime(1, 2) is 0.5 seconds.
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
        // The last edit's duration is in the movie timescale, so dividing by it gives seconds.
        EXPECT_NEAR(static_cast<double>(edit.segmentDuration) / track.movieTimescale, 0.5, 0.03);
        // The cut is in the edit list only: every sample is still stored, and playback starts where it did.
        EXPECT_EQ(track.samples.sampleCount, original.tracks()[i].samples.sampleCount);
        // The last edit must still begin at the media time where the source's first edit began, so
        // the start of playback is unchanged.
        EXPECT_EQ(edit.mediaTime, original.tracks()[i].edits.at(0).mediaTime);
    }
    const auto shown = probe(target, "format=duration");
    // ffprobe's reading of the duration is given a looser tolerance than the box values.
    EXPECT_NEAR(std::stod(shown), 0.5, 0.05);
}

// Decodes the source's video and encodes it into the target; the presentation times of the source.
std::vector<double> encode(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& codec, PixelFormat format) {
    // Decodes the first video track to the given pixel format and re-encodes it with the requested
    // codec at 200 kbit/s. BT.709 colour tags are set. The returned times are the decoded source
    // frames' presentation times, in order.
    const auto asset = Asset::open(source);
    const auto& track = *asset.tracks("vide").at(0);
    Reader reader(asset);
    auto& output = reader.addVideoOutput(track, format);
    Writer writer(target, FileType::mov);
    VideoSettings settings;
    settings.codec = codec;
    // The encoder takes the track's natural size. For a patched track header this is not the coded
    // size of the source.
    settings.width = static_cast<int>(track.naturalSize.width);
    settings.height = static_cast<int>(track.naturalSize.height);
    settings.averageBitRate = 200'000;
    settings.expectedFrameRate = 25;
    settings.colorPrimaries = "ITU_R_709_2";
    settings.transferFunction = "ITU_R_709_2";
    settings.ycbcrMatrix = "ITU_R_709_2";
    auto input = std::make_shared<WriterInput>(settings);
    // Using the source's time scale lets the source's times be stored without rounding.
    input->setMediaTimeScale(track.naturalTimeScale);
    writer.addInput(input);
    EXPECT_TRUE(reader.startReading());
    EXPECT_TRUE(writer.startWriting());
    writer.startSession(MediaTime(0, 1));
    std::vector<double> times;
    while (const auto sample = output.copyNextSample()) {
        // The time is recorded before appending, so a failed append still leaves a complete list
        // to compare.
        times.push_back(sample->presentationTime.seconds());
        EXPECT_TRUE(input->appendSample(*sample)) << writer.error().value_or("");
    }
    input->markAsFinished();
    EXPECT_TRUE(writer.finishWriting()) << writer.error().value_or("");
    return times;
}

// Re-encodes a decoded 64x48 source as avc1 and hvc1, plus one avc1 case whose track header claims
// 65x49. Each result must carry the right codec, size and colour, and must decode to the same
// times.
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
        // The source is always coded at 64x48; only the odd case changes its header afterwards.
        ASSERT_TRUE(makeMovie(source, "-c:v libx264 -bf 2 -pix_fmt yuv420p", false, "64x48"));
        if (c.oddHeader) {
            // tkhd stores width and height as 16.16 fixed point, so 65 << 16 is a width of 65.
            test_tools::patch(source, "tkhd", 76, test_tools::be32(65 << 16));
            test_tools::patch(source, "tkhd", 80, test_tools::be32(49 << 16));
        }
        const auto target = file(std::string("encoded-") + c.codec + c.size + ".mov");
        const auto times = encode(source, target, c.codec, PixelFormat::yuv420Planar8);
        // The source must yield 25 frames to compare against.
        ASSERT_EQ(times.size(), 25u);
        const auto written = Asset::open(target);
        const auto& track = *written.tracks("vide").at(0);
        EXPECT_EQ(track.formatDescriptions().at(0).entryType, c.codec);
        EXPECT_EQ(track.formatDescriptions().at(0).colorPrimaries, "ITU_R_709_2");
        const std::string size = c.size;
        EXPECT_EQ(track.naturalSize.width, std::stod(size.substr(0, size.find('x'))));
        EXPECT_EQ(track.naturalSize.height, std::stod(size.substr(size.find('x') + 1)));
        // A clap atom must appear in the odd-size case and only there.
        EXPECT_EQ(track.formatDescriptions().at(0).atom("clap") != nullptr, c.oddHeader);
        // Every frame decodes, in the source's presentation times.
        Reader reader(written);
        auto& output = reader.addVideoOutput(track, PixelFormat::yuv420Planar8);
        ASSERT_TRUE(reader.startReading());
        std::vector<double> decoded;
        while (const auto sample = output.copyNextSample()) decoded.push_back(sample->presentationTime.seconds());
        EXPECT_EQ(reader.status(), Reader::Status::completed) << reader.error().value_or("");
        ASSERT_EQ(decoded.size(), times.size());
        // Decoded times must match the source's to within a microsecond.
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(decoded[i], times[i], 1e-6);
        EXPECT_EQ(probe(target, "stream=codec_name"), std::string(c.expectedCodec) + "\n");
        // count_frames makes ffprobe decode the stream, so this checks that all 25 frames decode.
        EXPECT_EQ(probe(target, "stream=nb_read_frames -count_frames"), "25\n");
    }
}

// A 1 kHz tone, interleaved, the same on every channel.
std::vector<float> tone(std::int64_t frames, int channels, int rate) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto value =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate));
        // Each channel slot of frame i holds the same value, at index i * channels + c.
        for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i * channels + c)] = value;
    }
    return samples;
}

// Encodes the tone in buffers of uneven sizes, the first at the time given.
void encodeTone(const std::filesystem::path& target, FileType type, const std::vector<float>& samples,
                int channels, int rate, MediaTime first = MediaTime(0, 1)) {
    Writer writer(target, type);
    AudioSettings settings;
    settings.sampleRate = rate;
    settings.channels = channels;
    settings.averageBitRate = 64'000 * channels;
    ASSERT_TRUE(canApply(type, settings));
    auto input = std::make_shared<WriterInput>(settings);
    input->setLanguageCode("fra");
    writer.addInput(input);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime(0, 1));
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    // The buffer sizes cycle so that their edges rarely fall on the encoder's 1024-frame packets.
    const std::int64_t sizes[] = {1000, 333, 4096, 1024, 7};
    std::int64_t at = 0;
    for (std::size_t n = 0; at < frames; ++n) {
        // The last buffer is cut to what remains. With 100 frames, a single buffer of 100 is
        // appended.
        const auto count = std::min(sizes[n % std::size(sizes)], frames - at);
        Sample sample;
        // The first time is converted to ticks of the sample rate before the offset is added.
        // MediaTime(1, 2) at 48000 Hz starts at tick 24000, and the next buffer starts at 24000 +
        // 1000.
        sample.presentationTime = MediaTime(first.value * rate / first.timescale + at, rate);
        sample.frame = Frame{};
        platform::media::DecodedAudio audio;
        audio.sampleRate = rate;
        audio.channels = channels;
        audio.samples.assign(samples.begin() + at * channels, samples.begin() + (at + count) * channels);
        sample.frame->audio = std::move(audio);
        ASSERT_TRUE(input->appendSample(sample)) << writer.error().value_or("");
        at += count;
    }
    ASSERT_TRUE(writer.finishWriting()) << writer.error().value_or("");
}

// Decodes the file with ffmpeg into raw 32-bit float samples beside it, then reads them back.
std::vector<float> decodedByFFmpeg(const std::filesystem::path& path) {
    const auto raw = path.string() + ".f32";
    EXPECT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error -y -i " +
                                            testing_support::shellQuoted(path) + " -f f32le -c:a pcm_f32le " +
                                            testing_support::shellQuoted(raw)));
    std::vector<float> samples;
    const auto bytes = testing_support::readFile(raw);
    // Any trailing partial float is dropped by the integer division.
    samples.resize(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST_F(WriterTest, EncodedAudioPresentsExactlyTheFramesAppended) {
    struct Case {
        const char* name;
        FileType type;
        int channels;
        int rate;
        std::int64_t frames;
    };
    // The frame counts are chosen to cover different cases. 72037 is not a multiple of 1024. 44100
    // is one second. 100 is less than one packet.
    for (const auto& c : {Case{"stereo.m4a", FileType::m4a, 2, 48000, 72037},
                          Case{"mono.mp4", FileType::mp4, 1, 44100, 44100},
                          Case{"short.mov", FileType::mov, 2, 44100, 100}}) {
        SCOPED_TRACE(c.name);
        const auto target = file(c.name);
        const auto samples = tone(c.frames, c.channels, c.rate);
        encodeTone(target, c.type, samples, c.channels, c.rate);
        const auto asset = Asset::open(target);
        ASSERT_EQ(asset.tracks().size(), 1u);
        const auto& track = asset.tracks()[0];
        EXPECT_EQ(track.naturalTimeScale, c.rate);
        EXPECT_EQ(track.languageCode, "fra");
        const auto& description = track.formatDescriptions().at(0);
        EXPECT_EQ(description.entryType, "mp4a");
        EXPECT_EQ(description.sampleRate, c.rate);
        EXPECT_EQ(description.channels, c.channels);
        // The encoder's priming is skipped by the edit; its padding is cut at the last frame.
        ASSERT_EQ(track.edits.size(), 1u);
        // The edit starts at media time 1024, which skips one 1024-frame packet of priming.
        EXPECT_EQ(track.edits[0].mediaTime, 1024);
        EXPECT_NEAR(static_cast<double>(track.edits[0].segmentDuration) / track.movieTimescale,
                    static_cast<double>(c.frames) / c.rate, 0.001);
        // The count is one packet per 1024 frames, rounded up, plus the priming packet. For 44100
        // frames that is 44 + 1 = 45, and for 100 frames it is 1 + 1 = 2.
        EXPECT_EQ(track.samples.sampleCount, static_cast<std::uint32_t>((c.frames + 1023) / 1024 + 1));
        // The stream header is the one the decoder reads.
        EXPECT_EQ(probe(target, "stream=codec_name,profile,sample_rate,channels"),
                  "aac,LC," + std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
        // The decoded tone lines up with what went in, sample for sample (ffmpeg skips the priming
        // but leaves the padding).
        const auto decoded = decodedByFFmpeg(target);
        ASSERT_GE(decoded.size(), samples.size());
        // Padding is less than one packet, so at most 1023 extra frames are decoded.
        EXPECT_LT(decoded.size(), samples.size() + 1024 * c.channels);
        double error = 0, energy = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            error += (decoded[i] - samples[i]) * (decoded[i] - samples[i]);
            energy += samples[i] * samples[i];
        }
        // The test requires a signal-to-noise ratio above 20 dB, meaning the summed squared error
        // stays below 1% of the tone's energy.
        EXPECT_GT(10 * std::log10(energy / std::max(error, 1e-12)), 20.0);
    }
}

TEST_F(WriterTest, EncodedAudioStartsAtItsFirstBufferAndRefusesOtherRates) {
    const auto target = file("late.m4a");
    const auto samples = tone(4800, 2, 48000);
    // The first buffer is stamped at half a second, while the session started at zero.
    encodeTone(target, FileType::m4a, samples, 2, 48000, MediaTime(1, 2));
    const auto asset = Asset::open(target);
    const auto& track = asset.tracks().at(0);
    ASSERT_EQ(track.edits.size(), 2u);
    // A media time of -1 marks an empty edit. It fills the half second before the first buffer,
    // and the second edit then skips the priming.
    EXPECT_EQ(track.edits[0].mediaTime, -1);
    EXPECT_NEAR(static_cast<double>(track.edits[0].segmentDuration) / track.movieTimescale, 0.5, 0.001);
    EXPECT_EQ(track.edits[1].mediaTime, 1024);

    // Each of these settings must be refused for m4a.
    for (const auto& settings : {AudioSettings{48000, 6, 384000}, AudioSettings{44000, 2, 128000},
                                 AudioSettings{48000, 0, 128000}}) {
        EXPECT_FALSE(canApply(FileType::m4a, settings));
    }
    Writer writer(file("wrong.m4a"), FileType::m4a);
    auto input = std::make_shared<WriterInput>(AudioSettings{48000, 2, 128000});
    writer.addInput(input);
    ASSERT_TRUE(writer.startWriting());
    Sample sample;
    // The buffer is stamped in 44100 ticks, while the input was set up for 48000 Hz. The append
    // must fail and leave the writer failed.
    sample.presentationTime = MediaTime(0, 44100);
    sample.frame = Frame{};
    sample.frame->audio = platform::media::DecodedAudio{std::vector<float>(2048), 44100, 2, 0, 1024};
    EXPECT_FALSE(input->appendSample(sample));
    EXPECT_EQ(writer.status(), Writer::Status::failed);
}

// Checks that FrameAdaptor's pool exists only once writing has started. Same-layout pictures must
// reuse the first picture's planes after it is appended, and a different layout must get new ones.
TEST_F(WriterTest, TheFrameAdaptorReusesItsPoolsPlanes) {
    Writer writer(file("pooled.mp4"), FileType::mp4);
    VideoSettings settings;
    settings.codec = "avc1";
    settings.width = 65;
    settings.height = 49;
    settings.averageBitRate = 100'000;
    auto input = std::make_shared<WriterInput>(settings);
    writer.addInput(input);
    FrameAdaptor adaptor(*input);
    // The pool is only made once writing starts.
    EXPECT_EQ(adaptor.framePool(), nullptr);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime(0, 1));
    auto* pool = adaptor.framePool();
    ASSERT_NE(pool, nullptr);
    const std::uint8_t* firstPlane = nullptr;
    for (int i = 0; i < 10; ++i) {
        auto picture = pool->makePicture(PixelFormat::yuv420Planar8, 65, 49);
        ASSERT_EQ(picture.planes.size(), 3u);
        // For 65x49 4:2:0, chroma is rounded up to 33x25. The strides are therefore 65, 33 and 33,
        // and a chroma plane holds 33 * 25 bytes.
        EXPECT_EQ(picture.strides, (std::vector<int>{65, 33, 33}));
        EXPECT_EQ(picture.planes[1].size(), 33u * 25u);
        if (i == 0) firstPlane = picture.planes[0].data();
        // After the first frame, its planes come back for every later one.
        EXPECT_EQ(picture.planes[0].data(), firstPlane);
        for (auto& plane : picture.planes)
            std::fill(plane.begin(), plane.end(), static_cast<std::uint8_t>(16 + i * 20));
        // Frame i is shown at i/25 s for 1/25 s.
        ASSERT_TRUE(adaptor.appendPicture(std::move(picture), MediaTime(i, 25), MediaTime(1, 25)))
            << writer.error().value_or("");
    }
    // Another layout or size gets planes of its own.
    const auto other = pool->makePicture(PixelFormat::yuv420BiPlanar10VideoRange, 64, 48);
    // At 10 bits each sample takes two bytes. The luma stride is 64 * 2 = 128, and the interleaved
    // chroma stride is 32 pairs * 2 * 2 = 128.
    EXPECT_EQ(other.strides, (std::vector<int>{128, 128}));
    EXPECT_NE(other.planes[0].data(), firstPlane);
    input->markAsFinished();
    ASSERT_TRUE(writer.finishWriting()) << writer.error().value_or("");
    // All ten pooled pictures must be encoded and decodable.
    EXPECT_EQ(probe(file("pooled.mp4"), "stream=nb_read_frames -count_frames"), "10\n");
}

TEST_F(WriterTest, NeverWritesOverAFileAndFailsOnEncodeErrors) {
    const auto existing = file("existing.mp4");
    testing_support::writeFile(existing, testing_support::bytesOf("kept"));
    // Creating a Writer on an existing path throws std::system_error and must leave the file's
    // bytes as they were.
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
    // Before startWriting, the input does not accept media data.
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    ASSERT_TRUE(writer.startWriting());
    Sample sample;
    sample.presentationTime = MediaTime(0, 25);
    sample.duration = MediaTime(1, 25);
    platform::media::DecodedPicture picture;
    picture.format = PixelFormat::yuv420Planar8;
    // The picture is 32x32 with no planes, against an input set up for 64x48, so the encode must
    // fail.
    picture.width = 32;
    picture.height = 32;
    sample.frame = Frame{};
    sample.frame->picture = std::move(picture);
    EXPECT_FALSE(input->appendSample(sample));
    EXPECT_EQ(writer.status(), Writer::Status::failed);
    EXPECT_TRUE(writer.error().has_value());
    // Once the writer has failed, finishWriting also returns false.
    EXPECT_FALSE(writer.finishWriting());
}

// The codec library's own log goes nowhere even when an H.264 encode is the process's first use of
// the media libraries (x264 prints a dozen lines otherwise). Run in a child whose stderr is a pipe.
TEST(EncoderLog, AnH264EncodeAsTheFirstMediaUsePrintsNothing) {
    // channel[0] is the read end and channel[1] the write end.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, stderr becomes the pipe's write end. The child exits with _exit: 0 on success,
    // or 3 if anything throws.
    if (child == 0) {
        ::dup2(channel[1], 2);
        ::close(channel[0]);
        try {
            platform::media::EncoderConfiguration configuration;
            configuration.encoder = "libx264";
            configuration.width = 64;
            configuration.height = 48;
            configuration.bitRate = 200'000;
            configuration.frameRate = 25;
            platform::media::Encoder encoder(configuration);
            platform::media::DecodedPicture picture;
            picture.format = PixelFormat::yuv420Planar8;
            picture.width = 64;
            picture.height = 48;
            picture.planes = {std::vector<std::uint8_t>(64 * 48, 128),
                              std::vector<std::uint8_t>(32 * 24, 128),
                              std::vector<std::uint8_t>(32 * 24, 128)};
            picture.strides = {64, 32, 32};
            // Three frames are sent. finish flushes the encoder, and receive is drained until it
            // yields nothing.
            for (int frame = 0; frame < 3; ++frame) encoder.send(picture, frame * 3600, 3600);
            encoder.finish();
            while (encoder.receive()) {
            }
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string printed;
    char buffer[4096];
    // Collects everything the child wrote to stderr until end of file, or until a read error.
    for (ssize_t read; (read = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(read));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child must have exited normally with status 0 and printed nothing at all.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace zorvane::media
