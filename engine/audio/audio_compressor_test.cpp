/*
 * Tests audio recompression on tones made with ffmpeg, cross-checked with ffprobe and ffmpeg's own
 * decoding. Helpers make tones, read stream fields, decode through both ffmpeg and the media
 * layer, turn a thrown failure into its reason string, and overwrite bytes inside a box.
 * AudioCompressorTest compresses at standard effort into a per-test folder. CandidateTest first
 * writes a valid candidate from a tagged tone, and each case then alters a copy of it before
 * validation. The pump tests drive startPump and AudioExport::pumpSamples with fakes to check each
 * failure's reason and what it cancels.
 */
#include "engine/audio/audio_compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "engine/audio/audio_export.h"
#include "engine/audio/audio_pump_fakes.h"
#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/media/asset.h"
#include "engine/media/audio_file.h"
#include "engine/media/media_test_tools.h"
#include "engine/media/writer.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using testing_fakes::FakeSink;
using testing_fakes::FakeSource;

using media::test_tools::be32;
using media::test_tools::commandOutput;
using testing_support::shellQuoted;

// A 1 kHz tone of the given frames as AAC at 256 kbit/s, with further ffmpeg options.
bool makeTone(const std::filesystem::path& path, const std::string& options = "",
              std::int64_t frames = 144000, int rate = 48000, int channels = 2,
              const std::string& inputs = "") {
    // The bit rate is 128 kbit/s per channel, so the default stereo tone gets 256k. inputs is
    // placed right after the sine input, so the tone stays input 0 and any added input is input 1.
    // inputs must end in a space because "-af" follows it directly. atrim ends at an exact sample
    // count: 144000 frames at 48000 Hz are 3 s.
    return testing_support::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(rate) +
        " " + inputs + "-af atrim=end_sample=" + std::to_string(frames) + " -ac " + std::to_string(channels) +
        " -c:a aac -b:a " + std::to_string(128 * channels) + "k " + options + " " + shellQuoted(path));
}

// csv=p=0 drops the section name, so the output is the bare values separated by commas, each
// section on its own line ending in a newline; tests compare against text like "Harbour\n".
std::string probe(const std::filesystem::path& path, const std::string& entries) {
    return commandOutput("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + shellQuoted(path));
}

// Decodes the first audio stream to raw little-endian 32-bit floats in a file beside the path,
// interleaved by channel, as the reference the media layer's decoding is compared against.
std::vector<float> ffmpegDecode(const std::filesystem::path& path) {
    const auto raw = path.string() + ".f32";
    EXPECT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error -y -i " + shellQuoted(path) +
                                            " -map 0:a:0 -f f32le -c:a pcm_f32le " + shellQuoted(raw)));
    const auto bytes = testing_support::readFile(raw);
    // Integer division drops any trailing partial float.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Every frame the file presents, read through the layer.
std::vector<float> layerDecode(const std::filesystem::path& path) {
    // Reads in chunks of 8192 until read returns 0 and appends the whole buffer after each call,
    // so the loop relies on each call leaving only what it just read in buffer.
    media::AudioFile file(path);
    std::vector<float> all, buffer;
    while (file.read(buffer, 8192) > 0) all.insert(all.end(), buffer.begin(), buffer.end());
    return all;
}

// Maps the outcome of work to a string: the compressor's failure reason, "cancelled", "other: "
// plus the message for any other standard exception, or "passed" when nothing was thrown. Failure
// is caught before std::exception, so its own reason wins even if it derives from it.
std::string reasonOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const AudioCompressor::Failure& failure) {
        return failure.reason();
    } catch (const platform::Cancelled&) {
        return "cancelled";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "passed";
}

// Overwrites bytes at an offset into the payload of the n-th box of the type.
void patchBox(const std::filesystem::path& path, std::string_view type, std::size_t offset,
              const testing_support::Bytes& replacement, int skip = 0) {
    // The type's four characters are searched for skip + 1 times. Each later search starts four
    // bytes past the previous match, so the same tag is not found again.
    auto bytes = testing_support::readFile(path);
    auto at = bytes.begin();
    for (int i = 0; i <= skip; ++i) {
        at = std::search(i == 0 ? bytes.begin() : at + 4, bytes.end(), type.begin(), type.end());
        // A fatal assertion in a void helper only returns from the helper, so callers must check
        // HasFatalFailure to stop.
        ASSERT_NE(at, bytes.end()) << type;
    }
    // The offset counts from the first byte after the type tag: for a full box, offset 0 is the
    // version byte and 4 is the first field after the flags. offset plus the replacement must stay
    // within the file.
    std::copy(replacement.begin(), replacement.end(), at + 4 + static_cast<std::ptrdiff_t>(offset));
    testing_support::writeFile(path, bytes);
}

