/*
 * Tests MP4PacketDocument against clips that ffmpeg makes and against copies edited box by box.
 * Covered here are the VP9/AV1 detection, parsing checked against ffprobe's packet listing, the
 * refusals for inputs the writer could not reproduce, chunk order and overlap, the track limit,
 * opening the codec, and the small static queries. The mp4_test helpers editFile and editChildren
 * rewrite the box, or the children of the box, found along a Step path. failureOf turns whatever a
 * call throws into a string, and "none" is expected when the call returns. The parse fixtures are
 * made once per suite in a shared temporary directory.
 */
#include "engine/video-containers/mp4_packet_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/iso_test_tools.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_test_tools.h"
#include "engine/video-containers/native_webm_codec.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::shellQuoted;

using testing_tools::box;

// Replaces the first run of from (four characters) at or after start.
void retype(Bytes& bytes, const std::string& from, const std::string& to, std::size_t start = 0) {
    // The search starts at start, so a caller can skip the bytes before a given box, and only the
    // first match is replaced.
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), from.begin(),
                                from.end());
    // An ASSERT in a void helper ends only this helper; the test is marked failed and its caller
    // carries on.
    ASSERT_NE(at, bytes.end()) << from;
    // Exactly to.size() bytes are overwritten, so to must be as long as from for the box sizes to
    // stay right.
    std::copy(to.begin(), to.end(), at);
}

// Each test gets its own temporary directory, removed with the fixture.
class HasVP9OrAV1Video : public ::testing::Test {
protected:
    // A one-second 64×64 clip at 10 fps made by ffmpeg with the given codec options.
    fs::path clip(const std::string& name, const std::string& options) {
        const fs::path path = dir / name;
        // EXPECT rather than ASSERT, so the path is returned even when ffmpeg failed and the test
        // fails on the missing file later.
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
    // Bytes 8 to 11 are the major brand of the leading ftyp, after its 4-byte size and 4-byte
    // type; "qt  " marks the file as a QuickTime movie.
    std::copy_n("qt  ", 4, movie.begin() + 8);
    testing_support::writeFile(dir / "vp9.mov", movie);
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(dir / "vp9.mov"));

    // A file that cannot be read throws instead of answering false.
    EXPECT_ANY_THROW(MP4PacketDocument::hasVP9OrAV1Video(dir / "missing.mp4"));
}

TEST_F(HasVP9OrAV1Video, LooksAtEveryTrackWhateverItsKind) {
    const auto withSound =
        clip("sound.mp4", "-f lavfi -i sine=frequency=440:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    // The untouched file must answer false, so the true below comes from the renamed sample entry
    // alone.
    ASSERT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(withSound));
    Bytes bytes = testing_support::readFile(withSound);
    const auto movie = ISOBaseMedia::readMovie(withSound);
    // Searching from the movie's offset renames the sound track's sample entry and not a matching
    // byte run earlier in the file.
    retype(bytes, "mp4a", "av01", static_cast<std::size_t>(movie.offset));
    testing_support::writeFile(dir / "edited.mp4", bytes);
    EXPECT_TRUE(MP4PacketDocument::hasVP9OrAV1Video(dir / "edited.mp4"));
}

TEST_F(HasVP9OrAV1Video, ABrokenSampleDescriptionIsMalformedNotNo) {
    // The built file is just an ftyp and a moov with one trak whose stbl holds only an stsd with
    // the given payload; there is no media data.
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
        // Seven bytes cannot hold stsd's 4 bytes of version and flags plus its 4-byte entry count.
        MP4PacketDocument::hasVP9OrAV1Video(movieWith(Bytes(7, 0)));
        ADD_FAILURE() << "a 7-byte sample description was read";
    } catch (const WebMFailure& failure) {
        EXPECT_EQ(failure.kind(), WebMFailure::Case::malformed);
    }
    // Version and flags zero, then an entry count of one, followed by an av01 entry whose 78 zero
    // bytes fill the fixed part of a visual sample entry.
    Bytes one{0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes entry = box("av01", Bytes(78, 0));
    one.insert(one.end(), entry.begin(), entry.end());
    EXPECT_TRUE(MP4PacketDocument::hasVP9OrAV1Video(movieWith(one)));
    // An entry count of zero with no entries reads well but holds no av01 or vp09, so the answer
    // is a plain false.
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(movieWith(Bytes(8, 0))));
}

