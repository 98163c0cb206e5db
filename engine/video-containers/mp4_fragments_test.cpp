/*
 * Tests the fragmented-MP4 reading and flattening in two ways. flattenSampleTables is checked on
 * hand-built movies whose tracks have empty tables. The fragment walk, reached through
 * MP4PacketDocument::parse, is checked on two ffmpeg-made fragmented clips, the second with an AAC
 * sine tone as well, which are edited in place one field at a time. Each refusal case expects the
 * failure kind that failureOf reports, with "none" for a file that parses. The clips are made once
 * per suite into a shared temporary directory that the suite teardown deletes.
 */
#include "engine/video-containers/mp4_fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/mp4_test_tools.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace mp4_test;

// Builds an mvhd payload of the size for its version, all zero but the version byte and the
// timescale, which sits at byte 20 in version 1 and byte 12 in version 0; the duration the
// flattening writes follows it, at 24 as 8 bytes or at 16 as 4.
Bytes movieHeader(int version, std::uint32_t timescale) {
    Bytes payload(version == 1 ? 112 : 100, 0);
    payload[0] = static_cast<std::uint8_t>(version);
    put32(payload, version == 1 ? 20 : 12, timescale);
    return payload;
}

// A movie with a track per entry of runs, each with empty tables and a sample group.
Atom movieOf(const Bytes& mvhd, std::size_t tracks) {
    // Each table holds only its header with zero counts (stsz with its extra sample-size word), so
    // every entry in the result must come from the runs.
    const Atoms empty{{"sgpd", Bytes(8, 0)}, {"stts", Bytes(8, 0)}, {"stsz", Bytes(12, 0)},
                      {"stsc", Bytes(8, 0)}, {"stco", Bytes(8, 0)}, {"stss", Bytes(8, 0)}};
    Atoms children{{"mvhd", mvhd}};
    for (std::size_t i = 0; i < tracks; ++i) {
        const Atom stbl{"stbl", join(empty)};
        children.push_back({"trak", Atom{"mdia", Atom{"minf", stbl.encoded()}.encoded()}.encoded()});
    }
    return {"moov", join(children)};
}

MP4Fragments::Run runOf(std::vector<std::uint32_t> durations, std::uint64_t offset, std::uint32_t flags = 0) {
    MP4Fragments::Run run;
    run.offset = offset;
    for (const auto duration : durations) run.samples.push_back({duration, 10, flags, 0});
    return run;
}

// The stbl children of one trak; the +1 skips the mvhd, which movieOf puts first.
Atoms tablesOf(const Atom& movie, int track) {
    return ISOBaseMedia::parseAtoms(
        ISOBaseMedia::findAtomPath(ISOBaseMedia::parseAtoms(movie.payload)[static_cast<std::size_t>(track) + 1],
                                   {"mdia", "minf", "stbl"})
            .payload);
}

// Skips the version/flags word and the entry count and returns the entries as 32-bit words, so
// each co64 offset shows as a high word then a low word.
std::vector<std::uint32_t> wordsAfterCount(const Atom& table) {
    std::vector<std::uint32_t> words;
    for (std::size_t at = 8; at < table.payload.size(); at += 4) words.push_back(get32(table.payload, at));
    return words;
}