class AudioCompressorTest : public ::testing::Test {
protected:
    testing_support::IsolatedHome home;
    testing_support::TempDir folder;
    std::filesystem::path file(const std::string& name) { return folder / name; }

    // Always standard effort; the test of identical bytes across efforts calls the compressor
    // directly for maximum.
    CodecOutput compress(const std::filesystem::path& source, const std::filesystem::path& destination,
                         CompressionLevel level = CompressionLevel::optimal) {
        return AudioCompressor().compress(source, destination, level, CompressionEffort::standard);
    }
};

// Runs for both an audio-only M4A and an MP4 with a video track. The layer must present exactly
// 144000 stereo frames and match ffmpeg's decoding within 1e-6.
TEST_F(AudioCompressorTest, DecodedAudioPresentsExactlyTheFramesTheEditNames) {
    // 3 s at 48 kHz: the edit's duration in milliseconds names the tone's frames exactly.
    for (const auto& name : {"tone.m4a", "movie.mp4"}) {
        SCOPED_TRACE(name);
        const auto path = file(name);
        // For the movie, the test pattern is input 1, both streams are mapped explicitly, and
        // -shortest ends the file with the tone's 3 s.
        ASSERT_TRUE(makeTone(
            path,
            std::string(name) == std::string("movie.mp4") ? "-map 0:a -map 1:v -c:v libx264 -shortest" : "",
            144000, 48000, 2,
            std::string(name) == std::string("movie.mp4")
                ? "-f lavfi -i testsrc2=size=64x48:rate=25:duration=3 "
                : ""));
        const media::AudioFile audio(path);
        EXPECT_EQ(audio.length(), 144000);
        const auto ours = layerDecode(path);
        ASSERT_EQ(ours.size(), 144000u * 2);
        const auto theirs = ffmpegDecode(path);
        // ffmpeg's output may run longer than the layer's, so only the layer's count is fixed and
        // the two must agree over its length.
        ASSERT_GE(theirs.size(), ours.size());
        // Stepping by 997 spreads the checks across both channels and the whole tone without
        // comparing every float.
        for (std::size_t i = 0; i < ours.size(); i += 997) ASSERT_NEAR(ours[i], theirs[i], 1e-6) << i;
    }
}

// A tone with a cover image, a title, a track number and a French language tag is compressed at
// optimal. Its codec, language, durations, frame count, title, snapshot and marker are then
// checked against the source.
TEST_F(AudioCompressorTest, AStereoToneIsRecompressedAndProvenTheSame) {
    const auto cover = file("cover.png");
    ASSERT_TRUE(testing_support::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=red:size=32x32 -frames:v 1 " + shellQuoted(cover)));
    const auto source = file("song.m4a");
    ASSERT_TRUE(makeTone(
        source,
        "-map 0:a -map 1:v -c:v png -disposition:v attached_pic -metadata title=Harbour -metadata track=3 "
        "-metadata:s:a:0 language=fra",
        144000, 48000, 2, "-i " + shellQuoted(cover) + " "));
    const auto original = media::Asset::open(source);
    // The attached picture is not counted among the tracks, so the source presents one track.
    ASSERT_EQ(original.tracks().size(), 1u);
    ASSERT_GE(original.metadata().size(), 3u);
    const auto candidate = file("candidate.m4a");
    const auto output = compress(source, candidate);
    ASSERT_TRUE(output.isWrote());
    // Only the first 14 characters are compared: codec, rate, channels and the leading digits of
    // the bit rate.
    EXPECT_EQ(probe(candidate, "stream=codec_name,sample_rate,channels,bit_rate").substr(0, 14),
              "aac,48000,2,16");
    const auto written = media::Asset::open(candidate);
    const auto& track = written.tracks().at(0);
    EXPECT_EQ(track.languageCode, "fra");
    EXPECT_EQ(written.duration(), original.duration());
    EXPECT_EQ(track.timeRange.duration, original.tracks()[0].timeRange.duration);
    EXPECT_EQ(media::AudioFile(candidate).length(), 144000);
    EXPECT_EQ(probe(candidate, "format_tags=title"), "Harbour\n");
    // Snapshots of candidate and source must be equal, so whatever a snapshot records survives the
    // rewrite.
    EXPECT_EQ(AudioCompressor::takeSnapshot(candidate), AudioCompressor::takeSnapshot(source));
    EXPECT_EQ(reasonOf([&] { AudioCompressor::validateCandidate(source, candidate); }), "passed");
    // The written file carries a generation marker that names the level it was made at.
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::audio, candidate);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->level, CompressionLevel::optimal);

    // Marked: again at optimal it is done; hard goes further.
    EXPECT_EQ(compress(candidate, file("again.m4a")).reason(), CodecDeclineReason::alreadyProcessed());
    EXPECT_TRUE(compress(candidate, file("harder.m4a"), CompressionLevel::hard).isWrote());

    // Both efforts give the same bytes.
    const auto maximum = file("maximum.m4a");
    // Maximum effort must write bytes identical to standard effort's candidate for this tone.
    AudioCompressor().compress(source, maximum, CompressionLevel::optimal, CompressionEffort::maximum);
    EXPECT_EQ(testing_support::readFile(maximum), testing_support::readFile(candidate));
}