TEST_F(HasVP9OrAV1Video, FilesThatAreNoMP4AreNo) {
    // Text that is not an MP4 is a "no", unlike the missing file above, which throws.
    testing_support::writeFile(dir / "text.mp4", "not a video at all");
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(dir / "text.mp4"));
    const auto webm = clip("vp9.webm", "-c:v libvpx-vp9 -deadline realtime");
    EXPECT_FALSE(MP4PacketDocument::hasVP9OrAV1Video(webm));
}

using namespace mp4_test;

// The path to the first trak's sample table; the 0 picks the first trak among moov's children.
const std::vector<Step> videoTable{{"moov"}, {"trak", 0}, {"mdia"}, {"minf"}, {"stbl"}};

// The sample table path with one more box type appended, to reach a single table such as stsz.
std::vector<Step> videoTablePlus(const std::string& type) {
    auto path = videoTable;
    path.push_back({type});
    return path;
}

// Real files made by ffmpeg once for the suite: 64×64, 10 fps, 1 s, a key frame every third frame.
class MP4Document : public ::testing::Test {
protected:
    // The directory lives behind a static pointer so that it outlives each test and is removed
    // only once, in TearDownTestSuite.
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir();
        const std::string vp9 = "-c:v libvpx-vp9 -deadline realtime -g 3";
        const std::string av1 = "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -g 3";
        const std::string sound = "-f lavfi -i sine=frequency=440:duration=1 -c:a aac ";
        // frag_keyframe starts a fragment at each key frame; with -g 3 the 10 frames give several
        // fragments and runs.
        const std::string fragmented = " -movflags +frag_keyframe+empty_moov+default_base_moof";
        const std::map<std::string, std::string> recipes{
            {"vp9", vp9},
            {"vp9-sound", sound + vp9},
            {"av1", av1},
            {"av1-sound", sound + av1},
            {"vp9-frag", vp9 + fragmented},
            {"vp9-sound-frag", sound + vp9 + fragmented},
            {"av1-frag", av1 + fragmented},
            {"av1-sound-frag", sound + av1 + fragmented},
            {"vp9-sidx", vp9 + fragmented + "+global_sidx"},
        };
        for (const auto& [name, options] : recipes) {
            // A failing recipe aborts the rest of the setup, and every test then fails on its
            // missing file.
            ASSERT_TRUE(testing_support::makeClip(path(name), options + " -f mp4")) << name;
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static fs::path path(const std::string& name) { return dir->path() / (name + ".mp4"); }
    static Bytes file(const std::string& name) { return testing_support::readFile(path(name)); }
    // Parses the bytes with no snapshot and no cancellation.
    static MP4PacketDocument parsed(const Bytes& bytes) { return MP4PacketDocument::parse(bytes, nullptr, nullptr); }
    // The parsed document is discarded; only the refusal string, or "none", matters.
    static std::string refusal(const Bytes& bytes) {
        return failureOf([&] { (void)parsed(bytes); });
    }

    static inline testing_support::TempDir* dir = nullptr;
};

TEST_F(MP4Document, FixturesParseAndAgreeWithFFprobeOnEveryVideoPacket) {
    for (const std::string name : {"vp9", "vp9-sound", "av1", "av1-sound", "vp9-frag", "vp9-sound-frag", "av1-frag",
                                   "av1-sound-frag", "vp9-sidx"}) {
        SCOPED_TRACE(name);
        // Parsing by path reads through a snapshot, so unlike the byte form the document must hold
        // one.
        const auto document = MP4PacketDocument::parse(path(name), nullptr);
        ASSERT_TRUE(document.snapshot);
        // Both the frag recipes and the sidx recipe use fragmented output, so all of them must
        // come out with fragments.
        EXPECT_EQ(document.fragments.has_value(), name.find("frag") != std::string::npos ||
                                                       name.find("sidx") != std::string::npos);
        EXPECT_EQ(document.tracks.size(), name.find("sound") != std::string::npos ? 2u : 1u);
        EXPECT_EQ(document.width, 64u);
        EXPECT_EQ(document.height, 64u);
        EXPECT_NEAR(document.duration, 1.0, 0.05);
        EXPECT_EQ(document.transform, MP4PacketDocument::Transform{});
        EXPECT_EQ(document.codecKind(), name.starts_with("av1") ? 2 : 1);
        EXPECT_EQ(MP4PacketDocument::soundTracks(document.tracks).size(),
                  name.find("sound") != std::string::npos ? 1u : 0u);
        EXPECT_TRUE(MP4PacketDocument::otherMediaTracks(document.tracks).empty());

        const auto listing = dir->path() / (name + ".csv");
        // One line per video packet, "size,flags", where a key frame's flags begin with K.
        ASSERT_TRUE(testing_support::runCommand(
            "ffprobe -v error -select_streams v:0 -show_entries packet=size,flags -of csv=p=0 -o " +
            shellQuoted(listing) + " " + shellQuoted(path(name))));
        std::ifstream lines(listing);
        std::vector<std::pair<std::uint32_t, bool>> packets;
        for (std::string line; std::getline(lines, line);) {
            const auto comma = line.find(',');
            packets.emplace_back(std::stoul(line.substr(0, comma)), line.at(comma + 1) == 'K');
        }
        // document.video indexes tracks and picks the one video track, whichever position it
        // holds.
        const auto& video = document.tracks[static_cast<std::size_t>(document.video)];
        ASSERT_EQ(video.sizes.size(), packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(video.sizes[i], packets[i].first) << i;
            // isKey is checked sample by sample against ffprobe's K flag, for the stss form and
            // the fragmented form alike.
            EXPECT_EQ(video.isKey(i), packets[i].second) << i;
        }
        // Every video chunk holds the bytes of its samples, one after the other, inside the file.
        std::uint64_t samples = 0;
        for (const auto& chunk : video.chunks) {
            // Each chunk's first sample must equal the running sample count, so the chunks cover
            // the samples in order with no gap or repeat.
            EXPECT_EQ(chunk.first, static_cast<std::int64_t>(samples));
            samples += static_cast<std::uint64_t>(chunk.count);
            // Every chunk must end inside the data, which makes data.size() an upper bound for any
            // offset plus size.
            EXPECT_LE(chunk.offset + chunk.size, document.data.size());
        }
        EXPECT_EQ(samples, packets.size());
        // ffmpeg writes an empty av1C before the encoder has spoken when the movie comes first: a
        // sound stream, declined as a variant rather than called damaged.
        const bool emptyRecord = name.starts_with("av1") && document.fragments;
        // Opening a decoding codec is what reads the av1C, so this is where an empty record is
        // refused.
        EXPECT_EQ(failureOf([&] { (void)document.makeCodec(false, CompressionLevel::optimal); }),
                  emptyRecord ? "unsupported: MP4 AV1 configuration left empty" : "none");
    }
}

TEST_F(MP4Document, TheFlattenedMovieHasOneChunkPerRunAndEveryTable) {
    const auto document = parsed(file("vp9-frag"));
    const auto& fragments = *document.fragments;
    // Runs are collected fragment by fragment and traf by traf, the order in which the flattened
    // tables must list them.
    std::vector<const MP4Fragments::Run*> runs;
    for (const auto& fragment : fragments.fragments) {
        for (const auto& traf : fragment.trafs) {
            // Only boxes the reader accepts reach it; the fixture holds no others.
            for (const auto& child : ISOBaseMedia::parseAtoms(traf.atom.payload)) {
                EXPECT_TRUE(child.type == "tfhd" || child.type == "tfdt" || child.type == "trun" ||
                            child.type == "sdtp")
                    << child.type;
            }
            for (const auto& run : traf.runs) runs.push_back(&run);
        }
    }
    // At least three runs, so the per-run comparison below covers several chunks.
    ASSERT_GE(runs.size(), 3u);
    // The first trak is the video track, since this fixture has no sound.
    const auto stbl = ISOBaseMedia::findAtomPath(document.movie, {"trak", "mdia", "minf", "stbl"});
    const auto tables = ISOBaseMedia::parseAtoms(stbl.payload);
    const auto& stsc = childOf(tables, "stsc").payload;
    const auto& co64 = childOf(tables, "co64").payload;
    // Each stsc entry takes 12 bytes from offset 8: first chunk, samples per chunk, description
    // index. Run i then sits at 8 + 12i, for example offsets 32 and 36 for i = 2.
    ASSERT_EQ(get32(stsc, 4), runs.size());
    ASSERT_EQ(get32(co64, 4), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(get32(stsc, 8 + 12 * i), i + 1);
        EXPECT_EQ(get32(stsc, 12 + 12 * i), runs[i]->samples.size());
        // co64 entries are 8 bytes each, starting after the 4-byte version and flags and the
        // 4-byte count.
        EXPECT_EQ(readBigEndianInteger(co64, static_cast<std::int64_t>(8 + 8 * i), 8), runs[i]->offset);
    }
    EXPECT_EQ(get32(childOf(tables, "stts").payload, 4), 1u);  // one frame duration throughout
    EXPECT_GT(get32(childOf(tables, "stss").payload, 4), 0u);
    // Only a single chunk offset table is built, co64, with no stco beside it.
    EXPECT_TRUE(ISOBaseMedia::chunkOffsetAtoms(tables).size() == 1);

    // A track whose every sample is a sync sample still gets its stss, listing them all.
    const auto sound = parsed(file("vp9-sound-frag"));
    // With exactly two tracks, 1 - video is the index of the other one, the sound track.
    const auto& audio = sound.tracks[static_cast<std::size_t>(1 - sound.video)];
    ASSERT_TRUE(audio.keys);
    EXPECT_EQ(audio.keys->size(), audio.sizes.size());
}

TEST_F(MP4Document, RefusesWhatTheWriterCouldNotReproduce) {
    const Bytes vp9 = file("vp9");
    const Bytes sound = file("vp9-sound");
    // Appends a box at the very end of the file, as a new top-level box.
    const auto withTop = [](Bytes bytes, const Bytes& box) {
        bytes.insert(bytes.end(), box.begin(), box.end());
        return bytes;
    };
    const auto top = ISOBaseMedia::parseAtoms(vp9);
    const Atom& moov = childOf(top, "moov");
    // Adds a zero-filled free box with the given payload size as the last child.
    const auto freeChild = [](std::size_t payload) {
        return [payload](Atoms& children) { children.push_back({"free", Bytes(payload, 0)}); };
    };
    const auto stsz = [&](Bytes payload) {
        return editFile(vp9, videoTablePlus("stsz"), [&](Atom& atom) { atom.payload = payload; });
    };
    // The sample count of the video stsz, at offset 8 after version and flags and the 4-byte
    // constant size.
    const std::uint32_t samples = get32(childOf(ISOBaseMedia::parseAtoms(
                                                    ISOBaseMedia::findAtomPath(moov, {"trak", "mdia", "minf", "stbl"})
                                                        .payload),
                                                "stsz")
                                            .payload,
                                        8);
    const auto firstSize = [&](std::uint32_t size) {
        // Offset 12 is the first entry of the per-sample size table.
        return editFile(vp9, videoTablePlus("stsz"), [&](Atom& atom) { put32(atom.payload, 12, size); });
    };
    const auto stss = [&](const std::function<void(Bytes&)>& change) {
        return editFile(vp9, videoTablePlus("stss"), [&](Atom& atom) { change(atom.payload); });
    };
    const auto dref = [&](const Atom& entry) {
        return editChildren(vp9, {{"moov"}, {"trak", 0}, {"mdia"}, {"minf"}, {"dinf"}, {"dref"}},
                            [&](Atoms& children) { children = {entry}; });
    };
    const auto dimensions = [&](std::uint16_t width, std::uint16_t height) {
        return editFile(vp9, videoTablePlus("stsd"), [&](Atom& stsd) {
            // The entry's width and height, after stsd's 8 bytes and the entry's 8-byte header.
            stsd.payload[16 + 24] = static_cast<std::uint8_t>(width >> 8);
            stsd.payload[16 + 25] = static_cast<std::uint8_t>(width);
            stsd.payload[16 + 26] = static_cast<std::uint8_t>(height >> 8);
            stsd.payload[16 + 27] = static_cast<std::uint8_t>(height);
        });
    };
    // The moov payload size, used to grow the moov to an exact total below.
    const std::size_t moovSize = moov.payload.size();

    const std::vector<std::pair<std::string, Bytes>> cases{
        {"unsupported: Fragmented or indexed MP4", withTop(vp9, Atom{"uuid", Bytes(16, 0)}.encoded())},
        {"unsupported: Fragmented or indexed MP4", withTop(vp9, Atom{"skip", {}}.encoded())},
        {"malformed", withTop(vp9, childOf(top, "ftyp").encoded())},
        {"resourceLimit", withTop(vp9, moov.encoded())},
        {"none", editChildren(vp9, {{"moov"}}, freeChild(33'554'432 - moovSize - 8))},
        {"resourceLimit", editChildren(vp9, {{"moov"}}, freeChild(33'554'432 - moovSize - 7))},
        {"none", dimensions(4096, 2048)},
        {"unsupported: MP4 video dimensions", dimensions(4097, 2048)},
        {"unsupported: MP4 video dimensions", dimensions(0, 64)},
        {"resourceLimit", stsz({0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"resourceLimit", firstSize(0)},
        {"resourceLimit", firstSize(67'108'865)},
        {"malformed", stss([](Bytes& p) { put32(p, 8, 0); })},
        {"malformed", stss([](Bytes& p) { put32(p, 12, get32(p, 8)); })},
        {"malformed", editFile(vp9, videoTablePlus("stts"), [](Atom& atom) {
             // Every stts entry's delta, the second word of each 8-byte entry, is set to zero.
             for (std::size_t i = 0; i < get32(atom.payload, 4); ++i) put32(atom.payload, 12 + 8 * i, 0);
         })},
        {"malformed", editFile(vp9, {{"mdat"}}, [](Atom& atom) { atom.type = "free"; })},
        {"unsupported: External MP4 media", dref(Atom{"urn ", {0, 0, 0, 1}})},
        {"unsupported: External MP4 media", dref(Atom{"url ", {0, 0, 0, 0}})},
        {"malformed", editFile(vp9, {{"moov"}, {"mvhd"}}, [](Atom& atom) { put32(atom.payload, 16, 0); })},
        {"unsupported: Positional MP4 metadata",
         editChildren(vp9, videoTable, [](Atoms& children) { children.push_back({"saiz", Bytes(9, 0)}); })},
        {"unsupported: Positional MP4 metadata",
         editChildren(vp9, {{"moov"}}, [](Atoms& children) { children.push_back({"sinf", {}}); })},
        {"unsupported: MP4 meta version",
         editChildren(vp9, {{"moov"}}, [](Atoms& children) {
             // A meta box whose version byte is 1.
             children.push_back({"udta", Atom{"meta", {1, 0, 0, 0}}.encoded()});
         })},
        {"unsupported: MP4 indexes without movie fragments", withTop(vp9, Atom{"sidx", Bytes(24, 0)}.encoded())},
        {"unsupported: Multiple MP4 sample descriptions",
         editFile(vp9, videoTablePlus("stsd"), [](Atom& atom) { put32(atom.payload, 4, 2); })},
        {"malformed", withTop(vp9, {0, 0, 0, 1, 'f', 'r', 'e', 'e'})},
        {"malformed", withTop(vp9, {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    EXPECT_GT(samples, 5u);
    for (const auto& [expected, bytes] : cases) {
        // On a mismatch the message streams an offset computed from the row's address, to show
        // which case failed.
        EXPECT_EQ(refusal(bytes), expected) << &expected - &cases.front().first;
    }
    // The same checks must pass an ordinary file that also has a sound track.
    EXPECT_EQ(refusal(sound), "none");
}

TEST_F(MP4Document, ChunksMustNotOverlapAndVideoChunksComeInSampleOrder) {
    const Bytes vp9 = file("vp9");
    const auto document = parsed(vp9);
    // The plain vp9 fixture has only the video track, at index 0.
    const auto& sizes = document.tracks[0].sizes;
    const std::uint64_t start = document.tracks[0].chunks.front().offset;
    std::uint64_t firstHalf = 0;
    std::uint64_t secondHalf = 0;
    // firstHalf sums the sizes of samples 0 to 4 and secondHalf those of samples 5 to 9.
    for (std::size_t i = 0; i < sizes.size(); ++i) (i < 5 ? firstHalf : secondHalf) += i < 10 ? sizes[i] : 0;
    ASSERT_EQ(sizes.size(), 10u);
    // Two chunks of five samples at the given offsets.
    const auto chunks = [&](std::uint32_t first, std::uint32_t second) {
        return editChildren(vp9, videoTable, [&](Atoms& children) {
            for (auto& child : children) {
                if (child.type == "stco") {
                    child.payload = {0, 0, 0, 0, 0, 0, 0, 2};
                    child.payload.resize(16);
                    put32(child.payload, 8, first);
                    put32(child.payload, 12, second);
                }
                if (child.type == "stsc") {
                    child.payload = Bytes(20, 0);
                    put32(child.payload, 4, 1);
                    put32(child.payload, 8, 1);
                    put32(child.payload, 12, 5);
                    put32(child.payload, 16, 1);
                }
            }
        });
    };
    const auto s = static_cast<std::uint32_t>(start);
    // Back to back passes; starting the second chunk one byte inside the first makes them overlap.
    EXPECT_EQ(refusal(chunks(s, s + static_cast<std::uint32_t>(firstHalf))), "none");
    EXPECT_EQ(refusal(chunks(s, s + static_cast<std::uint32_t>(firstHalf) - 1)), "malformed");
    // The first chunk now follows the second in the file: nothing overlaps, but the video chunks
    // are out of sample order.
    EXPECT_EQ(refusal(chunks(s + static_cast<std::uint32_t>(secondHalf), s)),
              "unsupported: Out of order MP4 chunks");
}

TEST_F(MP4Document, TwoHundredFiftySixTracksPassAndOneMoreIsRefused) {
    // Sound tracks without samples are taken in a fragmented file, so copies of the video trak
    // relabelled as sound with their own IDs and trex make up the count.
    const Bytes original = file("vp9-frag");
    const auto withTracks = [&](std::uint32_t extra) {
        return editChildren(original, {{"moov"}}, [&](Atoms& children) {
            const Atom trak = childOf(children, "trak");
            for (std::uint32_t id = 100; id < 100 + extra; ++id) {
                auto copy = trak;
                Atoms parts = ISOBaseMedia::parseAtoms(copy.payload);
                editAtoms(parts, {{"tkhd"}}, {}, [&](Atom& tkhd) {
                    // The track ID sits at payload offset 20 in a version-1 tkhd, whose times are
                    // 64-bit, and at offset 12 in version 0.
                    put32(tkhd.payload, tkhd.payload[0] == 1 ? 20 : 12, id);
                });
                editAtoms(parts, {{"mdia"}, {"hdlr"}}, {}, [](Atom& hdlr) {
                    // The handler type follows hdlr's version and flags and its 4-byte pre_defined
                    // field.
                    std::copy_n("soun", 4, hdlr.payload.begin() + 8);
                });
                copy.payload = join(parts);
                // Each copy goes in before moov's last child.
                children.insert(children.end() - 1, copy);
            }
            editAtoms(children, {{"mvex"}}, [&](Atoms& mvex) {
                const Atom trex = childOf(mvex, "trex");
                for (std::uint32_t id = 100; id < 100 + extra; ++id) {
                    auto copy = trex;
                    // Each new trak needs its own trex, whose track ID follows version and flags.
                    put32(copy.payload, 4, id);
                    mvex.push_back(copy);
                }
            });
        });
    };
    // 255 copies plus the original make 256 tracks, which pass; 257 are refused.
    EXPECT_EQ(refusal(withTracks(255)), "none");
    EXPECT_EQ(refusal(withTracks(256)), "resourceLimit");
}

TEST_F(MP4Document, TheCodecOpensForEachKindAndTheAV1RecordIsChecked) {
    const auto av1 = file("av1");
    const auto withAV1C = [&](const Bytes& payload) {
        return editChildren(av1, videoTablePlus("stsd"), [&](Atoms& entries) {
            // The first 78 bytes of an av01 entry are the fixed visual sample entry fields, and
            // the child boxes, av1C among them, follow.
            Bytes head(entries[0].payload.begin(), entries[0].payload.begin() + 78);
            auto children = ISOBaseMedia::parseAtoms(std::span(entries[0].payload).subspan(78));
            for (auto& child : children) {
                if (child.type == "av1C") child.payload = payload;
            }
            const auto body = join(children);
            head.insert(head.end(), body.begin(), body.end());
            entries[0].payload = head;
        });
    };
    // A four-byte record with no configuration OBUs after it.
    const auto document = parsed(withAV1C({0x81, 0x00, 0x0C, 0x00}));
    ASSERT_EQ(document.readAV1Configuration()->size(), 4u);
    const auto codec = document.makeCodec(true, CompressionLevel::light);
    EXPECT_EQ(codec->codec(), 2);
    EXPECT_TRUE(codec->encoding());

    Bytes large(65'537, 0);
    large[0] = 0x81;
    // Records refused as malformed: 65,537 bytes, a first byte without its top bit, and a record
    // cut to two bytes.
    for (const auto& record : {large, Bytes{0x01, 0x00, 0x0C, 0x00}, Bytes{0x81, 0}}) {
        const auto edited = parsed(withAV1C(record));
        EXPECT_EQ(failureOf([&] { (void)edited.readAV1Configuration(); }), "malformed");
        // makeCodec reads the same record, so it refuses with the same case even when only
        // decoding.
        EXPECT_EQ(failureOf([&] { (void)edited.makeCodec(false, CompressionLevel::hard); }), "malformed");
    }
    const auto empty = parsed(withAV1C({}));
    // An empty av1C payload is a declined variant rather than damage.
    EXPECT_EQ(failureOf([&] { (void)empty.readAV1Configuration(); }),
              "unsupported: MP4 AV1 configuration left empty");
    const auto vp9 = parsed(file("vp9"));
    EXPECT_FALSE(vp9.readAV1Configuration());
    EXPECT_EQ(vp9.makeCodec(false, CompressionLevel::optimal)->codec(), 1);
    // With nothing after the four-byte header, only the four leading zero bytes remain.
    EXPECT_EQ(MP4PacketDocument::provisionalAV1Configuration(Bytes{0x81, 1, 2, 3}), Bytes(4, 0));
}

TEST(MP4DocumentQueries, TimeBaseIsTheAverageSampleDuration) {
    MP4PacketDocument document;
    MP4PacketDocument::Track track;
    track.type = "vide";
    track.entry = {"vp09", Bytes(78, 0)};
    // Sample sizes are set only for their count: 300 samples.
    track.sizes.assign(300, 1);
    track.scale = 30'000;
    track.ticks = 300'300;
    document.tracks.push_back(track);
    // 300,300 ticks over 300 samples is 1001 ticks per sample at a scale of 30,000.
    EXPECT_EQ(document.timeBase(), std::make_pair(1001, 30'000));
    document.tracks[0].ticks = 299;
    // 299 ticks over 300 samples still comes out as a duration of 1.
    EXPECT_EQ(document.timeBase(), std::make_pair(1, 30'000));
    // An average of 2,147,483,648 ticks no longer fits a signed 32-bit numerator.
    document.tracks[0].ticks = 300ull * 2'147'483'648ull;
    EXPECT_EQ(failureOf([&] { (void)document.timeBase(); }), "unsupported: MP4 timebase");
    document.tracks[0].ticks = 300;
    // A timescale of 2^31 likewise does not fit the signed denominator.
    document.tracks[0].scale = 2'147'483'648u;
    EXPECT_EQ(failureOf([&] { (void)document.timeBase(); }), "unsupported: MP4 timebase");
}

TEST(MP4DocumentQueries, MetadataWalkRefusesPositionalBoxesAndDepth) {
    // Wraps inner in depth udta boxes, one inside the next.
    const auto nested = [](int depth, const Bytes& inner) {
        Bytes payload = inner;
        for (int i = 0; i < depth; ++i) payload = Atom{"udta", payload}.encoded();
        return payload;
    };
    const auto walk = [](const Bytes& payload) {
        return failureOf([&] { MP4PacketDocument::checkMetadataBoxes("moov", payload, 0); });
    };
    // The moov is level 0: fifteen udta put the innermost box at level 16.
    EXPECT_EQ(walk(nested(14, Atom{"free", {}}.encoded())), "none");
    EXPECT_EQ(walk(nested(15, Atom{"free", {}}.encoded())), "resourceLimit");
    EXPECT_EQ(walk(Atom{"udta", Atom{"sinf", {}}.encoded()}.encoded()), "unsupported: Positional MP4 metadata");
    Bytes meta{0, 0, 0, 0};
    const auto iloc = Atom{"iloc", {}}.encoded();
    meta.insert(meta.end(), iloc.begin(), iloc.end());
    // A version-0 meta: four zero bytes of version and flags, then an iloc child, which is
    // positional.
    EXPECT_EQ(walk(Atom{"meta", meta}.encoded()), "unsupported: Positional MP4 metadata");
    // Three bytes cannot hold meta's version and flags.
    EXPECT_EQ(walk(Atom{"meta", {0, 0, 0}}.encoded()), "unsupported: MP4 meta version");
    // Inside a uuid or an stsd the positional types pass, so those payloads are not searched.
    EXPECT_EQ(walk(Atom{"uuid", Atom{"saiz", {}}.encoded()}.encoded()), "none");
    EXPECT_EQ(walk(Atom{"stsd", Atom{"senc", {}}.encoded()}.encoded()), "none");
}

TEST(MP4DocumentQueries, ColourTransferAndListQueries) {
    // The colour type, then primaries 1, transfer 16 and matrix 9, each a 16-bit big-endian value.
    const Bytes nclx{'n', 'c', 'l', 'x', 0, 1, 0, 16, 0, 9};
    EXPECT_EQ(MP4PacketDocument::colorTransfer(nclx), 16);
    // The same bytes cut to nine give no transfer.
    EXPECT_EQ(MP4PacketDocument::colorTransfer(std::span(nclx).first(9)), std::nullopt);
    Bytes prof = nclx;
    std::copy_n("prof", 4, prof.begin());
    EXPECT_EQ(MP4PacketDocument::colorTransfer(prof), std::nullopt);
    const Atoms children{{"pasp", {}}, {"colr", nclx}, {"colr", {}}};
    // The first colr child is returned by address; later colr boxes, even empty ones, are ignored.
    EXPECT_EQ(MP4PacketDocument::firstColor(children), &children[1]);
    EXPECT_EQ(MP4PacketDocument::firstColor({}), nullptr);
    // A null handle must be accepted without closing anything.
    MP4PacketDocument::closeOutput(nullptr);

    const Bytes data{1, 2, 3, 4, 5, 6};
    MP4PacketDocument document;
    document.data = data;
    Bytes buffer{9};
    // Each box's first range is copied from the data: bytes 4 to 6 give 5, 6 and bytes 0 to 2 give
    // 1, 2, appended after the 9 already in the buffer.
    document.appendBoxes({{"ftyp", {4, 6}, {6, 6}}, {"moov", {0, 2}, {2, 2}}}, buffer);
    EXPECT_EQ(buffer, (Bytes{9, 5, 6, 1, 2}));
    // A range ending at 7 runs past the six bytes of data.
    EXPECT_THROW(document.appendBoxes({{"mdat", {4, 7}, {7, 7}}}, buffer), WebMFailure);
}

}  // namespace
}  // namespace zorvane