TEST(FlattenSampleTables, OneChunkPerRunMergedDurationsAndSyncSamples) {
    const auto movie = movieOf(movieHeader(0, 1000), 2);
    // The 500 at the fourth sample splits the durations: 3 of 1000, 1 of 500, then a's last 6
    // merge with b's 10 and c's 5 into one entry of 21.
    const auto a = runOf({1000, 1000, 1000, 500, 1000, 1000, 1000, 1000, 1000, 1000}, 100);
    // Flag 0x10000 marks a sample as non-sync, so stss lists a's samples 1 to 10 and c's 21 to 25,
    // 15 entries in all.
    const auto b = runOf(std::vector<std::uint32_t>(10, 1000), 200, 0x10000);
    const auto c = runOf(std::vector<std::uint32_t>(5, 1000), 300);
    const auto sound = runOf({1024, 1024}, 400, 0x10000);
    // Two traks take the counter from -1 to 1.
    std::int64_t counter = -1;
    const auto flat =
        MP4Fragments::flattenSampleTables(movie, {11'000, 2048}, {1000, 1000}, counter, {{&a, &b, &c}, {&sound}});
    EXPECT_EQ(counter, 1);
    const auto tables = tablesOf(flat, 0);
    ASSERT_EQ(tables.size(), 6u);
    // stco comes back as co64, and the rebuilt tables follow sgpd in this fixed order.
    const std::vector<std::string> order{"sgpd", "stsz", "co64", "stsc", "stts", "stss"};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(tables[i].type, order[i]);
    // One chunk per run: chunks 1, 2 and 3 hold 10, 10 and 5 samples, all of description 1.
    EXPECT_EQ(wordsAfterCount(childOf(tables, "stsc")),
              (std::vector<std::uint32_t>{1, 10, 1, 2, 10, 1, 3, 5, 1}));
    EXPECT_EQ(wordsAfterCount(childOf(tables, "co64")), (std::vector<std::uint32_t>{0, 100, 0, 200, 0, 300}));
    EXPECT_EQ(wordsAfterCount(childOf(tables, "stts")),
              (std::vector<std::uint32_t>{3, 1000, 1, 500, 21, 1000}));
    const auto syncs = wordsAfterCount(childOf(tables, "stss"));
    EXPECT_EQ(syncs.size(), 15u);
    EXPECT_EQ(syncs[10], 21u);  // the second run's samples are no sync samples
    const auto& stsz = childOf(tables, "stsz").payload;
    // A zero default size means per-sample sizes follow, 25 of them across the three runs.
    EXPECT_EQ(get32(stsz, 4), 0u);
    EXPECT_EQ(get32(stsz, 8), 25u);

    // A track whose samples are none of them sync samples still has its (empty) stss.
    EXPECT_EQ(get32(childOf(tablesOf(flat, 1), "stss").payload, 4), 0u);
    // 11 s is the longest track end, at movie timescale 1000.
    EXPECT_EQ(get32(childOf(ISOBaseMedia::parseAtoms(flat.payload), "mvhd").payload, 16), 11'000u);
}

TEST(FlattenSampleTables, MovieDurationIsTheLongestTrackRounded) {
    // Flattens a bare mvhd with no traks and reads the duration back at the place its version
    // gives.
    const auto durationOf = [](const Bytes& mvhd, std::vector<std::optional<std::uint64_t>> ends,
                               std::vector<std::uint32_t> scales) {
        std::int64_t counter = -1;
        const auto flat = MP4Fragments::flattenSampleTables({"mvhd", mvhd}, ends, scales, counter, {});
        return mvhd[0] == 1 ? readBigEndianInteger(flat.payload, 24, 8) : get32(flat.payload, 16);
    };
    // 10 500 ms against 900 000 / 90 000 = 10 s: the longer track wins.
    EXPECT_EQ(durationOf(movieHeader(0, 1000), {10'500, 900'000}, {1000, 90'000}), 10'500u);
    // Half a second at movie timescale 1 comes out as 1, not 0.
    EXPECT_EQ(durationOf(movieHeader(0, 1), {1}, {2}), 1u);
    // A track with no end time is passed over.
    EXPECT_EQ(durationOf(movieHeader(0, 1000), {std::nullopt, 3}, {1, 1}), 3000u);
    // 4 294 968 s at timescale 1000 is 4 294 968 000, past 32 bits, so only a version 1 header can
    // hold it; version 0 refuses it.
    EXPECT_EQ(durationOf(movieHeader(1, 1000), {4'294'968}, {1}), 4'294'968'000u);
    EXPECT_EQ(failureOf([&] { (void)durationOf(movieHeader(0, 1000), {4'294'968}, {1}); }),
              "unsupported: Fragment movie duration");
    // With no track end at all the flattening reports resourceLimit.
    EXPECT_EQ(failureOf([&] { (void)durationOf(movieHeader(0, 1000), {std::nullopt}, {1}); }), "resourceLimit");
    EXPECT_EQ(failureOf([&] { (void)durationOf(movieHeader(2, 1000), {1}, {1}); }), "malformed");
}

// ffmpeg's fragmented files, a fragment at every key frame (every third frame).
class FragmentedFixtures : public ::testing::Test {
protected:
    // Both clips have a key frame every third frame; the sound clip adds a one-second 440 Hz sine
    // from lavfi, encoded as AAC, ahead of the same video options.
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir();
        const std::string vp9 = "-c:v libvpx-vp9 -deadline realtime -g 3 -f mp4";
        const std::string fragmented = " -movflags +frag_keyframe+empty_moov+default_base_moof";
        ASSERT_TRUE(testing_support::makeClip(dir->path() / "video.mp4", vp9 + fragmented));
        ASSERT_TRUE(testing_support::makeClip(
            dir->path() / "sound.mp4", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac " + vp9 + fragmented));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static Bytes file(const std::string& name) { return testing_support::readFile(dir->path() / (name + ".mp4")); }
    // Parses the whole file through MP4PacketDocument and returns the failure kind, "none" when
    // parsing succeeds.
    static std::string refusal(const Bytes& bytes) {
        return failureOf([&] { (void)MP4PacketDocument::parse(bytes, nullptr, nullptr); });
    }
    // Changes the payload of the box along path in place (same size).
    static Bytes edit(const Bytes& bytes, const std::vector<Step>& path, const std::function<void(Bytes&)>& change) {
        const auto edited = editFile(bytes, path, [&](Atom& atom) { change(atom.payload); });
        EXPECT_EQ(edited.size(), bytes.size());
        return edited;
    }

    static inline testing_support::TempDir* dir = nullptr;
};

// Path to the children of the traf-th traf in the moof-th moof, with rest appended.
std::vector<Step> inMoof(int moof, std::vector<Step> rest, int traf = 0) {
    std::vector<Step> path{{"moof", moof}, {"traf", traf}};
    path.insert(path.end(), rest.begin(), rest.end());
    return path;
}

TEST_F(FragmentedFixtures, RefusalsOfTheFragmentWalk) {
    const Bytes video = file("video");
    const Bytes sound = file("sound");
    const auto top = ISOBaseMedia::parseAtoms(video);
    // At least three moofs are needed, since one case edits the third.
    ASSERT_GE(std::ranges::count_if(top, [](const Atom& atom) { return atom.type == "moof"; }), 3);
    // ORs bits into the full-box word: its top byte is the version and its lower 24 bits the
    // flags.
    const auto setFlag = [](std::uint32_t bits) { return [bits](Bytes& p) { put32(p, 0, get32(p, 0) | bits); }; };
    // An mdat placed ahead of every moof, so no moof comes before that media data.
    Bytes mdatFirst = Atom{"mdat", Bytes(4, 0)}.encoded();
    mdatFirst.insert(mdatFirst.end(), video.begin(), video.end());
    const auto soundTop = ISOBaseMedia::parseAtoms(sound);
    const auto firstMoof = std::ranges::find_if(soundTop, [](const Atom& atom) { return atom.type == "moof"; });
    const auto soundTraf = ISOBaseMedia::parseAtoms(firstMoof->payload);
    ASSERT_EQ(std::ranges::count_if(soundTraf, [](const Atom& atom) { return atom.type == "traf"; }), 2);
    const auto firstTraf = std::ranges::find_if(soundTraf, [](const Atom& atom) { return atom.type == "traf"; });
    // The first traf's track ID, from tfhd byte 4; writing it into the second traf makes one moof
    // name the video track twice.
    const std::uint32_t videoID = get32(ISOBaseMedia::findAtomPath(*firstTraf, {"tfhd"}).payload, 4);

    // 0x01000000 sets the tfhd version to 1 and 0x010000 sets a tfhd flag bit. A trun sample count
    // of 0 gives resourceLimit. trex byte 4 is its track ID. Setting the first mfhd sequence
    // number to 0 is accepted, but setting the third to 2 is not. A zero tfdt moves the second
    // fragment's decode time back to 0. 0x02000000 gives the trun version 2.
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"none", video},
        {"none", sound},
        {"unsupported: Track fragment flags", edit(video, inMoof(0, {{"tfhd"}}), setFlag(0x01000000))},
        {"unsupported: Track fragment flags", edit(video, inMoof(0, {{"tfhd"}}), setFlag(0x010000))},
        {"resourceLimit", edit(video, inMoof(1, {{"trun"}}), [](Bytes& p) { put32(p, 4, 0); })},
        {"unsupported: Fragment track reference",
         edit(sound, inMoof(0, {{"tfhd"}}, 1), [&](Bytes& p) { put32(p, 4, videoID); })},
        {"unsupported: Fragment sample description",
         edit(video, {{"moov"}, {"mvex"}, {"trex"}}, [](Bytes& p) { put32(p, 4, 99); })},
        {"malformed", edit(video, {{"moof", 2}, {"mfhd"}}, [](Bytes& p) { put32(p, 4, 2); })},
        {"none", edit(video, {{"moof", 0}, {"mfhd"}}, [](Bytes& p) { put32(p, 4, 0); })},
        {"unsupported: Overlapping fragment decode times",
         edit(video, inMoof(1, {{"tfdt"}}), [](Bytes& p) { std::fill(p.begin() + 4, p.end(), 0); })},
        {"unsupported: Fragment run flags", edit(video, inMoof(0, {{"trun"}}), setFlag(0x02000000))},
        {"unsupported: Movie fragment extensions",
         editChildren(video, {{"moov"}, {"mvex"}}, [](Atoms& c) { c.push_back({"leva", {}}); })},
        {"unsupported: Unassociated fragment media", mdatFirst},
        {"unsupported: Fragmented or indexed MP4",
         [&] {
             // Appends a uuid box with a 16-byte payload after the last fragment.
             auto bytes = video;
             const auto uuid = Atom{"uuid", Bytes(16, 0)}.encoded();
             bytes.insert(bytes.end(), uuid.begin(), uuid.end());
             return bytes;
         }()},
    };
    for (const auto& [expected, bytes] : cases) {
        EXPECT_EQ(refusal(bytes), expected) << &expected - &cases.front().first;
    }
}

TEST_F(FragmentedFixtures, RunDataMustEndInsideItsMediaData) {
    const Bytes video = file("video");
    // ffmpeg's first run holds the whole of the first mdat: growing any sample by one byte passes its end.
    const auto grow = [&](std::uint32_t by) {
        // Adds by to the first sample's size, which comes after version/flags and the sample count
        // and after the data offset (0x1), first sample flags (0x4) and sample duration (0x100)
        // when those are present.
        return edit(video, inMoof(0, {{"trun"}}), [by](Bytes& p) {
            const std::uint32_t flags = get32(p, 0);
            ASSERT_TRUE(flags & 0x200) << "the fixture has per-sample sizes";
            std::size_t at = 8 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0) + ((flags & 0x100) ? 4 : 0);
            put32(p, at, get32(p, at) + by);
        });
    };
    // Unchanged, the run still ends inside its mdat; one byte more and it passes the end.
    EXPECT_EQ(refusal(grow(0)), "none");
    EXPECT_EQ(refusal(grow(1)), "malformed");
}

TEST_F(FragmentedFixtures, RunsNumberEveryTrackSampleInOrder) {
    const Bytes sound = file("sound");
    const auto document = MP4PacketDocument::parse(sound, nullptr, nullptr);
    const auto& fragments = *document.fragments;
    EXPECT_EQ(fragments.trackIDs.size(), 2u);
    // Counts each track's samples so far, so every run's first can be checked against the samples
    // in earlier runs of that track, across trafs and fragments.
    std::vector<std::int64_t> next(2, 0);
    for (const auto& fragment : fragments.fragments) {
        // item is the moof's place in top, and its mdat follows it directly.
        EXPECT_EQ(fragments.top[static_cast<std::size_t>(fragment.item)].type, "moof");
        EXPECT_EQ(fragments.top[static_cast<std::size_t>(fragment.item) + 1].type, "mdat");
        for (const auto& traf : fragment.trafs) {
            for (const auto& run : traf.runs) {
                EXPECT_EQ(run.first, next[static_cast<std::size_t>(run.track)]);
                next[static_cast<std::size_t>(run.track)] += static_cast<std::int64_t>(run.samples.size());
            }
        }
    }
    // The per-track totals must equal the sample counts the document reports.
    for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(next[t], static_cast<std::int64_t>(document.tracks[t].sizes.size()));
}

TEST_F(FragmentedFixtures, AStoppedJobEndsCancelled) {
    const Bytes video = file("video");
    // The flag is set before parsing, so parse ends with Cancelled instead of a document.
    platform::TranscodeCancellation cancellation;
    cancellation.cancel();
    EXPECT_THROW((void)MP4PacketDocument::parse(video, nullptr, &cancellation), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