// Worked bounds: 168000 is 5% above 160000, so a stereo optimal rate of 168000 or less is not
// processed and 168001 is. 50400 is the same bound over 48000 for mono at hard. An infinite rate
// is never processed.
TEST_F(AudioCompressorTest, TheDataRateMustExceedTheTargetByMoreThanFivePercent) {
    struct Case {
        float rate;
        int channels;
        CompressionLevel level;
        bool processed;
    };
    for (const auto& c :
         {Case{168000, 2, CompressionLevel::optimal, false},
          Case{167000, 2, CompressionLevel::optimal, false}, Case{168001, 2, CompressionLevel::optimal, true},
          Case{50400, 1, CompressionLevel::hard, false}, Case{50401, 1, CompressionLevel::hard, true},
          Case{235201, 2, CompressionLevel::light, true},
          Case{std::numeric_limits<float>::infinity(), 2, CompressionLevel::hard, false}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(AudioCompressor::exceedsTarget(c.rate, c.channels, c.level), c.processed);
    }
}

// Each case builds a source the rewrite cannot carry and expects either a decline with
// unsupportedAudioVariant, a Failure with a named reason, or some other exception. No case may
// leave an output file.
TEST_F(AudioCompressorTest, StructuresTheRewriteCannotCarryAreDeclined) {
    const auto decline = CodecDeclineReason::unsupportedAudioVariant();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"surround.m4a", [](const auto& p) { ASSERT_TRUE(makeTone(p, "", 48000, 48000, 6)); }, "declined"},
        {"alac.m4a",
         [](const auto& p) {
             ASSERT_TRUE(testing_support::runCommand(
                 "ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -c:a alac " + shellQuoted(p)));
         },
         "declined"},
        {"he-aac.m4a",
         [](const auto& p) {
             // The first config pair found after the esds tag is taken as the AudioSpecificConfig,
             // and only its first byte is replaced; the test fails if no pair is found.
             ASSERT_TRUE(makeTone(p));
             // Object type 5 in the AudioSpecificConfig's first five bits.
             auto bytes = testing_support::readFile(p);
             const std::string_view esds("esds");
             const testing_support::Bytes config{0x11, 0x90};
             const auto box = std::search(bytes.begin(), bytes.end(), esds.begin(), esds.end());
             const auto at = std::search(box, bytes.end(), config.begin(), config.end());
             ASSERT_NE(at, bytes.end());
             at[0] = 0x29;
             testing_support::writeFile(p, bytes);
         },
         "declined"},
        {"two-tracks.m4a", [](const auto& p) { ASSERT_TRUE(makeTone(p, "-map 0:a -map 0:a -f ipod")); },
         "declined"},
        {"chapters.m4a",
         [](const auto& p) {
             ASSERT_TRUE(makeTone(p, "-metadata title=Harbour"));
             // A chapter-list box under the user data declines.
             media::test_tools::renameBox(p, "meta", "chpl", "udta");
         },
         "declined"},
        {"enca.m4a",
         [](const auto& p) {
             ASSERT_TRUE(makeTone(p));
             // Renaming the sample entry to enca marks the audio as encrypted, and the rewrite
             // declines it.
             media::test_tools::renameBox(p, "mp4a", "enca");
         },
         "declined"},
        {"no-tracks.m4a",
         [](const auto& p) {
             ASSERT_TRUE(makeTone(p));
             // With the track box renamed to free no track is left, which throws a Failure with
             // its own reason instead of declining.
             media::test_tools::renameBox(p, "trak", "free");
         },
         "No readable audio track"},
        {"two-movies.m4a",
         [](const auto& p) {
             ASSERT_TRUE(makeTone(p));
             // Appending an encoded copy of the movie box gives the file two movie boxes; this is
             // expected to throw some exception other than a Failure.
             const auto movie = ISOBaseMedia::readMovie(p);
             auto bytes = testing_support::readFile(p);
             const auto encoded = movie.atom.encoded();
             bytes.insert(bytes.end(), encoded.begin(), encoded.end());
             testing_support::writeFile(p, bytes);
         },
         "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = file(c.name);
        c.make(source);
        // A fatal assertion inside make only leaves the lambda, so the test stops here instead of
        // compressing a half-made source.
        if (HasFatalFailure()) return;
        std::string outcome;
        try {
            const auto output = compress(source, file(std::string("out-") + c.name));
            // Any returned outcome other than this decline, including a write, counts as not
            // declined.
            outcome = output.reason() == decline ? "declined" : "not declined";
        } catch (const AudioCompressor::Failure& failure) {
            outcome = failure.reason();
        } catch (const std::exception&) {
            outcome = "other";
        }
        EXPECT_EQ(outcome, c.expected);
        // Neither a decline nor a failure may leave a destination file.
        EXPECT_FALSE(std::filesystem::exists(file(std::string("out-") + c.name)));
    }
}

