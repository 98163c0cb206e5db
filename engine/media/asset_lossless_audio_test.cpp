/*
 * Checks that WAVE, AIFF, AIFC and FLAC files made by the ffmpeg command line open as one-track
 * assets whose format descriptions match how they were encoded. It also checks that they decode
 * through Reader to exactly the floats ffmpeg decodes. Further tests cover truncated, refused and
 * non-regular files, refused passthrough output, and tags and cover art that must match the items
 * of ffmpeg's own M4A of the same tags. Every file is written into the fixture's folder through
 * file(). A failing ffmpeg command stops a test at its ASSERT.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/asset.h"
#include "engine/media/audio_file.h"
#include "engine/media/media_test_tools.h"
#include "engine/media/reader.h"
#include "platform/fs/regular_file.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::MediaError;
using testing_support::Bytes;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuoted;

using LosslessAudioAssetTest = test_tools::MovieFolderTest;

// A tone of exactly one second at the rate, made by ffmpeg with the output options.
bool makeTone(const std::filesystem::path& path, int rate, int channels, const std::string& options) {
    // The lavfi sine source at the given rate for one second yields exactly rate frames. -ac
    // copies the tone to the channel count, and the options pick the codec and sometimes the
    // format, as "-f aiff" does for the .aifc rows.
    return runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=" +
                      std::to_string(rate) + " -ac " + std::to_string(channels) + " " + options + " " +
                      shellQuoted(path));
}

// What ffmpeg itself decodes of the file, as interleaved 32-bit float.
std::vector<float> ffmpegDecode(const std::filesystem::path& path, const std::filesystem::path& scratch) {
    // Decodes only the audio streams to raw f32le in scratch, the same interleaved float layout
    // decodeAll collects.
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i " + shellQuoted(path) + " -map 0:a -f f32le " +
                           shellQuoted(scratch)));
    const auto bytes = readFile(scratch);
    // Integer division drops any trailing partial float.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

struct Decoded {
    std::vector<float> samples;
    // Stays true only while every buffer's presentation time equals the frames delivered so far at
    // that buffer's rate.
    bool timesFollowOn = true;
    // Counted in frames, not floats.
    std::size_t largestBuffer = 0;
    Reader::Status status = Reader::Status::unknown;
    std::string error;
};

Decoded decodeAll(const Asset& asset) {
    Reader reader(asset);
    auto& output = reader.addAudioOutput(asset.tracks().at(0));
    Decoded decoded;
    // A refused start returns only the status, with no samples.
    if (!reader.startReading()) {
        decoded.status = reader.status();
        return decoded;
    }
    std::int64_t frames = 0;
    while (const auto sample = output.copyNextSample()) {
        const auto& audio = sample->frame->audio.value();
        // Frames are interleaved samples divided by channels; for example, 16384 stereo floats are
        // 8192 frames.
        const auto count = static_cast<std::int64_t>(audio.samples.size()) / audio.channels;
        decoded.timesFollowOn =
            decoded.timesFollowOn && sample->presentationTime == MediaTime(frames, audio.sampleRate);
        decoded.largestBuffer = std::max(decoded.largestBuffer, static_cast<std::size_t>(count));
        decoded.samples.insert(decoded.samples.end(), audio.samples.begin(), audio.samples.end());
        frames += count;
    }
    decoded.status = reader.status();
    decoded.error = reader.error().value_or("");
    return decoded;
}

TEST_F(LosslessAudioAssetTest, EverySampleFormatOpensAsOneTrackAndDecodesAsFfmpegDoes) {
    // entryType is lpcm for PCM and fLaC for FLAC. The byte-order flag is false for the 8-bit AIFF
    // row and for the sowt AIFC row, both read as little-endian. The s24.flac row, encoded from
    // s32, expects 24 bits.
    const struct {
        const char* name;
        const char* options;
        int rate;
        int channels;
        const char* entryType;
        int bits;
        bool isFloat;
        bool bigEndian;
        bool isSigned;
    } cases[] = {
        {"s16.wav", "-c:a pcm_s16le", 44100, 2, "lpcm", 16, false, false, true},
        {"u8.wav", "-c:a pcm_u8", 22050, 1, "lpcm", 8, false, false, false},
        {"s24.wav", "-c:a pcm_s24le", 48000, 2, "lpcm", 24, false, false, true},
        {"s32.wav", "-c:a pcm_s32le", 8000, 1, "lpcm", 32, false, false, true},
        {"float.wav", "-c:a pcm_f32le", 44100, 2, "lpcm", 32, true, false, true},
        {"double.wav", "-c:a pcm_f64le", 16000, 1, "lpcm", 64, true, false, true},
        {"s16.aiff", "-c:a pcm_s16be", 44100, 2, "lpcm", 16, false, true, true},
        {"s24.aiff", "-c:a pcm_s24be", 96000, 2, "lpcm", 24, false, true, true},
        {"s8.aiff", "-c:a pcm_s8", 11025, 1, "lpcm", 8, false, false, true},
        {"sowt.aifc", "-f aiff -c:a pcm_s16le", 44100, 2, "lpcm", 16, false, false, true},
        {"fl32.aifc", "-f aiff -c:a pcm_f32be", 32000, 1, "lpcm", 32, true, true, true},
        {"s16.flac", "-c:a flac", 44100, 2, "fLaC", 16, false, false, true},
        {"s24.flac", "-c:a flac -sample_fmt s32", 48000, 2, "fLaC", 24, false, false, true},
        {"surround.flac", "-c:a flac", 48000, 6, "fLaC", 16, false, false, true},
        {"high-rate.wav", "-c:a pcm_s24le", 192000, 2, "lpcm", 24, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file(c.name);
        ASSERT_TRUE(makeTone(path, c.rate, c.channels, c.options));
        const auto asset = Asset::open(path);
        EXPECT_TRUE(asset.audioContainer().has_value());
        ASSERT_EQ(asset.tracks().size(), 1u);
        const auto& track = asset.tracks().front();
        EXPECT_EQ(track.mediaType, "soun");
        EXPECT_FALSE(asset.hasProtectedContent());
        EXPECT_TRUE(asset.availableChapterLocales().empty());
        // One second exactly, in the rate's own time scale.
        EXPECT_EQ(asset.duration().value, c.rate);
        EXPECT_EQ(asset.duration().timescale, c.rate);
        EXPECT_EQ(track.timeRange.duration, asset.duration());
        ASSERT_EQ(track.formatDescriptions().size(), 1u);
        const auto& description = track.formatDescriptions().front();
        EXPECT_EQ(description.entryType, c.entryType);
        EXPECT_EQ(description.mediaSubType, fourCharCode(c.entryType));
        EXPECT_EQ(description.sampleRate, c.rate);
        EXPECT_EQ(description.channels, c.channels);
        EXPECT_EQ(description.bitsPerChannel, c.bits);
        if (description.entryType == "lpcm") {
            EXPECT_EQ(description.pcmFloat, c.isFloat);
            EXPECT_EQ(description.pcmBigEndian, c.bigEndian);
            EXPECT_EQ(description.pcmSigned, c.isSigned);
        }

        const auto decoded = decodeAll(asset);
        EXPECT_EQ(decoded.status, Reader::Status::completed);
        EXPECT_TRUE(decoded.timesFollowOn);
        // No decoded buffer may exceed 8192 frames.
        EXPECT_LE(decoded.largestBuffer, 8192u);
        const auto expected = ffmpegDecode(path, file("expected.raw"));
        // One second gives rate × channels floats; for example, 44100 × 2 = 88200 for s16.wav.
        EXPECT_EQ(decoded.samples.size(), static_cast<std::size_t>(c.rate) * c.channels);
        EXPECT_TRUE(decoded.samples == expected) << decoded.samples.size() << " against " << expected.size();

        // AudioFile, a second way of opening, must agree on the length in frames and the channel
        // count.
        AudioFile audio(path);
        EXPECT_EQ(audio.length(), c.rate);
        EXPECT_EQ(audio.channels(), c.channels);
    }
}

TEST_F(LosslessAudioAssetTest, AHeaderOnlyWaveOpensWithNoFramesAndReadsNothing) {
    const auto tone = file("tone.wav");
    const auto empty = file("empty.wav");
    ASSERT_TRUE(makeTone(tone, 44100, 2, "-c:a pcm_s16le"));
    // "-t 0" keeps the WAVE header and writes no sample data.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i " + shellQuoted(tone) + " -t 0 -c:a pcm_s16le " +
                           shellQuoted(empty)));
    const auto asset = Asset::open(empty);
    // An empty file still has a valid zero duration in its source rate.
    EXPECT_EQ(asset.duration(), MediaTime(0, 44100));
    const auto decoded = decodeAll(asset);
    EXPECT_EQ(decoded.status, Reader::Status::completed);
    EXPECT_TRUE(decoded.samples.empty());
}

// Where a FLAC file's metadata blocks end and its frames begin.
std::size_t flacFramesStart(const Bytes& bytes) {
    // Starts after the 4-byte "fLaC" signature. Each block header is a byte whose top bit marks
    // the last block, followed by a 24-bit big-endian length. A 34-byte first block that is also
    // the last moves at to 4+4+34 = 42.
    std::size_t at = 4;
    // Stops early when a header would run past the bytes.
    while (at + 4 <= bytes.size()) {
        const bool last = (bytes[at] & 0x80) != 0;
        at += 4 + (std::size_t{bytes[at + 1]} << 16 | std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
        if (last) break;
    }
    return at;
}

TEST_F(LosslessAudioAssetTest, FilesCutShort) {
    // A FLAC's header states its frames: a cut file fails to read to that length, also when no
    // frame is left. A WAVE whose data chunk runs past the file's end holds what is there.
    const struct {
        const char* name;
        const char* options;
        bool headerOnly;
        Reader::Status status;
    } cases[] = {
        {"cut.flac", "-c:a flac", false, Reader::Status::failed},
        {"header.flac", "-c:a flac", true, Reader::Status::failed},
        {"cut.wav", "-c:a pcm_s16le", false, Reader::Status::completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file(c.name);
        ASSERT_TRUE(makeTone(path, 44100, 2, c.options));
        auto bytes = readFile(path);
        // A header-only case keeps just the metadata blocks; the others keep the first half of the
        // file.
        bytes.resize(c.headerOnly ? flacFramesStart(bytes) : bytes.size() / 2);
        testing_support::writeFile(path, bytes);
        const auto asset = Asset::open(path);
        const auto decoded = decodeAll(asset);
        EXPECT_EQ(decoded.status, c.status) << decoded.error;
        if (c.status == Reader::Status::completed) {
            // For the completed stereo WAVE, the frames read (floats divided by 2) must equal the
            // duration the asset reports.
            EXPECT_EQ(static_cast<std::int64_t>(decoded.samples.size()) / 2, asset.duration().value);
        }
        // Every cut case gives less than the full second.
        EXPECT_LT(decoded.samples.size(), 44100u * 2);
    }
}

TEST_F(LosslessAudioAssetTest, RefusedFiles) {
    const auto alaw = file("alaw.wav");
    ASSERT_TRUE(makeTone(alaw, 8000, 1, "-c:a pcm_alaw"));
    // A-law is refused by the demuxer, and the refusal surfaces as MediaError.
    EXPECT_THROW(Asset::open(alaw), MediaError);

    // A header claiming 65535 channels sizes nothing.
    const auto many = file("many.wav");
    ASSERT_TRUE(makeTone(many, 8000, 1, "-c:a pcm_s16le"));
    auto bytes = readFile(many);
    bytes[22] = 0xFF;
    bytes[23] = 0xFF;
    testing_support::writeFile(many, bytes);
    EXPECT_THROW(Asset::open(many), MediaError);

    // The signature alone, nothing a demuxer reads.
    testing_support::writeFile(file("bare.flac"), "fLaC");
    EXPECT_THROW(Asset::open(file("bare.flac")), MediaError);
}

TEST_F(LosslessAudioAssetTest, OnlyRegularFilesOpenAndNothingBlocks) {
    const auto tone = file("tone.flac");
    ASSERT_TRUE(makeTone(tone, 44100, 2, "-c:a flac"));
    std::filesystem::create_symlink(tone, file("link.flac"));
    ASSERT_EQ(::mkfifo(file("x.flac").c_str(), 0600), 0);
    // A symlink is refused even though its target is a valid FLAC.
    EXPECT_THROW(Asset::open(file("link.flac")), platform::fs::NotRegularFileError);
    // An ordinary open of a FIFO for reading waits for a writer, so refusing it up front keeps
    // open from blocking.
    EXPECT_THROW(Asset::open(file("x.flac")), platform::fs::NotRegularFileError);
}

// Lossless audio offers no passthrough: startReading returns false and the status becomes failed.
TEST_F(LosslessAudioAssetTest, SamplesAreNotPassedThrough) {
    const auto path = file("tone.wav");
    ASSERT_TRUE(makeTone(path, 44100, 1, "-c:a pcm_s16le"));
    const auto asset = Asset::open(path);
    Reader reader(asset);
    reader.addPassthroughOutput(asset.tracks().front());
    EXPECT_FALSE(reader.startReading());
    EXPECT_EQ(reader.status(), Reader::Status::failed);
}

std::map<std::string, MetadataItem> byIdentifier(const std::vector<MetadataItem>& items) {
    std::map<std::string, MetadataItem> found;
    // Items without an identifier key under "". On duplicate identifiers emplace keeps the first,
    // so of several covr items only the first is compared.
    for (const auto& item : items) found.emplace(item.identifier.value_or(""), item);
    return found;
}

TEST_F(LosslessAudioAssetTest, CommonTagsAndTheCoverBecomeTheItemsOfAnM4A) {
    const auto cover = file("cover.png");
    // An 8x8 red PNG, later attached to the FLAC as its cover.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=red:size=8x8 -frames:v 1 " +
                           shellQuoted(cover)));
    const auto song = file("song.flac");
    const std::string tags =
        "-metadata title=Song -metadata artist=Someone -metadata album=Record -metadata track=3/12 "
        "-metadata disc=1/2 -metadata genre=Jazz -metadata date=2019 -metadata composer=Writer "
        "-metadata album_artist=Band -metadata comment=Nice -metadata mood=happy ";
    ASSERT_TRUE(runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -i " + shellQuoted(cover) +
        " -map 0 -map 1 -c:a flac -c:v copy -disposition:v attached_pic " + tags + shellQuoted(song)));
    const auto asset = Asset::open(song);
    // The picture is an item, never a track.
    ASSERT_EQ(asset.tracks().size(), 1u);
    const auto items = byIdentifier(asset.metadata());

    // ffmpeg's own M4A of the same tags: the same identifiers and values.
    const auto m4a = file("song.m4a");
    // "-map 0:a" leaves the cover out of the M4A, so the reference gets its covr value from the
    // PNG file instead.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -i " + shellQuoted(song) + " -map 0:a -c:a aac " +
                           shellQuoted(m4a)));
    auto reference = byIdentifier(Asset::open(m4a).metadata());
    reference.erase("itsk/\xC2\xA9too");  // the encoder's name, which the source does not hold
    reference.erase("itsk/covr");
    std::map<std::string, MetadataItem> expected = reference;
    // The expected cover value is the PNG file's bytes exactly as the FLAC carries them.
    expected["itsk/covr"].value = readFile(cover);
    ASSERT_EQ(items.size(), expected.size());
    for (const auto& [identifier, item] : expected) {
        SCOPED_TRACE(identifier);
        ASSERT_TRUE(items.contains(identifier));
        const auto& ours = items.at(identifier);
        EXPECT_EQ(ours.keySpace, "itsk");
        EXPECT_TRUE(ours.value == item.value);
        // Only the cover's value is compared; every other item must also match its whole stored
        // box.
        if (identifier != "itsk/covr") {
            EXPECT_EQ(ours.box, item.box);
        }
    }
    EXPECT_EQ(std::get<std::string>(items.at("itsk/\xC2\xA9nam").value), "Song");
    // "3/12" becomes two zero bytes, number 3, total 12 and two zero bytes.
    EXPECT_EQ(std::get<Bytes>(items.at("itsk/trkn").value), (Bytes{0, 0, 0, 3, 0, 12, 0, 0}));
}

TEST_F(LosslessAudioAssetTest, EachContainerGivesItsTitle) {
    // One title tag per container must reach the same ©nam item.
    for (const char* name : {"titled.wav", "titled.aiff", "titled.flac"}) {
        SCOPED_TRACE(name);
        const auto path = file(name);
        // No codec option is given, so each extension's default ffmpeg codec is used.
        ASSERT_TRUE(makeTone(path, 44100, 1, "-metadata title=Tune"));
        const auto items = byIdentifier(Asset::open(path).metadata());
        ASSERT_TRUE(items.contains("itsk/\xC2\xA9nam"));
        EXPECT_EQ(std::get<std::string>(items.at("itsk/\xC2\xA9nam").value), "Tune");
    }
}

}  // namespace
}  // namespace zorvane::media
