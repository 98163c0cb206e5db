/*
 * Exercises the Matroska reader and converter on synthetic files assembled with the matroska_test
 * builders (file, tracks, cluster, simpleBlock, element). Bytes go through
 * MatroskaExport::parseContainer, then collectPackets splits blocks into packets whose times,
 * durations, keyframe marks and byte ranges are checked. Later groups call the per-track helpers
 * directly on hand-built TrackInfo values: video and audio codec routing, subtitle carrying and
 * cue styling, pixel shape, and the sample-buffer builders for video, PCM, timed text and Opus.
 * Refusals are checked as the CompressionError::ExportFailure value thrown, captured by the
 * refusal helper, so each case names the exact reason a file or track is rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/video/matroska/matroska_export.h"
#include "engine/video/matroska/matroska_test_tools.h"

namespace zorvane {
namespace {

using namespace matroska_test;
using Failure = CompressionError::ExportFailure;

// A default recipe. The tests read it back as a VP9 track numbered 1 and 64 pixels wide, so it
// serves as the single video track most files need.
const TrackRecipe vp9{};

// Puts the info and tracks elements ahead of the clusters, all inside one file. infoElement lets a
// case vary the timecode scale; info(0) is refused further down.
Bytes simpleFile(const Bytes& clusters, const std::vector<TrackRecipe>& recipes = {vp9},
                 const Bytes& infoElement = info()) {
    return file(cat({infoElement, tracks(recipes), clusters}));
}

// One cluster at time 0 holding a three-byte keyframe for track 1, which is enough for a file to
// parse and to yield one packet.
Bytes oneFrame() {
    return cluster(0, simpleBlock(1, 0, true, {1, 2, 3}));
}

// Runs body and returns the export failure it threw, or nullopt when it returned normally. Any
// other exception is not caught here and fails the test.
template <class F>
std::optional<Failure::Value> refusal(F&& body) {
    try {
        body();
    } catch (const Failure& failure) {
        return failure.value;
    }
    return std::nullopt;
}

// Parses the bytes and collects packets for the wanted tracks only, track 1 by default, so lacing
// tests see the video frames alone.
std::vector<MatroskaExport::Packet> packets(const Bytes& bytes, std::set<std::uint64_t> wanted = {1}) {
    const auto container = MatroskaExport::parseContainer(bytes);
    return MatroskaExport::collectPackets(wanted, container);
}

TEST(MatroskaReading, ReadsTracksTimesAndKeepsTheFramesAsRangesOfTheInput) {
    auto audio = trackSpec(2, 2, "A_OPUS");
    // Track 1 has blocks at 100 - 5 and 200 + 3, and track 2 has one at 100. The expected values
    // show that block offsets add to the cluster time at one millisecond a tick, giving 95, 100
    // and 203 ms.
    const auto bytes =
        simpleFile(cat({cluster(100, cat({simpleBlock(1, -5, true, {9, 9}), simpleBlock(2, 0, false, {7})})),
                        cluster(200, simpleBlock(1, 3, false, {8}))}),
                   {vp9, audio});
    const auto container = MatroskaExport::parseContainer(bytes);
    EXPECT_EQ(container.video.codecID, "V_VP9");
    EXPECT_EQ(container.video.width, 64);
    ASSERT_EQ(container.audioTracks.size(), 1u);
    EXPECT_EQ(container.audioTracks[0].channels, 2u);
    EXPECT_EQ(container.audioTracks[0].sampleRate, 48000);
    // Packets come back in file order across tracks and clusters, so the track-2 block sits
    // between the two track-1 blocks.
    const auto frames = MatroskaExport::collectPackets({1, 2}, container);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].timestampNanos, 95'000'000);
    EXPECT_TRUE(frames[0].keyframe);
    // A packet keeps only a range into the input. container.bytes resolves that range, here to the
    // two payload bytes of the first block.
    EXPECT_EQ(container.bytes(frames[0].range).size(), 2u);
    EXPECT_EQ(frames[1].trackNumber, 2u);
    EXPECT_FALSE(frames[1].keyframe);
    EXPECT_EQ(frames[2].timestampNanos, 203'000'000);
    // Asking for track 2 alone filters the result down to its single block.
    EXPECT_EQ(MatroskaExport::collectPackets({2}, container).size(), 1u);
}

// Subtitle tracks are kept with how their frames are stored; an encoding that cannot be unpacked,
// or an entry that does not read, marks the track, never the file. Video and audio tracks with
// any encoding are refused.
TEST(MatroskaReading, KeepsSubtitleTracksWithTheirFrameEncodingAndRefusesEncodedVideo) {
    using Encoding = MatroskaExport::FrameEncoding;
    // These two wrap their fields in the element IDs that the case labels below refer to. Each
    // case nests them inside the encodings element it adds to the track entry.
    const auto encoding = [](const Bytes& fields) { return element(0x6240, fields); };
    const auto compression = [](const Bytes& fields) { return element(0x5034, fields); };
    struct Case {
        const char* what;
        Bytes extra;
        Encoding encoding;
        Bytes strippedHeader;
    };
    // Zlib comes from a single compression entry with no algorithm or with algorithm 0, and a
    // stripped header from algorithm 3 with its header bytes. Other algorithms, encryption, a
    // missing compression element, two entries or unreadable bytes give unsupported. An entry
    // marked for the codec's private data only leaves frames as stored.
    const Case cases[] = {
        {"no encodings", {}, Encoding::none, {}},
        {"empty encodings", element(0x6D80, {}), Encoding::none, {}},
        {"zlib", element(0x6D80, encoding(compression({}))), Encoding::zlib, {}},
        {"zlib by name", element(0x6D80, encoding(compression(uintElement(0x4254, 0)))), Encoding::zlib, {}},
        {"header stripped",
         element(0x6D80, encoding(compression(cat({uintElement(0x4254, 3), element(0x4255, {'1', '\n'})})))),
         Encoding::strippedHeader,
         {'1', '\n'}},
        {"bzlib", element(0x6D80, encoding(compression(uintElement(0x4254, 1)))), Encoding::unsupported, {}},
        {"encrypted",
         element(0x6D80, encoding(cat({uintElement(0x5033, 1), element(0x5035, {})}))),
         Encoding::unsupported,
         {}},
        {"compression without its element", element(0x6D80, encoding({})), Encoding::unsupported, {}},
        {"only the codec's private data",
         element(0x6D80, encoding(cat({uintElement(0x5032, 2), compression({})}))),
         Encoding::none,
         {}},
        {"two encodings",
         element(0x6D80, cat({encoding(compression({})), encoding(compression({}))})),
         Encoding::unsupported,
         {}},
        {"an encoding that does not read",
         element(0x6D80, Bytes{0x62, 0x40, 0x85, 0x50}),
         Encoding::unsupported,
         {}},
    };
    // Each case attaches its extra bytes to subtitle track 3 next to the VP9 track. The file must
    // still parse, since an encoding problem is recorded on the track rather than thrown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto subtitles = trackSpec(3, 17, "S_TEXT/UTF8");
        subtitles.extra = c.extra;
        const auto container = MatroskaExport::parseContainer(simpleFile(oneFrame(), {vp9, subtitles}));
        ASSERT_EQ(container.subtitleTracks.size(), 1u);
        EXPECT_EQ(container.subtitleTracks[0].number, 3u);
        EXPECT_EQ(container.subtitleTracks[0].frameEncoding, c.encoding);
        EXPECT_EQ(container.subtitleTracks[0].strippedHeader, c.strippedHeader);
    }
    // An entry without a track number is kept by its codec, to be named.
    const Bytes nameless = element(0xAE, cat({uintElement(0x83, 17), textElement(0x86, "S_HDMV/PGS")}));
    // The tracks element is built by hand so that the entry has no number element at all. The
    // entry is still kept by its codec ID, with an unsupported encoding.
    const auto container = MatroskaExport::parseContainer(
        file(cat({info(), element(0x1654AE6B, cat({trackEntry(vp9), nameless})), oneFrame()})));
    ASSERT_EQ(container.subtitleTracks.size(), 1u);
    EXPECT_EQ(container.subtitleTracks[0].codecID, "S_HDMV/PGS");
    EXPECT_EQ(container.subtitleTracks[0].frameEncoding, Encoding::unsupported);

    // Unlike the subtitle case with empty encodings, which reads as none, a video track is refused
    // when the encodings element is merely present, even if it is empty.
    TrackRecipe encoded = vp9;
    encoded.extra = element(0x6D80, {});
    EXPECT_EQ(refusal([&] { MatroskaExport::parseContainer(simpleFile(oneFrame(), {encoded})); }),
              Failure::unsupportedVariant);
}

TEST(MatroskaReading, AnUnknownSizeClusterEndsAtTheCuesThatFollowIt) {
    // A cluster ID followed by an eight-byte size field with every value bit set, which EBML
    // reserves for an unknown size. The cluster's end must therefore be found from the next
    // top-level element.
    Bytes open = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    open = cat({open, uintElement(0xE7, 0), simpleBlock(1, 0, true, {5})});
    // The cues element that follows is the only thing that can end the open cluster here.
    const auto cues = element(0x1C53BB6B, uintElement(0xBB, 1));
    const auto bytes = simpleFile(cat({open, cues}));
    const auto container = MatroskaExport::parseContainer(bytes);
    ASSERT_EQ(container.clusters.size(), 1u);
    EXPECT_TRUE(container.clusters[0].unknownSize);
    // The cues are the last bytes of the file, so the cluster's range stops exactly where they
    // begin.
    EXPECT_EQ(static_cast<std::size_t>(container.clusters[0].range.upperBound), bytes.size() - cues.size());
    EXPECT_EQ(MatroskaExport::collectPackets({1}, container).size(), 1u);
}

TEST(MatroskaReading, ABlockGroupSpreadsItsDurationOverItsLacedFrames) {
    // Four Xiph-laced frames of 2, 3, 1 and 4 bytes.
    const Bytes laced = {3, 2, 3, 1, 10, 11, 20, 21, 22, 30, 40, 41, 42, 43};
    // The group's 40 ms BlockDuration is shared evenly at 10 ms a frame, placing the frames at 0,
    // 10, 20 and 30 ms. Only the first lace carries the keyframe mark.
    const auto group =
        element(0xA0, cat({element(0xA1, blockBody(1, 0, 0x02, laced)), uintElement(0x9B, 40)}));
    const auto frames = packets(simpleFile(cluster(0, group)));
    ASSERT_EQ(frames.size(), 4u);
    const std::int64_t sizes[] = {2, 3, 1, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].timestampNanos, static_cast<std::int64_t>(i) * 10'000'000);
        EXPECT_EQ(frames[i].durationNanos, 10'000'000);
        EXPECT_EQ(frames[i].keyframe, i == 0);
        EXPECT_EQ(frames[i].range.count(), sizes[i]);
    }
}

// Laced frames of a block without a BlockDuration: the track's DefaultDuration times each, else what
// the frame's own samples last.
TEST(MatroskaReading, LacedFramesWithoutABlockDurationKeepTheirOwnTimes) {
    // The AAC track has a DefaultDuration and the Opus track has none. Opus lace lengths must
    // therefore come from each packet's own frames.
    auto opus = trackSpec(2, 2, "A_OPUS");
    auto aac = trackSpec(3, 2, "A_AAC");
    aac.sampleRate = 44100;
    aac.defaultDuration = 23'219'955;
    // Three Opus packets of one 20 ms frame, two 10 ms frames and three 2.5 ms frames.
    const Bytes opusLace = lace(1, {{0x09 << 3, 1}, {(0x08 << 3) | 1, 1, 1}, {(0x10 << 3) | 3, 3, 1}});
    // The Opus packets start at 100 ms and follow one another at 100, 120 and 140 ms, lasting 20,
    // 20 and 7.5 ms. The AAC block is fixed-laced, six bytes into three frames of two bytes each.
    // Each frame takes the DefaultDuration, so they start at 0, 23.219955 and 46.43991 ms.
    const auto bytes =
        simpleFile(cluster(0, cat({element(0xA3, blockBody(2, 100, 0x82, opusLace)),
                                   element(0xA3, blockBody(3, 0, 0x84, {2, 1, 1, 2, 2, 3, 3}))})),
                   {vp9, opus, aac});
    const auto container = MatroskaExport::parseContainer(bytes);
    const auto frames = MatroskaExport::collectPackets({2, 3}, container);
    ASSERT_EQ(frames.size(), 6u);
    const std::int64_t times[] = {100'000'000, 120'000'000, 140'000'000, 0, 23'219'955, 46'439'910};
    const std::int64_t lengths[] = {20'000'000, 20'000'000, 7'500'000, 23'219'955, 23'219'955, 23'219'955};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[i].timestampNanos, times[i]) << i;
        EXPECT_EQ(frames[i].durationNanos, lengths[i]) << i;
    }
}

TEST(MatroskaCodecMapping, AFramesOwnSamplesGiveItsLength) {
    struct Case {
        const char* codec;
        double rate;
        std::uint64_t channels;
        std::uint64_t bits;
        Bytes frame;
        std::int64_t nanos;
    };
    // Length is samples per frame over the track's rate. AAC gives 1024/48000 = 21.333 ms, and
    // 1024/24000 = 42.667 ms even under the SBR ID. MP3 gives 1152/48000 = 24 ms for MPEG-1, with
    // 576 samples for MPEG-2 and 2.5, so 576/11025 = 52.245 ms. PCM divides bytes by channels
    // times sample bytes, with depth 0 counting as 16: 400/(2*2) = 100 frames at 8000 Hz is 12.5
    // ms. A rate of 0.5, an empty frame and Vorbis give 0.
    const Case cases[] = {
        {"A_AAC", 48000, 2, 0, {0x21}, 21'333'333},
        {"A_AAC/MPEG4/LC/SBR", 24000, 2, 0, {0x21}, 42'666'667},
        {"A_MPEG/L3", 48000, 2, 0, {0xFF, 0xFB, 0x90}, 24'000'000},  // MPEG-1
        {"A_MPEG/L3", 24000, 2, 0, {0xFF, 0xF3, 0x90}, 24'000'000},  // MPEG-2: 576 samples
        {"A_MPEG/L3", 11025, 1, 0, {0xFF, 0xE3, 0x90}, 52'244'898},  // MPEG-2.5
        {"A_OPUS", 48000, 2, 0, {(31 << 3) | 3, 0x03}, 60'000'000},  // three 20 ms CELT frames
        {"A_OPUS", 44100, 2, 0, {(1 << 3), 0}, 20'000'000},          // Opus counts at 48 kHz
        {"A_OPUS", 48000, 2, 0, {3}, 0},                             // a frame count is missing
        {"A_PCM/INT/LIT", 8000, 2, 0, Bytes(400), 12'500'000},       // 100 frames of 16 bits
        {"A_PCM/INT/BIG", 8000, 1, 24, Bytes(300), 12'500'000},
        {"A_VORBIS", 48000, 2, 0, {1, 2, 3}, 0},
        {"A_AAC", 0.5, 2, 0, {0x21}, 0},
        {"A_AAC", 48000, 2, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " at " + std::to_string(c.rate));
        MatroskaExport::TrackInfo track;
        track.codecID = c.codec;
        track.sampleRate = c.rate;
        track.channels = static_cast<std::uint32_t>(c.channels);
        track.audioBitDepth = static_cast<std::uint32_t>(c.bits);
        EXPECT_EQ(MatroskaExport::frameDuration(track, c.frame), c.nanos);
    }
}

TEST(MatroskaReading, SplitsEveryLacingModeAndRefusesBrokenLaces) {
    // Builds a file with one block for track 1 whose flags byte picks the lacing. As the cases use
    // it, 0x02 is Xiph, 0x04 is fixed and 0x06 is EBML.
    const auto laces = [](std::uint8_t flags, const Bytes& data) {
        return packets(simpleFile(cluster(0, element(0xA3, blockBody(1, 0, flags, data)))));
    };
    // Fixed: 3 frames over 9 bytes, none over 10.
    auto frames = laces(0x04, {2, 1, 1, 1, 2, 2, 2, 3, 3, 3});
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& frame : frames) EXPECT_EQ(frame.range.count(), 3);
    EXPECT_EQ(refusal([&] { laces(0x04, {2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3}); }), Failure::unreadable);
    // EBML: 3 frames, the first of 4 bytes, then a one-byte difference of -2 (61 less the bias 63).
    frames = laces(0x06, {2, 0x84, 0x80 | 61, 1, 1, 1, 1, 2, 2, 5, 5, 5});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].range.count(), 4);
    EXPECT_EQ(frames[1].range.count(), 2);
    EXPECT_EQ(frames[2].range.count(), 3);
    // A count byte of 0 is one frame.
    frames = laces(0x06, {0, 7, 7, 7});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].range.count(), 3);
    // Sizes past the block, an unfinished Xiph size, an empty laced block and a negative size.
    EXPECT_EQ(refusal([&] { laces(0x02, {1, 9, 1}); }), Failure::unreadable);
    EXPECT_EQ(refusal([&] { laces(0x02, {1, 255}); }), Failure::unreadable);
    EXPECT_EQ(refusal([&] { laces(0x02, {}); }), Failure::unreadable);
    EXPECT_EQ(refusal([&] { laces(0x06, {2, 0x81, 0x80 | 50, 1, 1}); }), Failure::unreadable);
}

TEST(MatroskaReading, EmptyFramesGiveNoPackets) {
    // A zero-length frame yields no packet rather than an empty one.
    EXPECT_TRUE(packets(simpleFile(cluster(0, simpleBlock(1, 0, true, {})))).empty());
    // 256 fixed-size laces of nothing, then a group whose first of three laces is empty.
    EXPECT_TRUE(packets(simpleFile(cluster(0, element(0xA3, blockBody(1, 0, 0x84, Bytes{0xFF}))))).empty());
    // Three Xiph frames of 0, 1 and 1 bytes share 30 ms at 10 ms each. The empty first frame is
    // dropped along with the keyframe mark that only the first lace carries, leaving non-key
    // packets at 10 and 20 ms.
    const auto group =
        element(0xA0, cat({element(0xA1, blockBody(1, 0, 0x02, {2, 0, 1, 5, 6})), uintElement(0x9B, 30)}));
    const auto frames = packets(simpleFile(cluster(0, group)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timestampNanos, 10'000'000);
    EXPECT_FALSE(frames[0].keyframe);
    EXPECT_EQ(frames[1].timestampNanos, 20'000'000);
}

TEST(MatroskaReading, RefusesFilesItCannotConvertWithTheirReasons) {
    // 8192x1024 is accepted and one row taller is refused as too large, so the size limit lies
    // between the two.
    TrackRecipe big = vp9;
    big.width = 8192;
    big.height = 1025;
    TrackRecipe edge = big;
    edge.height = 1024;
    TrackRecipe second = vp9;
    second.number = 2;
    // An audio track numbered 1 collides with the video track's number.
    auto sharing = trackSpec(1, 2, "A_OPUS");
    // More than a thousand bytes of a void element come ahead of the doctype. The case below
    // expects this to read as an unsupported format, the same result as a wrong doctype.
    Bytes lateHeader = cat({element(0xEC, Bytes(1100, 0)), textElement(0x4282, "webm")});
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<Failure::Value> expected;
    };
    // The cases require exactly one video track and unique track numbers. A timecode scale of 0 or
    // of 1e9 + 1 is refused, as is a file with no cluster. Doctypes webm and matroska are accepted
    // and others refused, even the right one placed late. A segment size running past the data, or
    // an element between the header and the segment, is unreadable.
    const std::vector<Case> cases{
        {"8192x1024", simpleFile(oneFrame(), {edge}), std::nullopt},
        {"8192x1025", simpleFile(oneFrame(), {big}), Failure::tooLarge},
        {"two videos", simpleFile(oneFrame(), {vp9, second}), Failure::unsupportedVariant},
        {"no video", simpleFile(oneFrame(), {}), Failure::unsupportedVariant},
        {"shared number", simpleFile(oneFrame(), {vp9, sharing}), Failure::unreadable},
        {"timecode scale 0", simpleFile(oneFrame(), {vp9}, info(0)), Failure::unreadable},
        {"timecode scale 1e9+1", simpleFile(oneFrame(), {vp9}, info(1'000'000'001)), Failure::unreadable},
        {"no cluster", simpleFile({}), Failure::unreadable},
        {"late doctype",
         cat({element(0x1A45DFA3, lateHeader), segment(cat({info(), tracks({vp9}), oneFrame()}))}),
         Failure::unsupportedFormat},
        {"matroska", file(cat({info(), tracks({vp9}), oneFrame()}), "matroska"), std::nullopt},
        {"other doctype", file(cat({info(), tracks({vp9}), oneFrame()}), "mkv"), Failure::unsupportedFormat},
        {"segment past the end", cat({ebmlHeader(), Bytes{0x18, 0x53, 0x80, 0x67, 0x5F, 0xFF}, info()}),
         Failure::unreadable},
        {"void before segment",
         cat({ebmlHeader(), element(0xEC, {}), segment(cat({info(), tracks({vp9}), oneFrame()}))}),
         Failure::unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { MatroskaExport::parseContainer(c.bytes); }), c.expected) << c.name;
    }
    // A bare cluster element with a block but no timestamp child. The refusal may come from
    // parsing or from collecting, since packets does both.
    EXPECT_EQ(refusal([&] { packets(simpleFile(element(0x1F43B675, simpleBlock(1, 0, true, {1})))); }),
              Failure::unreadable)
        << "a cluster without time";
}

TEST(MatroskaReading, ReadsAHundredThousandSegmentChildrenAndRefusesOneMore) {
    // The segment holds info, tracks and one cluster, then two-byte empty void elements until it
    // has count children in all.
    const auto children = [](std::size_t count) {
        Bytes all = cat({info(), tracks({vp9}), oneFrame()});
        const Bytes voidElement = {0xEC, 0x80};
        for (std::size_t i = 3; i < count; ++i) all.insert(all.end(), voidElement.begin(), voidElement.end());
        return file(all);
    };
    EXPECT_NO_THROW(MatroskaExport::parseContainer(children(100'000)));
    // One child past 100,000 is refused as too large rather than read.
    EXPECT_EQ(refusal([&] { MatroskaExport::parseContainer(children(100'001)); }), Failure::tooLarge);
}

TEST(MatroskaReading, ReadsFloatsOfFourAndEightBytesOnly) {
    const Bytes four = {0x47, 0x3B, 0x80, 0x00};  // 48000.0f
    // readFloat takes a byte range into the buffer, and these four bytes are read as a big-endian
    // float.
    EXPECT_EQ(MatroskaExport::readFloat(four, {0, 4}), 48000.0);
    const auto eight = floatElement(0xB5, 44100.0);
    // The element's one-byte ID and one-byte size come first, so the eight float bytes sit at
    // offsets 2 to 10.
    EXPECT_EQ(MatroskaExport::readFloat(eight, {2, 10}), 44100.0);
    // Three bytes match neither float width, so no value is read.
    EXPECT_EQ(MatroskaExport::readFloat(four, {0, 3}), std::nullopt);
    auto zeroRate = trackSpec(2, 2, "A_OPUS");
    zeroRate.sampleRate = 0;  // stored as 0: the default rate
    const auto container = MatroskaExport::parseContainer(simpleFile(oneFrame(), {vp9, zeroRate}));
    // A stored sample rate of 0 is replaced by 8000 on reading.
    EXPECT_EQ(container.audioTracks[0].sampleRate, 8000);
}

// ---- Track codec mapping ----

MatroskaExport::TrackInfo trackInfo(std::string codec,
                                    std::function<void(MatroskaExport::TrackInfo&)> edit = {}) {
    // Defaults to track 1 at 64x48 with two channels at 44.1 kHz. edit runs last and may change
    // any field, so each case states only what it tests.
    MatroskaExport::TrackInfo track;
    track.number = 1;
    track.codecID = std::move(codec);
    track.width = 64;
    track.height = 48;
    track.channels = 2;
    track.sampleRate = 44100;
    if (edit) edit(track);
    return track;
}

TEST(MatroskaCodecMapping, RoutesVideoByCodecAndRefusesWhatItCannotCarry) {
    const Bytes avcC = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68};
    struct Case {
        MatroskaExport::TrackInfo track;
        std::optional<Failure::Value> refusal;
        MatroskaExport::VideoRoute::Case route = MatroskaExport::VideoRoute::Case::decode;
    };
    // AVC passes through only with a configuration record; empty private data and two malformed
    // records are refused. VP8 decodes at 10 bits but is refused with alpha. VP9 or AV1 at 10
    // bits, or with transfer 16 or 18, counts as high dynamic range, and on VP9 that check wins
    // over alpha. Theora is refused.
    const std::vector<Case> cases{
        {trackInfo("V_MPEG4/ISO/AVC", [&](auto& t) { t.codecPrivate = avcC; }), std::nullopt,
         MatroskaExport::VideoRoute::Case::passthrough},
        {trackInfo("V_MPEG4/ISO/AVC", [](auto& t) { t.codecPrivate = Bytes{}; }),
         Failure::unsupportedVariant},
        {trackInfo("V_MPEG4/ISO/AVC",
                   [](auto& t) { t.codecPrivate = Bytes{2, 0x64, 0, 0x1F, 0xFF, 0xE0, 0}; }),
         Failure::unsupportedVariant},
        {trackInfo("V_MPEG4/ISO/AVC",
                   [](auto& t) { t.codecPrivate = Bytes{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 9, 1}; }),
         Failure::unsupportedVariant},
        {trackInfo("V_VP8", [](auto& t) { t.bitDepth = 10; }), std::nullopt},
        {trackInfo("V_VP8", [](auto& t) { t.alpha = true; }), Failure::unsupportedVariant},
        {trackInfo("V_VP9", [](auto& t) { t.bitDepth = 10; }), Failure::highDynamicRange},
        {trackInfo("V_VP9", [](auto& t) { t.transfer = 16; }), Failure::highDynamicRange},
        {trackInfo("V_AV1", [](auto& t) { t.transfer = 18; }), Failure::highDynamicRange},
        {trackInfo("V_VP9", [](auto& t) { t.alpha = true; }), Failure::unsupportedVariant},
        {trackInfo("V_VP9", [](auto& t) { t.alpha = true, t.bitDepth = 10; }), Failure::highDynamicRange},
        {trackInfo("V_THEORA"), Failure::unsupportedVariant},
    };
    for (const auto& c : cases) {
        const auto refused = refusal([&] { MatroskaExport::videoFormatDescription(c.track); });
        EXPECT_EQ(refused, c.refusal) << c.track.codecID;
        // The route is compared only where the call succeeded and was meant to.
        if (!refused && !c.refusal) {
            EXPECT_EQ(MatroskaExport::videoFormatDescription(c.track).kind, c.route);
        }
    }
    // The sample entry starts with a four-byte size and then its type. The AVC configuration
    // record is copied unchanged as its tail.
    const auto avc = MatroskaExport::videoFormatDescription(cases[0].track).description;
    EXPECT_EQ(avc.entryType, "avc1");
    EXPECT_EQ(Bytes(avc.entry.begin() + 4, avc.entry.begin() + 8), Bytes({'a', 'v', 'c', '1'}));
    EXPECT_EQ(Bytes(avc.entry.end() - static_cast<std::ptrdiff_t>(avcC.size()), avc.entry.end()), avcC);
}

TEST(MatroskaCodecMapping, CarriesPlainAndWebVTTSubtitlesAsTimedTextAndLeavesOutTheRest) {
    // All five plain-text and WebVTT IDs are carried as tx3g. Zlib-packed frames still get a
    // description, but frames whose encoding cannot be unpacked do not.
    for (const auto* id :
         {"S_TEXT/UTF8", "S_TEXT/ASCII", "S_TEXT/WEBVTT", "D_WEBVTT/SUBTITLES", "D_WEBVTT/CAPTIONS"}) {
        SCOPED_TRACE(id);
        MatroskaExport::TrackInfo track;
        track.kind = 17;
        track.codecID = id;
        const auto description = MatroskaExport::textFormatDescription(track);
        ASSERT_TRUE(description);
        EXPECT_EQ(description->mediaType, "sbtl");
        EXPECT_EQ(description->entryType, "tx3g");
        // What the movie reader makes of the entry is what was built.
        Bytes stsd{0, 0, 0, 0, 0, 0, 0, 1};
        stsd.insert(stsd.end(), description->entry.begin(), description->entry.end());
        const auto read = media::readSampleDescriptions("sbtl", stsd);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].entryType, "tx3g");
        EXPECT_EQ(read[0].entry, description->entry);
        track.frameEncoding = MatroskaExport::FrameEncoding::zlib;
        EXPECT_TRUE(MatroskaExport::textFormatDescription(track));
        track.frameEncoding = MatroskaExport::FrameEncoding::unsupported;
        EXPECT_FALSE(MatroskaExport::textFormatDescription(track));
    }
    for (const auto* id :
         {"S_TEXT/ASS", "S_TEXT/SSA", "S_VOBSUB", "S_HDMV/PGS", "D_WEBVTT/METADATA", "S_DVBSUB"}) {
        SCOPED_TRACE(id);
        MatroskaExport::TrackInfo track;
        track.kind = 17;
        track.codecID = id;
        EXPECT_FALSE(MatroskaExport::textFormatDescription(track));
    }
    // A sample is a two-byte big-endian length followed by the text. The NUL after Hi is not
    // counted, and empty text is just a zero length.
    const auto sample =
        MatroskaExport::makeTextSampleBuffer(Bytes{'H', 'i', 0}, {}, MediaTime(1, 2), MediaTime(1, 4));
    EXPECT_EQ(sample.data, (Bytes{0, 2, 'H', 'i'}));
    EXPECT_EQ(MatroskaExport::makeTextSampleBuffer({}, {}, MediaTime(1, 2), MediaTime(1, 4)).data,
              (Bytes{0, 0}));
}

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A cue's text comes out unpacked, without a WebVTT block's first two lines or trailing NULs, and
// only when it fits a timed-text sample.
TEST(MatroskaSubtitles, CueTextIsUnpackedAndBounded) {
    using Encoding = MatroskaExport::FrameEncoding;
    // 0xFFFF bytes is the most a two-byte length can hold, so it passes; 0x10000 is one byte too
    // many.
    const Bytes longest(0xFFFF, 'a');
    Bytes tooLong(0x10000, 'a');
    // Zlib output with its last three bytes cut off, so inflating cannot finish.
    Bytes cut = zlibOf(textBytes("Compressed"));
    cut.resize(cut.size() - 3);
    struct Case {
        const char* what;
        const char* codec;
        Encoding encoding;
        Bytes header;
        Bytes frame;
        std::optional<Bytes> text;
    };
    // D_WEBVTT frames lose their first two lines, and a block holding only those lines gives empty
    // text; the S_TEXT/WEBVTT form is kept whole. Inflated output past maximumCueFrame is refused
    // even if it would strip to nothing, while exactly maximumCueFrame NULs strip to empty text. A
    // stripped header is put back in front of the frame.
    const Case cases[] = {
        {"plain", "S_TEXT/UTF8", Encoding::none, {}, textBytes(std::string("Hi\0\0", 4)), textBytes("Hi")},
        {"webvtt block",
         "D_WEBVTT/SUBTITLES",
         Encoding::none,
         {},
         textBytes("7\nline:0\nHello\nthere"),
         textBytes("Hello\nthere")},
        {"webvtt block without its text",
         "D_WEBVTT/SUBTITLES",
         Encoding::none,
         {},
         textBytes("7\nline:0"),
         Bytes{}},
        {"webvtt in Matroska's own form",
         "S_TEXT/WEBVTT",
         Encoding::none,
         {},
         textBytes("Hello"),
         textBytes("Hello")},
        {"zlib", "S_TEXT/UTF8", Encoding::zlib, {}, zlibOf(textBytes("Compressed")), textBytes("Compressed")},
        {"zlib webvtt",
         "D_WEBVTT/SUBTITLES",
         Encoding::zlib,
         {},
         zlibOf(textBytes("\n\nPacked")),
         textBytes("Packed")},
        {"zlib cut short", "S_TEXT/UTF8", Encoding::zlib, {}, cut, std::nullopt},
        {"not zlib", "S_TEXT/UTF8", Encoding::zlib, {}, textBytes("plain"), std::nullopt},
        {"zlib past the frame limit",
         "S_TEXT/UTF8",
         Encoding::zlib,
         {},
         zlibOf(Bytes(MatroskaExport::maximumCueFrame + 1, 0)),
         std::nullopt},
        {"zlib of NULs within it",
         "S_TEXT/UTF8",
         Encoding::zlib,
         {},
         zlibOf(Bytes(MatroskaExport::maximumCueFrame, 0)),
         Bytes{}},
        {"header stripped", "S_TEXT/UTF8", Encoding::strippedHeader, textBytes("Hel"), textBytes("lo"),
         textBytes("Hello")},
        {"longest sample", "S_TEXT/UTF8", Encoding::none, {}, longest, longest},
        {"longer than a sample", "S_TEXT/UTF8", Encoding::none, {}, tooLong, std::nullopt},
        {"encrypted", "S_TEXT/UTF8", Encoding::unsupported, {}, textBytes("Hi"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MatroskaExport::TrackInfo track;
        track.kind = 17;
        track.codecID = c.codec;
        track.frameEncoding = c.encoding;
        track.strippedHeader = c.header;
        EXPECT_EQ(MatroskaExport::cueText(track, c.frame), c.text);
    }
}

// Each subtitle track is carried or named as left out by its place among the file's subtitle
// tracks, its language and its format.
// Styled cues become their words and the style records timed text shows: bold, italic and
// underline as runs of characters; colours, classes, voices, ruby text and override blocks go with
// their words kept; character references are decoded.
TEST(MatroskaSubtitles, StyledCuesBecomeTextAndStyleRuns) {
    using Style = MatroskaExport::TextStyle;
    // Style flags combine with |, so b | i marks one run that is both bold and italic.
    constexpr auto b = MatroskaExport::bold, i = MatroskaExport::italic, u = MatroskaExport::underline;
    struct Case {
        const char* codec;
        std::string markup;
        std::string text;
        std::vector<Style> styles;
    };
    // Offsets count characters, not bytes: Übung is five characters in six bytes, and zwei runs
    // from 8 to 12. Nested tags start a new run wherever the face changes, an unclosed tag runs to
    // the end of the text, and a stray close does nothing. Unknown entities and invalid references
    // such as 0 or a surrogate stay as written. Closed brace blocks are removed in S_TEXT/UTF8 but
    // kept as text in S_TEXT/WEBVTT, where an unclosed < drops the rest of its line.
    const Case cases[] = {
        {"S_TEXT/UTF8", "<i>Italic line</i>", "Italic line", {{0, 11, i}}},
        {"S_TEXT/UTF8",
         "<font color=\"#ffff00\">Yellow</font> and <b>bold</b>",
         "Yellow and bold",
         {{11, 15, b}}},
        {"S_TEXT/UTF8", "{\\an8}Tom &amp; Jerry", "Tom & Jerry", {}},
        {"S_TEXT/UTF8", "{\\i1}Overrides{\\i0} go", "Overrides go", {}},
        {"S_TEXT/UTF8", "{\\an8 never closed", "{\\an8 never closed", {}},
        {"S_TEXT/UTF8", "<I>Upper</I> case", "Upper case", {{0, 5, i}}},
        {"S_TEXT/UTF8",
         "<b><i>Both</i></b> then <u>under</u>",
         "Both then under",
         {{0, 4, b | i}, {10, 15, u}}},
        {"S_TEXT/UTF8", "<b>Bold <i>and</i></b>", "Bold and", {{0, 5, b}, {5, 8, b | i}}},
        {"S_TEXT/UTF8", "Line one\n<i>line two</i>", "Line one\nline two", {{9, 17, i}}},
        {"S_TEXT/UTF8",
         "<u>\xC3\x9C" "bung</u> \xE2\x80\x94 <b>zwei</b>",
         "\xC3\x9C" "bung \xE2\x80\x94 zwei",
         {{0, 5, u}, {8, 12, b}}},
        {"S_TEXT/UTF8", "I <3 you & 2 < 3 > 1", "I <3 you & 2 < 3 > 1", {}},
        {"S_TEXT/UTF8", "<s>Struck</s> <b>open to the end", "Struck open to the end", {{7, 22, b}}},
        {"S_TEXT/UTF8", "</i>Stray close", "Stray close", {}},
        {"S_TEXT/ASCII",
         "&#233;t&#xE9; &bogus; &#0; &#xD800; &lt;i&gt;",
         "\xC3\xA9t\xC3\xA9 &bogus; &#0; &#xD800; <i>",
         {}},
        {"S_TEXT/WEBVTT", "<c.yellow>Yellow</c> <v Roger>Hi</v>", "Yellow Hi", {}},
        {"D_WEBVTT/SUBTITLES", "<b.loud>Loud</b> &amp; <lang en>clear</lang>", "Loud & clear", {{0, 4, b}}},
        {"D_WEBVTT/SUBTITLES",
         "<ruby>\xE6\xBC\xA2<rt>kan</rt></ruby>\xE5\xAD\x97",
         "\xE6\xBC\xA2\xE5\xAD\x97",
         {}},
        {"D_WEBVTT/CAPTIONS", "<00:00:01.000>Later <i>now</i>", "Later now", {{6, 9, i}}},
        {"S_TEXT/WEBVTT", "Tom &amp; Jerry &lt;3 &nbsp;&lrm;", "Tom & Jerry <3 \xC2\xA0\xE2\x80\x8E", {}},
        {"S_TEXT/WEBVTT", "a <never closed\nnext line", "a \nnext line", {}},
        {"S_TEXT/WEBVTT", "{\\an8}kept as written", "{\\an8}kept as written", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markup);
        MatroskaExport::TrackInfo track;
        track.kind = 17;
        track.codecID = c.codec;
        const auto styled = MatroskaExport::styledCue(track, textBytes(c.markup));
        EXPECT_EQ(std::string(styled.text.begin(), styled.text.end()), c.text);
        EXPECT_EQ(styled.styles, c.styles);
    }
    // The runs follow the text as a style box: its size, 'styl', the count, then per run the first
    // and the end character, font 1, the face, 16 points and white.
    const std::vector<Style> runs{{0, 2, i}, {3, 4, b | u}};
    // The text keeps its length prefix of 5. The box size 34 is 4 size bytes, 4 type bytes and 2
    // count bytes plus two runs of 12 bytes each.
    EXPECT_EQ(
        MatroskaExport::makeTextSampleBuffer(textBytes("Hi yo"), {}, MediaTime(1, 2), MediaTime(1, 4), runs)
            .data,
        (Bytes{0, 5, 'H', 'i', ' ', 'y', 'o', 0,   0, 0, 34, 's', 't', 'y', 'l',   0,  2,   0,   0,   0,  2,
               0, 1, i,   16,  255, 255, 255, 255, 0, 3, 0,  4,   0,   1,   b | u, 16, 255, 255, 255, 255}));
}

TEST(MatroskaSubtitles, TracksAreCarriedOrNamedAsLeftOut) {
    // A subtitle entry with a language element, left out when language is empty, followed by any
    // extra bytes such as an encodings element.
    const auto subtitle = [](std::uint64_t number, const std::string& codec, const std::string& language,
                             const Bytes& extra = {}) {
        auto recipe = trackSpec(number, 17, codec);
        recipe.extra = cat({language.empty() ? Bytes{} : textElement(0x22B59C, language), extra});
        return recipe;
    };
    // A single compression entry with no fields, which the encoding test reads as zlib.
    const Bytes zlib = element(0x6D80, element(0x6240, element(0x5034, {})));
    const auto recipes = std::vector<TrackRecipe>{
        vp9,
        trackSpec(2, 2, "A_OPUS"),
        subtitle(3, "S_TEXT/UTF8", "eng"),
        subtitle(4, "S_TEXT/ASS", "jpn"),
        subtitle(5, "S_HDMV/PGS", "und"),
        subtitle(2, "S_TEXT/UTF8", "fre"),  // the audio's number
        subtitle(6, "S_TEXT/UTF8", "", zlib),
        subtitle(7, "S_TEXT/UTF8", "ger", zlib),
        subtitle(8, "S_VOBSUB", ""),
    };
    // Track 6 is marked zlib but holds plain text, while track 7 holds real zlib. Track 3 has two
    // cues, at 0 and 40 ms.
    const Bytes clusters =
        cluster(0, cat({simpleBlock(1, 0, true, {1, 2, 3}), simpleBlock(3, 0, true, textBytes("Hello")),
                        simpleBlock(4, 0, true, textBytes("0,0,Default,,0,0,0,,Hi")),
                        simpleBlock(6, 0, true, textBytes("not zlib")),
                        simpleBlock(7, 0, true, zlibOf(textBytes("Hallo"))),
                        simpleBlock(3, 40, true, textBytes("again"))}));
    const Bytes bytes = simpleFile(clusters, recipes);
    const auto container = MatroskaExport::parseContainer(bytes);
    const auto subtitles = MatroskaExport::subtitles(container);
    // Only tracks 3 and 7 are carried. ASS, PGS and VobSub have no timed-text form, the subtitle
    // sharing the audio's number 2 is left out, and track 6 is left out because its frame does not
    // unpack.
    ASSERT_EQ(subtitles.carried.size(), 2u);
    EXPECT_EQ(subtitles.carried[0].track->number, 3u);
    EXPECT_EQ(subtitles.carried[0].description.entryType, "tx3g");
    ASSERT_EQ(subtitles.carried[0].cues.size(), 2u);
    EXPECT_EQ(subtitles.carried[0].cues[0].text, textBytes("Hello"));
    EXPECT_EQ(subtitles.carried[0].cues[1].text, textBytes("again"));
    EXPECT_EQ(subtitles.carried[0].cues[1].timestampNanos, 40'000'000);
    EXPECT_EQ(subtitles.carried[1].track->number, 7u);
    ASSERT_EQ(subtitles.carried[1].cues.size(), 1u);
    EXPECT_EQ(subtitles.carried[1].cues[0].text, textBytes("Hallo"));
    // The first field is the track's place among the file's subtitle tracks, counting from 1:
    // track 4 is second, the number-2 entry fourth and track 8 seventh. The language und and a
    // missing language both come out as no language.
    const std::vector<SubtitleTrackLeftOut> leftOut{
        {2, "jpn", "ASS"},        {3, std::nullopt, "PGS"},    {4, "fre", "SRT"},
        {5, std::nullopt, "SRT"}, {7, std::nullopt, "VobSub"},
    };
    EXPECT_EQ(subtitles.leftOut, leftOut);
}

TEST(MatroskaSubtitles, FormatsAreNamedAsPlayersListThem) {
    EXPECT_EQ(MatroskaExport::subtitleFormatName("S_TEXT/UTF8"), "SRT");
    EXPECT_EQ(MatroskaExport::subtitleFormatName("S_TEXT/ASS"), "ASS");
    EXPECT_EQ(MatroskaExport::subtitleFormatName("S_HDMV/PGS"), "PGS");
    EXPECT_EQ(MatroskaExport::subtitleFormatName("S_VOBSUB"), "VobSub");
    // Unknown codec IDs are shown as given, and names longer than 32 bytes are cut to 32.
    EXPECT_EQ(MatroskaExport::subtitleFormatName("S_NEW/KIND"), "S_NEW/KIND");
    EXPECT_EQ(MatroskaExport::subtitleFormatName(""), "");
    EXPECT_EQ(MatroskaExport::subtitleFormatName(std::string(40, 'S')), std::string(32, 'S'));
    // Never a character cut in two: "é" is two bytes across the 32nd.
    EXPECT_EQ(MatroskaExport::subtitleFormatName(std::string(31, 'S') + "\xC3\xA9"), std::string(31, 'S'));
}

TEST(MatroskaCodecMapping, TheDisplaySizeGivesThePixelShape) {
    struct Case {
        std::int64_t width, height, displayWidth, displayHeight;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> aspect;
        VideoSize shown;
    };
    // A display of 864x480 over 720x480 gives a 6:5 pixel shape. A 2:1 display on 80x48 shows
    // 96x48, again 6:5. A 16:9 display on 720x480 shows about 853.33 wide, a 32:27 shape, with the
    // width rounded to 1/65536. An equal or zero display size, and a ratio of 2^24 to 1, give no
    // aspect and leave 720x480.
    for (const auto& c :
         {Case{720, 480, 0, 0, std::nullopt, {720, 480}}, Case{720, 480, 720, 480, std::nullopt, {720, 480}},
          Case{720, 480, 864, 480, std::pair{6u, 5u}, {864, 480}},
          Case{80, 48, 2, 1, std::pair{6u, 5u}, {96, 48}},
          Case{720, 480, 16, 9, std::pair{32u, 27u}, {std::round(720 * 32 / 27.0 * 65536) / 65536, 480}},
          Case{720, 480, 0x1000000, 1, std::nullopt, {720, 480}}}) {
        SCOPED_TRACE(c.displayWidth);
        MatroskaExport::TrackInfo track;
        track.width = c.width;
        track.height = c.height;
        track.displayWidth = c.displayWidth;
        track.displayHeight = c.displayHeight;
        EXPECT_EQ(MatroskaExport::pixelAspect(track), c.aspect);
        EXPECT_EQ(MatroskaExport::displaySize(track), c.shown);
    }
}

TEST(MatroskaCodecMapping, TakesTheAV1PrefixOnlyAfterAConfigurationRecord) {
    const auto prefix = [](Bytes codecPrivate) {
        return MatroskaExport::videoFormatDescription(
                   trackInfo("V_AV1", [&](auto& t) { t.codecPrivate = codecPrivate; }))
            .av1Prefix;
    };
    // Four bytes of record alone give no prefix, and a first byte of 0x80 is not taken as a
    // configuration record. After a record starting with 0x81, the bytes past the fourth become
    // the prefix.
    EXPECT_EQ(prefix({0x81, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(prefix({0x80, 0, 0, 0, 0x0A}), std::nullopt);
    EXPECT_EQ(prefix({0x81, 0, 0, 0, 0x0A, 0x0B}), Bytes({0x0A, 0x0B}));
}

TEST(MatroskaCodecMapping, MapsAudioCodecsToCopiesDecodersOrPCMLayouts) {
    using Mode = MatroskaExport::AudioMode::Case;
    struct Case {
        MatroskaExport::TrackInfo track;
        std::optional<Failure::Value> refusal;
        Mode mode = Mode::passthrough;
    };
    // AAC needs private data and an ID of A_AAC or its SBR form; A_AACX is refused. MP3 passes
    // through. Stereo Opus is decoded but six channels are refused, and FLAC is refused. PCM is
    // refused at 20 bits, as 64-bit float and with three channels.
    const std::vector<Case> cases{
        {trackInfo("A_AAC",
                   [](auto& t) {
                       t.codecPrivate = Bytes{0x12, 0x10};
                   }),
         std::nullopt},
        {trackInfo("A_AAC/MPEG4/LC/SBR",
                   [](auto& t) {
                       t.codecPrivate = Bytes{0x12, 0x10}, t.channels = 6;
                   }),
         std::nullopt},
        {trackInfo("A_AACX",
                   [](auto& t) {
                       t.codecPrivate = Bytes{0x12, 0x10};
                   }),
         Failure::unsupportedVariant},
        {trackInfo("A_AAC"), Failure::unsupportedVariant},
        {trackInfo("A_MPEG/L3"), std::nullopt},
        {trackInfo("A_OPUS"), std::nullopt, Mode::opus},
        {trackInfo("A_OPUS", [](auto& t) { t.channels = 6; }), Failure::unsupportedVariant},
        {trackInfo("A_FLAC"), Failure::unsupportedVariant},
        {trackInfo("A_PCM/INT/LIT"), std::nullopt, Mode::pcm},
        {trackInfo("A_PCM/INT/BIG", [](auto& t) { t.audioBitDepth = 20; }), Failure::unsupportedVariant},
        {trackInfo("A_PCM/FLOAT/IEEE", [](auto& t) { t.audioBitDepth = 64; }), Failure::unsupportedVariant},
        {trackInfo("A_PCM/INT/LIT", [](auto& t) { t.channels = 3; }), Failure::unsupportedVariant},
    };
    for (const auto& c : cases) {
        const auto refused = refusal([&] { MatroskaExport::audioMode(c.track); });
        EXPECT_EQ(refused, c.refusal) << c.track.codecID;
        if (!refused && !c.refusal) {
            EXPECT_EQ(MatroskaExport::audioMode(c.track).kind, c.mode) << c.track.codecID;
        }
    }
    // The description keeps the track's six channels.
    const auto sixChannelAAC = MatroskaExport::audioMode(cases[1].track).description;
    EXPECT_EQ(sixChannelAAC.channels, 6);
    EXPECT_EQ(sixChannelAAC.entryType, "mp4a");

    const auto pcm = [](std::string codec, std::uint32_t bits) {
        return MatroskaExport::audioMode(
                   trackInfo(std::move(codec), [&](auto& t) { t.audioBitDepth = bits; }))
            .asbd;
    };
    // A bit depth of 0 reads as 16, and 24-bit stereo takes 2 x 3 = 6 bytes a frame.
    EXPECT_EQ(pcm("A_PCM/INT/LIT", 0).bitsPerChannel, 16u);
    EXPECT_EQ(pcm("A_PCM/INT/LIT", 0).formatFlags, 12u);
    EXPECT_EQ(pcm("A_PCM/INT/BIG", 24).bytesPerFrame, 6u);
    EXPECT_EQ(pcm("A_PCM/INT/BIG", 24).formatFlags, 14u);
    EXPECT_EQ(pcm("A_PCM/FLOAT/IEEE", 32).formatFlags, 9u);
}

TEST(MatroskaCodecMapping, BuildsTheEsdsDescriptorChain) {
    // The outer length 0x19 counts the 25 bytes that follow, 27 bytes in all, and the two private
    // bytes sit inside the chain.
    EXPECT_EQ(MatroskaExport::aacMagicCookie(Bytes{0x12, 0x10}),
              Bytes({0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02}));
    // Descriptor lengths carry 7 bits a byte, with the high bit meaning more bytes follow. 200 is
    // therefore 0x81 then 0x48, that is 1 x 128 + 72, so tag and length take three bytes and the
    // whole is 203.
    const auto info = MatroskaExport::mpeg4Descriptor(0x05, Bytes(200, 7));
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 3), Bytes({0x05, 0x81, 0x48}));
    EXPECT_EQ(info.size(), 203u);
}

// ---- Sample buffers ----

std::vector<MatroskaExport::Packet> timed(std::vector<std::int64_t> millis) {
    // Builds non-key track-1 packets at the given milliseconds with no duration or range, for the
    // timing helpers that read only times.
    std::vector<MatroskaExport::Packet> frames;
    for (const auto ms : millis) frames.push_back({1, ms * 1'000'000, 0, false, {}});
    return frames;
}

TEST(MatroskaSampleBuffers, DecodeTimesPrecedePresentationTimes) {
    // Presentation times 0, 80, 40, 120 and 160 come back as the sorted times moved 40 ms earlier.
    // Each frame then decodes no later than it is shown; the 80 ms frame, for example, decodes at
    // 0. Times already in order, repeats included, are kept unchanged.
    const auto times = MatroskaExport::decodeTimestamps(timed({0, 80, 40, 120, 160}));
    EXPECT_EQ(times, (std::vector<std::int64_t>{-40'000'000, 0, 40'000'000, 80'000'000, 120'000'000}));
    EXPECT_EQ(MatroskaExport::decodeTimestamps(timed({0, 40, 40, 80})),
              (std::vector<std::int64_t>{0, 40'000'000, 40'000'000, 80'000'000}));
}

TEST(MatroskaSampleBuffers, EstimatesTheFrameRate) {
    // A DefaultDuration of 41,708,333 ns gives 1e9 / 41,708,333, about 23.976 fps. A 1 ms duration
    // would mean 1000 fps, so the rate comes from the 40 ms packet spacing instead, 25 fps. With
    // neither source available the rate is 30.
    auto track = trackInfo("V_VP9");
    track.defaultDuration = 41'708'333;
    EXPECT_NEAR(MatroskaExport::estimateFrameRate(track, {}), 23.976, 0.001);
    std::vector<std::int64_t> millis;
    for (int i = 0; i < 250; ++i) millis.push_back(i * 40);
    track.defaultDuration = 1'000'000;  // 1000 fps is no usable rate
    EXPECT_NEAR(MatroskaExport::estimateFrameRate(track, timed(millis)), 25.0, 1e-9);
    track.defaultDuration = 0;
    EXPECT_EQ(MatroskaExport::estimateFrameRate(track, timed({0})), 30);
}

TEST(MatroskaSampleBuffers, CopiesDecodedPlanesRowByRowIntoHalfSizedChroma) {
    // The odd 1921x1081 luma has source strides of 2000 and 1000, and chroma rounds up to 961x541.
    // Checking the last sample of each plane's last row shows the rows were copied at the
    // destination stride without running short.
    std::vector<std::uint8_t> y(2000 * 1081, 1), u(1000 * 541, 2), v(1000 * 541, 3);
    brimvaler_planes planes{y.data(), u.data(), v.data(), 2000, 1000, 1000, 1921, 1081, 8};
    media::FramePool pool;
    // Runs once without a pool and once drawing from one, and both must give the same layout.
    for (auto* from : {static_cast<media::FramePool*>(nullptr), &pool}) {
        const auto picture = MatroskaExport::makePixelBuffer(planes, from);
        ASSERT_EQ(picture.planes.size(), 3u);
        ASSERT_EQ(picture.strides.size(), 3u);
        EXPECT_EQ(picture.width, 1921);
        for (std::size_t p = 0; p < 3; ++p) {
            const auto stride = static_cast<std::size_t>(picture.strides[p]);
            const std::size_t width = p == 0 ? 1921 : 961, rows = p == 0 ? 1081 : 541;
            ASSERT_GE(stride, width);
            ASSERT_GE(picture.planes[p].size(), stride * rows);
            // The last row's last sample is the source's.
            EXPECT_EQ(picture.planes[p][(rows - 1) * stride + width - 1], p + 1);
        }
    }
    // A missing chroma plane is refused rather than read.
    planes.v = nullptr;
    EXPECT_EQ(refusal([&] { MatroskaExport::makePixelBuffer(planes, nullptr); }), Failure::cannotConvert);
}

TEST(MatroskaSampleBuffers, MarksOnlyKeyFramesAsSync) {
    media::FormatDescription description;
    const Bytes bytes = {1, 2, 3};
    const auto timing =
        MatroskaExport::SampleTiming{MediaTime::invalid(), MediaTime(5, 1000), MediaTime(4, 1000)};
    // Only the keyframe flag decides sync, and the data is copied as given.
    EXPECT_TRUE(MatroskaExport::makeVideoSampleBuffer(bytes, description, timing, true).sync);
    const auto other = MatroskaExport::makeVideoSampleBuffer(bytes, description, timing, false);
    EXPECT_FALSE(other.sync);
    EXPECT_EQ(other.data, bytes);
    // The third timing field comes back as the decode time.
    EXPECT_EQ(other.decodeTime, MediaTime(4, 1000));
}

TEST(MatroskaSampleBuffers, TurnsPCMOfEveryLayoutIntoFloat) {
    struct Case {
        std::string codec;
        std::uint32_t bits;
        Bytes oneFrame;  // stereo: left full scale negative-ish, right half
    };
    // Each frame holds +0.5 then -0.5 of full scale. That is 0x4000 and 0xC000 as little-endian
    // 16-bit, 0x400000 and 0xC00000 as big-endian 24-bit, and the little-endian floats 0.5 and
    // -0.5.
    const std::vector<Case> cases{
        {"A_PCM/INT/LIT", 16, {0x00, 0x40, 0x00, 0xC0}},
        {"A_PCM/INT/BIG", 24, {0x40, 0x00, 0x00, 0xC0, 0x00, 0x00}},
        {"A_PCM/FLOAT/IEEE", 32, {0, 0, 0, 0x3F, 0, 0, 0, 0xBF}},
    };
    for (const auto& c : cases) {
        const auto mode =
            MatroskaExport::audioMode(trackInfo(c.codec, [&](auto& t) { t.audioBitDepth = c.bits; }));
        const auto sample = MatroskaExport::makePCMSampleBuffer(c.oneFrame, mode.asbd, 1, MediaTime(7, 1000));
        ASSERT_TRUE(sample.frame && sample.frame->audio) << c.codec;
        const auto& audio = *sample.frame->audio;
        // The rate is the 44100 that trackInfo sets.
        EXPECT_EQ(audio.sampleRate, 44100);
        ASSERT_EQ(audio.samples.size(), 2u) << c.codec;
        EXPECT_NEAR(audio.samples[0], 0.5, 1e-6) << c.codec;
        EXPECT_NEAR(audio.samples[1], -0.5, 1e-6) << c.codec;
        EXPECT_EQ(sample.presentationTime, MediaTime(7, 1000));
    }
}

TEST(MatroskaOpusDecoding, GivesFloatAt48kHzStampedWithThePacketsTime) {
    MatroskaExport::OpusDecoder mono(1);
    // Output is 32-bit float at 4 bytes a channel, so mono takes 4 bytes and stereo 8 bytes a
    // frame, at 48 kHz.
    EXPECT_EQ(mono.outputDescription().bytesPerFrame, 4u);
    MatroskaExport::OpusDecoder stereo(2);
    EXPECT_EQ(stereo.outputDescription().bytesPerFrame, 8u);
    EXPECT_EQ(stereo.outputDescription().sampleRate, 48000);
    // One 20 ms stereo CELT frame without payload: the decoder conceals it as 960 frames.
    const auto sample = stereo.decode(Bytes{0xFC}, MediaTime(1234, 1'000'000));
    ASSERT_TRUE(sample && sample->frame && sample->frame->audio);
    EXPECT_EQ(sample->presentationTime, MediaTime(1234, 1'000'000));
    EXPECT_EQ(sample->frame->audio->channels, 2);
    // 960 frames is 20 ms at 48 kHz, the stereo output doubles the sample count, and the duration
    // is set to match.
    EXPECT_EQ(sample->frame->audio->samples.size(), 960u * 2);
    EXPECT_EQ(sample->duration, MediaTime(960, 48000));
}

}  // namespace
}  // namespace zorvane