// One second of noise is written to start at 0.5 s through the media writer, so the track's edit
// list holds an empty edit followed by a media edit. Both that list and a list of two media edits
// must decline.
TEST_F(AudioCompressorTest, EditListsTheRewriteCannotCarryAreDeclinedBeforeDecoding) {
    // A tone written to start half a second in: an empty edit before the media.
    const auto late = file("late.m4a");
    {
        media::Writer writer(late, media::FileType::m4a);
        auto input = std::make_shared<media::WriterInput>(media::AudioSettings{48000, 2, 256000});
        writer.addInput(input);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime(0, 1));
        media::Sample sample;
        sample.presentationTime = MediaTime(1, 2);
        sample.frame = media::Frame{};
        // 48000 stereo frames, interleaved: one second.
        std::vector<float> noise(48000 * 2);
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<float>((i * 7919 % 1000) / 1000.0 - 0.5);
        sample.frame->audio = platform::media::DecodedAudio{noise, 48000, 2, 0, 48000};
        ASSERT_TRUE(input->appendSample(sample));
        ASSERT_TRUE(writer.finishWriting());
    }
    const auto asset = media::Asset::open(late);
    ASSERT_EQ(asset.tracks().at(0).edits.size(), 2u);
    EXPECT_EQ(compress(late, file("out-late.m4a")).reason(), CodecDeclineReason::unsupportedAudioVariant());
    // The empty edit made a media edit: two media edits.
    patchBox(late, "elst", 12, be32(0));
    EXPECT_EQ(compress(late, file("out-two.m4a")).reason(), CodecDeclineReason::unsupportedAudioVariant());
}

// Each test starts from a tagged tone and its optimal candidate. patched works on a copy, so every
// case alters a fresh file and the candidate itself stays intact.
class CandidateTest : public AudioCompressorTest {
protected:
    std::filesystem::path source, candidate;
    void SetUp() override {
        source = file("song.m4a");
        ASSERT_TRUE(
            makeTone(source, "-metadata title=Harbour -metadata artist=Quay -metadata:s:a:0 language=fra"));
        candidate = file("candidate.m4a");
        ASSERT_TRUE(compress(source, candidate).isWrote());
    }
    std::string validate(const std::filesystem::path& changed) {
        // Maps validation to "passed", a Failure's reason or another outcome string, just as
        // reasonOf does.
        return reasonOf([&] { AudioCompressor::validateCandidate(source, changed); });
    }
    std::filesystem::path patched(const std::string& name,
                                  const std::function<void(const std::filesystem::path&)>& edit) {
        const auto path = file(name);
        std::filesystem::copy_file(candidate, path);
        edit(path);
        return path;
    }
};

