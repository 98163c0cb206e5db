/*
 * Tests MP4PacketDocument::rewriteMovie on parsed fixture clips. Each test builds offsets and
 * sizes derived from a seed and rewrites the stored or fragment movie. It then walks to a track's
 * stbl through editAtoms to compare tables with the stored ones. Together the tests cover the
 * written form, the comparison form, AV1 record handling, refused inputs and, for a fragmented
 * clip, kept tables and trex edits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/mp4_test_tools.h"

namespace zorvane {
namespace {

using namespace mp4_test;

// No cancellation object is passed; the fixtures are small.
MP4PacketDocument parsedClip(const std::string& name) {
    return MP4PacketDocument::parse(clipFixture(name), nullptr);
}

// One offset list and one size list per track, in track order, matching what rewriteMovie indexes
// by trackIndex.
struct Tables {
    MP4PacketDocument::ChunkOffsets offsets;
    MP4PacketDocument::SampleSizes sizes;
};

// Offsets and sizes of the document's counts, every value derived from seed.
Tables tablesOf(const MP4PacketDocument& document, std::uint64_t seed) {
    // With seed 7, a track with three chunks gets offsets 7000, 7001, 7002, and every stored
    // sample size grows by 7. The offsets only need to differ between seeds; they point at
    // nothing.
    Tables tables;
    for (const auto& track : document.tracks) {
        tables.offsets.emplace_back();
        for (std::size_t i = 0; i < track.chunks.size(); ++i)
            tables.offsets.back().push_back(seed * 1000 + i);
        tables.sizes.push_back(track.sizes);
        for (auto& size : tables.sizes.back()) size += static_cast<std::uint32_t>(seed);
    }
    return tables;
}

// Starts the counter at -1 as rewriteMovie expects. The brace list fills keep, offsets,
// normalized, sizes and the optional AV1 record, in that order.
Atom rewritten(const MP4PacketDocument& document, const Atom& movie, const Tables& tables, bool keep,
               bool normalized, std::optional<std::span<const std::uint8_t>> av1 = std::nullopt) {
    std::int64_t counter = -1;
    return document.rewriteMovie(movie, 0, counter, {keep, tables.offsets, normalized, tables.sizes, av1});
}

// Copies the children of the stbl inside the given trak's mdia and minf.
Atoms tablesOfTrack(const Atom& movie, int track) {
    Atoms top{movie};
    Atoms found;
    editAtoms(top, {{"moov"}, {"trak", track}, {"mdia"}, {"minf"}, {"stbl"}},
              [&](Atoms& children) { found = children; });
    return found;
}

// Returns a pointer into the caller's vector, or null when no child has that type.
const Atom* findChild(const Atoms& atoms, const std::string& type) {
    for (const auto& atom : atoms) {
        if (atom.type == type) return &atom;
    }
    return nullptr;
}

// The vp9-sound fixture has one video and one sound track; both start with stco, so the switch to
// co64 is visible.
TEST(MovieRewriting, EveryTrackGetsSixtyFourBitOffsetsAndTheVideoItsNewSizes) {
    const auto document = parsedClip("vp9-sound");
    ASSERT_EQ(document.tracks.size(), 2u);
    // ffmpeg writes 32-bit offsets for so small a file.
    for (int t = 0; t < 2; ++t) ASSERT_TRUE(findChild(tablesOfTrack(document.movie, t), "stco") != nullptr);

    // Seed 7 makes the new sizes differ from the stored ones, so an unreplaced video stsz would
    // fail the loop.
    const auto tables = tablesOf(document, 7);
    const auto movie = rewritten(document, document.movie, tables, false, false);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const auto stbl = tablesOfTrack(movie, t);
        const auto storedTables = tablesOfTrack(document.movie, t);
        // The 32-bit table must be gone, not left beside the new co64.
        EXPECT_FALSE(findChild(stbl, "stco"));
        const auto& co64 = childOf(stbl, "co64").payload;
        const auto& offsets = tables.offsets[static_cast<std::size_t>(t)];
        // An 8-byte header plus one 64-bit offset per chunk.
        ASSERT_EQ(co64.size(), 8 + 8 * offsets.size());
        EXPECT_EQ(get32(co64, 4), offsets.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            // The entry count sits at 4 and each offset is read back as one big-endian 64-bit
            // value.
            EXPECT_EQ(readBigEndianInteger(co64, static_cast<std::int64_t>(8 + 8 * i), 8), offsets[i]);
        }
        const auto& stsz = childOf(stbl, "stsz");
        const auto& stored = childOf(storedTables, "stsz");
        if (t == document.video) {
            const auto& sizes = tables.sizes[static_cast<std::size_t>(t)];
            ASSERT_EQ(stsz.payload.size(), 12 + 4 * sizes.size());
            // A zero fixed size means the per-sample list follows.
            EXPECT_EQ(get32(stsz.payload, 4), 0u);
            for (std::size_t i = 0; i < sizes.size(); ++i)
                EXPECT_EQ(get32(stsz.payload, 12 + 4 * i), sizes[i]);
        } else {
            // Only the video's sizes change.
            EXPECT_EQ(stsz, stored);  // only the video's sizes change
        }
        // The vp09 entry with its vpcC, and everything else of the table, as stored.
        EXPECT_EQ(childOf(stbl, "stsd"), childOf(storedTables, "stsd"));
        EXPECT_EQ(childOf(stbl, "stts"), childOf(storedTables, "stts"));
    }
    // Boxes outside the sample tables come back byte for byte.
    const auto before = ISOBaseMedia::parseAtoms(document.movie.payload);
    const auto after = ISOBaseMedia::parseAtoms(movie.payload);
    EXPECT_EQ(childOf(after, "mvhd"), childOf(before, "mvhd"));
    if (findChild(before, "udta")) {
        EXPECT_EQ(childOf(after, "udta"), childOf(before, "udta"));
    }
    // The same number of moov children, so index i pairs each rebuilt trak with its stored one.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].type != "trak") continue;
        const auto old = ISOBaseMedia::parseAtoms(before[i].payload);
        const auto rebuilt = ISOBaseMedia::parseAtoms(after[i].payload);
        EXPECT_EQ(childOf(rebuilt, "tkhd"), childOf(old, "tkhd"));
        // The handler box lies outside stbl and must survive the recursion unchanged.
        EXPECT_EQ(ISOBaseMedia::findAtomPath(after[i], {"mdia", "hdlr"}),
                  ISOBaseMedia::findAtomPath(before[i], {"mdia", "hdlr"}));
    }
}

TEST(MovieRewriting, TheComparisonFormLeavesOutOffsetsAndVideoSizes) {
    const auto document = parsedClip("vp9-sound");
    // Two seeds give different offsets and sizes, but the comparison form drops both, so the
    // movies must be equal.
    const auto one = rewritten(document, document.movie, tablesOf(document, 1), false, true);
    const auto two = rewritten(document, document.movie, tablesOf(document, 2), false, true);
    EXPECT_EQ(one, two);
    // Sanity check: the same two seeds in written form must differ, so the equality above is not
    // trivial.
    EXPECT_NE(rewritten(document, document.movie, tablesOf(document, 1), false, false),
              rewritten(document, document.movie, tablesOf(document, 2), false, false));
    const auto video = tablesOfTrack(one, static_cast<int>(document.video));
    // Only the co64 header (version, flags, count) remains.
    EXPECT_EQ(childOf(video, "co64").payload.size(), 8u);
    EXPECT_EQ(childOf(video, "stsz").payload.size(), 12u);
    // The sample count is kept even though the sizes are dropped.
    EXPECT_EQ(get32(childOf(video, "stsz").payload, 8),
              document.tracks[static_cast<std::size_t>(document.video)].sizes.size());
}

TEST(MovieRewriting, AnAV1ConfigurationIsReplacedOrCleared) {
    // The document is not const so its parsed video entry can be edited. rewriteMovie rebuilds
    // stsd from that entry.
    auto document = parsedClip("av1");
    // Seed 0 leaves every sample size as stored.
    const auto tables = tablesOf(document, 0);
    auto& entry = document.tracks[static_cast<std::size_t>(document.video)].entry;
    // 78 bytes of fixed visual sample entry fields come before the child boxes.
    auto children = ISOBaseMedia::parseAtoms(std::span(entry.payload).subspan(78));
    for (auto& child : children) {
        if (child.type != "av1C") continue;
        // Bytes 1 to 3 are set so the masking in the comparison form has bits to clear.
        child.payload[1] = 0x28;
        child.payload[2] = 0xEC;
        child.payload[3] = 0x1A;
    }
    // Keeps the fixed fields and appends the edited children, so the entry now carries the altered
    // av1C.
    entry.payload.resize(78);
    const auto body = join(children);
    entry.payload.insert(entry.payload.end(), body.begin(), body.end());

    // Assumes the video is track 0 of the av1 fixture. It skips the 8-byte stsd header and the 78
    // fixed entry bytes to reach av1C.
    const auto av1COf = [](const Atom& movie) {
        const auto tables = tablesOfTrack(movie, 0);
        const auto& stsd = childOf(tables, "stsd").payload;
        const auto entries = ISOBaseMedia::parseAtoms(std::span(stsd).subspan(8));
        EXPECT_EQ(entries.size(), 1u);
        return childOf(ISOBaseMedia::parseAtoms(std::span(entries[0].payload).subspan(78)), "av1C").payload;
    };
    // No metadata OBUs in ffmpeg's record: the sequence header goes, four bytes stay.
    EXPECT_EQ(av1COf(rewritten(document, document.movie, tables, false, true)),
              (Bytes{0x81, 0x20, 0x6C, 0x00}));
    const Bytes encoder{0x81, 0x00, 0x0C, 0x00};
    // A supplied record is copied byte for byte.
    EXPECT_EQ(av1COf(rewritten(document, document.movie, tables, false, false, encoder)), encoder);
    // Without a new one the entry keeps its record.
    EXPECT_EQ(av1COf(rewritten(document, document.movie, tables, false, false)).size(),
              childOf(children, "av1C").payload.size());
}

TEST(MovieRewriting, RefusesPositionalBoxesDeepNestingAndTablesWithoutEntries) {
    const auto document = parsedClip("vp9");
    const auto tables = tablesOf(document, 0);
    // Appends an 8-byte all-zero box of the given type to track 0's stbl, so it is met during the
    // recursion.
    const auto withChild = [&](const std::string& type) {
        Atoms top{document.movie};
        editAtoms(top, {{"moov"}, {"trak", 0}, {"mdia"}, {"minf"}, {"stbl"}}, [&](Atoms& children) {
            children.push_back({type, Bytes(8, 0)});
        });
        return top[0];
    };
    // failureOf returns the failure's description, or "none" when the call succeeds.
    const auto outcome = [&](const Atom& movie, const Tables& with, int depth = 0) {
        return failureOf([&] {
            std::int64_t counter = -1;
            (void)document.rewriteMovie(movie, depth, counter,
                                        {false, with.offsets, false, with.sizes, std::nullopt});
        });
    };
    // saiz and stz2 are both in positionalBoxTypes.
    EXPECT_EQ(outcome(withChild("saiz"), tables), "unsupported: Positional MP4 extension");
    EXPECT_EQ(outcome(withChild("stz2"), tables), "unsupported: Positional MP4 extension");
    // sgpd is not in positionalBoxTypes and the rewriter looks no further at it, so the movie is
    // accepted.
    EXPECT_EQ(outcome(withChild("sgpd"), tables), "none");
    // Starting at depth 12 exceeds the limit of 11 at the top box.
    EXPECT_EQ(outcome(document.movie, tables, 12), "resourceLimit");
    // A leaf at depth 11 is the deepest accepted.
    EXPECT_EQ(outcome(Atom{"free", {}}, tables, 11), "none");
    // With no offset lists, the first chunk offset table fails entryFor.
    EXPECT_EQ(outcome(document.movie, Tables{{}, tables.sizes}), "malformed");
    // With no size lists, the video's stsz fails entryFor.
    EXPECT_EQ(outcome(document.movie, Tables{tables.offsets, {}}), "malformed");

    Atoms top{document.movie};
    // A copy of the first trak makes the movie hold one more track than the document.
    editAtoms(top, {{"moov"}}, [&](Atoms& children) { children.push_back(childOf(children, "trak")); });
    EXPECT_EQ(outcome(top[0], tables), "malformed");
}

TEST(MovieRewriting, KeptTablesStayAndTheFragmentedVideoTrexLosesItsDefaultSize) {
    // A clip that parses with fragments, so trex boxes are handled.
    const auto document = parsedClip("vp9-sound-frag");
    ASSERT_TRUE(document.fragments);
    // The stored moov rather than the flattened movie, so mvex and its trex boxes are present.
    const auto& stored = document.fragments->movie;
    // keep = true, so stsz, stco and co64 must match the stored ones or be absent in both.
    const auto movie = rewritten(document, stored, tablesOf(document, 3), true, false);
    for (int t = 0; t < 2; ++t) {
        const auto storedTables = tablesOfTrack(stored, t);
        const auto keptTables = tablesOfTrack(movie, t);
        for (const std::string type : {"stsz", "stco", "co64"}) {
            const auto* before = findChild(storedTables, type);
            const auto* after = findChild(keptTables, type);
            ASSERT_EQ(before == nullptr, after == nullptr) << type;
            if (before) {
                EXPECT_EQ(*before, *after) << type;
            }
        }
    }
    // Collects the trex boxes directly under mvex, in stored order.
    const auto trexes = [](const Atom& moov) {
        Atoms found;
        for (const auto& child :
             ISOBaseMedia::parseAtoms(ISOBaseMedia::findAtomPath(moov, {"mvex"}).payload)) {
            if (child.type == "trex") found.push_back(child);
        }
        return found;
    };
    const auto before = trexes(stored);
    const auto after = trexes(movie);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    const auto videoID = document.fragments->trackIDs[static_cast<std::size_t>(document.video)];
    for (std::size_t i = 0; i < 2; ++i) {
        auto expected = before[i].payload;
        // Only the trex whose track ID matches the video's has the 4 bytes at 16 cleared; the
        // other must be unchanged.
        if (get32(expected, 4) == videoID) put32(expected, 16, 0);
        EXPECT_EQ(after[i].payload, expected) << i;
    }
    // A trex of another length in a fragmented movie is refused.
    Atoms top{stored};
    // One extra byte makes the first trex 25 bytes, which the 24-byte check refuses.
    editAtoms(top, {{"moov"}, {"mvex"}, {"trex", 0}}, {}, [](Atom& trex) { trex.payload.push_back(0); });
    EXPECT_EQ(failureOf([&] { (void)rewritten(document, top[0], tablesOf(document, 3), true, false); }),
              "malformed");
}

}  // namespace
}  // namespace zorvane