// Each patch changes one property or metadata item of the candidate and must be refused. Both the
// unchanged copy and a reordered item list pass, and a changed brand is refused as a container
// change.
TEST_F(CandidateTest, EveryPropertyAndItemMustStayTheSame) {
    const std::string changed = "Audio properties or metadata changed";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> edit;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"unchanged.m4a", [](const auto&) {}, "passed"},
        {"shorter.m4a",
         [](const auto& p) {
             const auto asset = media::Asset::open(p);
             // The last edit's duration minus one is written over the first entry's segment
             // duration at offset 8, which assumes the candidate has a single edit.
             const auto length = asset.tracks()[0].edits.back().segmentDuration;
             patchBox(p, "elst", 8, be32(static_cast<std::uint32_t>(length - 1)));
         },
         changed},
        {"no-language.m4a",
         [](const auto& p) {
             // Offset 20 in a version-0 media header is the packed language code; zeroing it drops
             // the language.
             patchBox(p, "mdhd", 20, {0, 0});
         },
         changed},
        {"disabled.m4a", [](const auto& p) { patchBox(p, "tkhd", 3, {2}); }, changed},
        {"quieter.m4a",
         [](const auto& p) {
             // Offset 36 in a version-0 track header is the 8.8 fixed-point volume; 0x0080 is 0.5.
             patchBox(p, "tkhd", 36, {0, 0x80});
         },
         changed},
        {"data-type.m4a", [](const auto& p) { patchBox(p, "data", 3, {2}); }, changed},
        {"locale.m4a",
         [](const auto& p) {
             // Overwrites the first data item's four-byte locale.
             patchBox(p, "data", 4, {'U', 'S', 0x15, 0xC7});
         },
         changed},
        {"reordered.m4a",
         [](const auto& p) {
             // The first two items of the list swapped.
             auto bytes = testing_support::readFile(p);
             const std::string_view ilst("ilst");
             // Points at the first item's size, four bytes after the ilst tag.
             const auto at = std::search(bytes.begin(), bytes.end(), ilst.begin(), ilst.end()) + 4;
             const auto size = [](auto it) {
                 // A big-endian 32-bit size that counts the item's own header, so adding it to a
                 // start reaches the next item.
                 return (std::size_t{it[0]} << 24) | (std::size_t{it[1]} << 16) | (std::size_t{it[2]} << 8) |
                        it[3];
             };
             const auto first = size(at), second = size(at + static_cast<std::ptrdiff_t>(first));
             // Rotating the first item to after the second swaps them in place and keeps the
             // list's total size unchanged.
             std::rotate(at, at + static_cast<std::ptrdiff_t>(first),
                         at + static_cast<std::ptrdiff_t>(first + second));
             testing_support::writeFile(p, bytes);
         },
         "passed"},
        // Named .m4a, the same file is audio by its tracks.
        {"isom.mp4", [](const auto& p) { patchBox(p, "ftyp", 0, testing_support::bytesOf("isom")); },
         "Audio container changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(patched(c.name, c.edit)), c.expected);
    }
    const auto twoTracks = file("two-tracks.m4a");
    // A freshly made two-track file, not a patched candidate, is refused as a codec or track
    // change.
    ASSERT_TRUE(makeTone(twoTracks, "-map 0:a -map 0:a -f ipod"));
    EXPECT_EQ(validate(twoTracks), "Audio codec or tracks changed");
}

// 2021-06-05T14:03:00Z in seconds since 1904, as a movie header states it.
constexpr std::uint32_t phoneDate = 3705746580u;

// The source's creation time must survive compression, and validation must refuse a candidate
// whose movie header lost or moved it. A source without one constrains nothing.
TEST_F(AudioCompressorTest, TheRecordingDateIsKeptAndACandidateThatLostItIsRefused) {
    const auto dated = file("dated.m4a");
    ASSERT_TRUE(makeTone(dated, "-metadata creation_time=2021-06-05T14:03:00Z", 96000));
    ASSERT_EQ(media::Asset::open(dated).creationTime(), phoneDate);
    const auto candidate = file("candidate.m4a");
    ASSERT_TRUE(compress(dated, candidate).isWrote());
    EXPECT_EQ(media::Asset::open(candidate).creationTime(), phoneDate);
    // ffprobe also shows the time on the stream, so the audio track carries it as well as the
    // movie header.
    EXPECT_EQ(probe(candidate, "stream_tags=creation_time"), "2021-06-05T14:03:00.000000Z\n");
    EXPECT_EQ(reasonOf([&] { AudioCompressor::validateCandidate(dated, candidate); }), "passed");

    const auto withDate = [&](const std::string& name, std::uint32_t date) {
        const auto path = file(name);
        std::filesystem::copy_file(candidate, path);
        // Offset 4 in a version-0 movie header is its creation time.
        patchBox(path, "mvhd", 4, be32(date));
        return path;
    };
    const std::string lost = "Recording date was lost";
    // Both zero and a time one second later are refused as lost, so the time must match exactly.
    EXPECT_EQ(reasonOf([&] { AudioCompressor::validateCandidate(dated, withDate("undated.m4a", 0)); }), lost);
    EXPECT_EQ(
        reasonOf([&] { AudioCompressor::validateCandidate(dated, withDate("later.m4a", phoneDate + 1)); }),
        lost);

    // An original without a date binds nothing.
    const auto plain = file("plain.m4a");
    ASSERT_TRUE(makeTone(plain, "", 96000));
    ASSERT_EQ(media::Asset::open(plain).creationTime(), 0u);
    const auto plainCandidate = file("plain-candidate.m4a");
    ASSERT_TRUE(compress(plain, plainCandidate).isWrote());
    EXPECT_EQ(media::Asset::open(plainCandidate).creationTime(), 0u);
    EXPECT_EQ(reasonOf([&] { AudioCompressor::validateCandidate(plain, plainCandidate); }), "passed");
    // Even a dated candidate passes against an undated source.
    EXPECT_EQ(reasonOf([&] { AudioCompressor::validateCandidate(plain, candidate); }), "passed");
}

// decode must read exactly the frames it is told to expect. One extra expected frame is a duration
// change, a file cut short ends early, and a cancelled token stops it.
TEST_F(CandidateTest, TheDecodeCountsEveryFrameAndStops) {
    const auto token = std::make_shared<platform::TranscodeCancellation>();
    const auto frames = media::AudioFile(candidate).length();
    // The same token is passed to every decode, so it must stay uncancelled until the last check.
    EXPECT_EQ(reasonOf([&] { AudioCompressor::decode(candidate, token, frames); }), "passed");
    EXPECT_EQ(reasonOf([&] { AudioCompressor::decode(candidate, token, frames + 1); }),
              "Decoded audio duration changed");
    // The media data cut short, the movie box (written first) kept.
    const auto cut = file("cut.m4a");
    {
        const auto asset = media::Asset::open(source);
        media::Reader reader(asset);
        auto& output = reader.addPassthroughOutput(asset.tracks()[0]);
        media::Writer writer(cut, media::FileType::m4a);
        // The movie box is written before the media data, so cutting the file's end removes only
        // samples.
        writer.setShouldOptimizeForNetworkUse(true);
        auto input =
            std::make_shared<media::WriterInput>("soun", asset.tracks()[0].formatDescriptions().at(0));
        writer.addInput(input);
        ASSERT_TRUE(reader.startReading());
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime(0, 1));
        while (const auto sample = output.copyNextSample()) ASSERT_TRUE(input->appendSample(*sample));
        ASSERT_TRUE(writer.finishWriting());
    }
    // The media data box's 64-bit size shrinks with the file, so the box reader still reads it.
    auto bytes = testing_support::readFile(cut);
    const std::string_view mdat("mdat");
    // Points at the size field after the mdat tag, read as an eight-byte big-endian value.
    const auto at = std::search(bytes.begin(), bytes.end(), mdat.begin(), mdat.end()) + 4;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | at[i];
    // The box and the file shrink by the same 20000 bytes, so the box still ends exactly at the
    // file's end.
    size -= 20000;
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    bytes.resize(bytes.size() - 20000);
    testing_support::writeFile(cut, bytes);
    // 144000 is the source tone's frame count, which the truncated data no longer reaches.
    EXPECT_EQ(reasonOf([&] { AudioCompressor::decode(cut, token, 144000); }),
              "Audio ended before its declared duration");
    // Once the shared token is cancelled, even the intact candidate's decode ends as cancelled.
    token->cancel();
    EXPECT_EQ(reasonOf([&] { AudioCompressor::decode(candidate, token, frames); }), "cancelled");
}

// Each fake arrangement must give its reason through startPump and, as cannotConvert, through
// AudioExport::pumpSamples. Failures before the finish is asked for cancel both reader and writer;
// those after it cancel neither.
TEST(AudioSamplePumpTest, EachFailureGivesItsReasonAndCancelsWhatItSays) {
    struct Case {
        const char* name;
        std::function<void(FakeSource&, FakeSink&, platform::TranscodeCancellation&)> arrange;
        std::string expected;
        bool cancelsBoth;
    };
    const std::vector<Case> cases{
        {"runs through", [](auto&, auto&, auto&) {}, "passed", false},
        {"stopped first", [](auto&, auto&, auto& token) { token.cancel(); }, "cancelled", true},
        {"writer will not start", [](auto&, auto& sink, auto&) { sink.starts = false; },
         "Couldn't start audio encoding", true},
        {"reader will not start", [](auto& source, auto&, auto&) { source.starts = false; },
         "Couldn't start audio encoding", true},
        {"reader failed", [](auto& source, auto&, auto&) { source.completes = false; },
         "Couldn't decode all audio samples", true},
        {"append refused", [](auto&, auto& sink, auto&) { sink.accepts = false; },
         "Couldn't write audio sample", true},
        {"writer stopped", [](auto&, auto& sink, auto&) { sink.ready = sink.writing = false; },
         "Audio writing stopped", true},
        {"stopped after the finish was asked",
         [](auto&, auto& sink, auto& token) { sink.onFinish = [&token] { token.cancel(); }; }, "cancelled",
         false},
        {"writer did not complete", [](auto&, auto& sink, auto&) { sink.completes = false; },
         "Couldn't finish audio writing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        FakeSink sink;
        auto token = std::make_shared<platform::TranscodeCancellation>();
        c.arrange(source, sink, *token);
        // The work holds the fakes, a 2 s duration, the token and no progress reporter.
        const AudioCompressor::Work work{&source, &sink, MediaTime(2, 1), token, nullptr};
        EXPECT_EQ(reasonOf([&] { AudioCompressor::startPump(work); }), c.expected);
        EXPECT_EQ(source.cancelled, c.cancelsBoth);
        EXPECT_EQ(sink.cancelled, c.cancelsBoth);

        // The export runs the same loop: each of these reasons is its cannotConvert.
        FakeSource exportSource;
        FakeSink exportSink;
        auto exportToken = std::make_shared<platform::TranscodeCancellation>();
        c.arrange(exportSource, exportSink, *exportToken);
        std::string exportResult = "passed";
        try {
            AudioExport::pumpSamples({&exportSource, &exportSink, MediaTime(2, 1), exportToken, nullptr});
        } catch (const CompressionError::ExportFailure& failure) {
            exportResult = failure.rawValue();
        } catch (const platform::Cancelled&) {
            exportResult = "cancelled";
        }
        EXPECT_EQ(exportResult,
                  c.expected == "passed" || c.expected == "cancelled" ? c.expected : "cannotConvert");
        // For the export only the source's cancellation is checked.
        EXPECT_EQ(exportSource.cancelled, c.cancelsBoth);
    }
}

// Sample times -1, 0.5 and 3 over a 2 s duration give 0, 0.25 and 1: each time is divided by the
// duration and the result is clamped to [0, 1].
TEST(AudioSamplePumpTest, ProgressIsTheTimeOverTheDurationClamped) {
    FakeSource source;
    source.times = {-1, 0.5, 3};
    FakeSink sink;
    std::vector<double> fractions;
    auto report = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress& progress) { fractions.push_back(progress.fraction); });
    const AudioCompressor::Work work{&source, &sink, MediaTime(2, 1),
                                     std::make_shared<platform::TranscodeCancellation>(), report};
    AudioCompressor::startPump(work);
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.25, 1}));
}

}  // namespace
}  // namespace zorvane
