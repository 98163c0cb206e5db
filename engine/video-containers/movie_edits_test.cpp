/*
 * Tests for writeHVC1Copy, repairChapterReferences and readTrackID, on small movies built byte by
 * byte and on clips made through makeClip with ffmpeg-style options. The fixture writes each built
 * movie as an ftyp, a 100-byte mdat and the moov, or with the moov before the mdat, under a new
 * numbered name in a temporary directory. Refusal tests check both the failure case and that
 * nothing was written: no copy exists, or the file's bytes are unchanged.
 */
#include "engine/video-containers/movie_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_test_tools.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ISOBaseMedia::Atom;
using ISOBaseMedia::Failure;
using testing_support::concatenated;
using testing_support::shellQuoted;
using testing_tools::isoFailureOf;
using Track = VideoDescriptor::TrackSemantics;

using testing_tools::box;

// A track record whose only set field is its associations, such as "chap:2".
Track linked(std::vector<std::string> associations) {
    Track track;
    track.associations = std::move(associations);
    return track;
}

// Version-0 tkhd payload of 84 zero bytes with the track ID at bytes 12 to 15, after the version
// and flags word and the two 4-byte times.
Bytes tkhd(std::uint32_t id) {
    Bytes payload(84, 0);
    const auto bytes = encodeBigEndianUInt32(id);
    std::copy(bytes.begin(), bytes.end(), payload.begin() + 12);
    return box("tkhd", payload);
}

// The defaults give the 78 fixed bytes and a 23-byte hvcC that retagging accepts; the tests shrink
// either one by a byte to get a refusal, and configuration 0 leaves the hvcC out altogether.
Bytes sampleEntry(const std::string& type, std::size_t fields = 78, std::size_t configuration = 23) {
    return box(type, concatenated(
                         {Bytes(fields, 0), configuration ? box("hvcC", Bytes(configuration, 1)) : Bytes{}}));
}

// A trak whose sample description lists the entries (count as given, else their number).
Bytes trak(std::uint32_t id, const std::vector<Bytes>& entries, std::optional<std::uint32_t> count = {},
           const Bytes& extra = {}) {
    // The stsd payload is a zero version and flags word, a 4-byte entry count, then the entries;
    // passing a count lets a test state more entries than follow.
    Bytes stsd{0, 0, 0, 0};
    const auto n = encodeBigEndianUInt32(count.value_or(static_cast<std::uint32_t>(entries.size())));
    stsd.insert(stsd.end(), n.begin(), n.end());
    for (const auto& e : entries) stsd.insert(stsd.end(), e.begin(), e.end());
    // The stco holds only a zero version and flags word and a zero count; stbl sits directly in
    // minf, along the mdia/minf/stbl/stsd path the tests search.
    const Bytes stbl = box("stbl", concatenated({box("stsd", stsd), box("stco", Bytes(8, 0))}));
    // extra goes after mdia as the trak's last child, and threeTracks uses it to add tref boxes.
    return box(
        "trak",
        concatenated(
            {tkhd(id), box("mdia", concatenated({box("mdhd", Bytes(24, 0)), box("minf", stbl)})), extra}));
}

class MovieEdits : public ::testing::Test {
protected:
    // ftyp, media data, then the movie (or the movie first).
    fs::path file(const Bytes& moov, bool movieFirst = false) {
        // The counter gives every call its own file, so one test can build several movies in the
        // same directory.
        const fs::path path = dir / ("movie-" + std::to_string(++count) + ".mp4");
        const Bytes ftyp = testing_support::ftypBox("isom", "isomiso2");
        const Bytes mdat = box("mdat", Bytes(100, 0xAB));
        testing_support::writeFile(
            path, movieFirst ? concatenated({ftyp, moov, mdat}) : concatenated({ftyp, mdat, moov}));
        return path;
    }
    fs::path clip(const std::string& name, const std::string& options) {
        const fs::path path = dir / name;
        EXPECT_TRUE(testing_support::makeClip(path, options));
        return path;
    }
    // Every call writes to the same copy.mp4, so the check that it does not exist afterwards shows
    // that the refusal came before any write.
    Failure::Case retagFailure(const Bytes& moov) {
        const auto source = file(moov);
        const auto result = isoFailureOf([&] { ISOBaseMedia::writeHVC1Copy(source, dir / "copy.mp4"); });
        EXPECT_FALSE(fs::exists(dir / "copy.mp4"));
        return result;
    }

    testing_support::TempDir dir;
    int count = 0;
};

TEST_F(MovieEdits, AnHEV1CopyDiffersInTheFourTypeBytesOnly) {
    // The hev1 tag makes the encoder store its HEVC sample entry as hev1, which writeHVC1Copy
    // needs in order to do anything.
    const auto source =
        clip("hev1.mp4", "-c:v libx265 -x265-params log-level=none -tag:v hev1 -pix_fmt yuv420p");
    const auto copy = dir / "hvc1.mp4";
    ISOBaseMedia::writeHVC1Copy(source, copy);
    const Bytes before = testing_support::readFile(source);
    const Bytes after = testing_support::readFile(copy);
    ASSERT_EQ(before.size(), after.size());
    std::vector<std::size_t> differing;
    // Collects the offset of every byte that differs between source and copy.
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) differing.push_back(i);
    }
    // "hev1" and "hvc1" differ in their middle two bytes.
    ASSERT_EQ(differing.size(), 2u);
    ASSERT_EQ(differing[1], differing[0] + 1);
    // "hev1" and "hvc1" differ at their second and third bytes, so the type begins one byte before
    // the first difference.
    const std::size_t at = differing.front() - 1;
    EXPECT_EQ(std::string(before.begin() + static_cast<std::ptrdiff_t>(at),
                          before.begin() + static_cast<std::ptrdiff_t>(at) + 4),
              "hev1");
    EXPECT_EQ(std::string(after.begin() + static_cast<std::ptrdiff_t>(at),
                          after.begin() + static_cast<std::ptrdiff_t>(at) + 4),
              "hvc1");

    // The destination must be new.
    EXPECT_ANY_THROW(ISOBaseMedia::writeHVC1Copy(source, copy));
    // The failed second call left the existing copy as it was.
    EXPECT_EQ(testing_support::readFile(copy), after);
}

TEST_F(MovieEdits, RetaggingRefusesWhatItCannotDoInPlace) {
    const Bytes one = trak(1, {sampleEntry("hev1")});
    // A size field of 1 means a 64-bit size follows the type; the loop writes one.size() + 16 (the
    // 16-byte header plus the trak) most significant byte first.
    Bytes longMoov{0, 0, 0, 1, 'm', 'o', 'o', 'v'};
    for (int shift = 56; shift >= 0; shift -= 8) {
        longMoov.push_back(static_cast<std::uint8_t>((one.size() + 16) >> shift));
    }
    longMoov.insert(longMoov.end(), one.begin(), one.end());
    struct Case {
        const char* name;
        Bytes moov;
        Failure::Case expected;
    };
    // Each shape that retagging cannot handle is unsupportedSampleEntry, while an stsd whose count
    // does not match its entries, or one too short for its 8-byte header, is malformed.
    const std::vector<Case> cases{
        {"two hev1 tracks", box("moov", concatenated({one, trak(2, {sampleEntry("hev1")})})),
         Failure::Case::unsupportedSampleEntry},
        {"two hev1 entries in one track", box("moov", trak(1, {sampleEntry("hev1"), sampleEntry("hev1")})),
         Failure::Case::unsupportedSampleEntry},
        {"no hev1", box("moov", trak(1, {sampleEntry("hvc1")})), Failure::Case::unsupportedSampleEntry},
        {"77-byte entry", box("moov", trak(1, {box("hev1", Bytes(77, 0))})),
         Failure::Case::unsupportedSampleEntry},
        {"22-byte hvcC", box("moov", trak(1, {sampleEntry("hev1", 78, 22)})),
         Failure::Case::unsupportedSampleEntry},
        {"no hvcC", box("moov", trak(1, {sampleEntry("hev1", 78, 0)})),
         Failure::Case::unsupportedSampleEntry},
        {"movie with a 64-bit size", longMoov, Failure::Case::unsupportedSampleEntry},
        {"count of 2 with one entry", box("moov", trak(1, {sampleEntry("hev1")}, 2)),
         Failure::Case::malformed},
        {"7-byte stsd",
         box("moov", box("trak", box("mdia", box("minf", box("stbl", box("stsd", Bytes(7, 0))))))),
         Failure::Case::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retagFailure(c.moov), c.expected);
    }
}

// Only the hev1 entry is retyped; the mp4a entry of the second track has no hvcC and must come
// through as it was.
TEST_F(MovieEdits, RetaggingWorksOnBuiltMoviesToo) {
    const auto source = file(
        box("moov", concatenated({trak(1, {sampleEntry("hev1")}), trak(2, {box("mp4a", Bytes(28, 0))})})));
    ISOBaseMedia::writeHVC1Copy(source, dir / "copy.mp4");
    const auto traks = ISOBaseMedia::parseAtoms(ISOBaseMedia::readMovie(dir / "copy.mp4").atom.payload);
    ASSERT_EQ(traks.size(), 2u);
    const auto entryType = [](const Atom& trak) {
        const auto stsd = ISOBaseMedia::findAtomPath(trak, {"mdia", "minf", "stbl", "stsd"});
        // Bytes 12 to 15 of the stsd payload are the type of the first entry: the 4-byte version
        // and flags, the 4-byte count and the entry's 4-byte size come first.
        return std::string(stsd.payload.begin() + 12, stsd.payload.begin() + 16);
    };
    EXPECT_EQ(entryType(traks[0]), "hvc1");
    EXPECT_EQ(entryType(traks[1]), "mp4a");
    EXPECT_EQ(ISOBaseMedia::readTrackID(traks[1].payload), 2u);
}

// Three tracks with IDs 11, 12, 13; the second already refers to the third as its chapters, and the
// third has another reference.
Bytes threeTracks() {
    // The mvhd comes before the traks, so trefsOf must skip children that are not trak.
    return box("moov", concatenated({box("mvhd", Bytes(100, 0)), trak(11, {}),
                                     trak(12, {}, {}, box("tref", box("chap", {0, 0, 0, 13}))),
                                     trak(13, {}, {}, box("tref", box("sync", {0, 0, 0, 11})))}));
}

// One atom per trak in order: its last tref, or an atom of type "none" when it has none.
std::vector<Atom> trefsOf(const fs::path& path) {
    std::vector<Atom> trefs;
    for (const auto& child : ISOBaseMedia::parseAtoms(ISOBaseMedia::readMovie(path).atom.payload)) {
        if (child.type != "trak") continue;
        Atom found{"none", {}};
        for (const auto& part : ISOBaseMedia::parseAtoms(child.payload)) {
            if (part.type == "tref") found = part;
        }
        trefs.push_back(found);
    }
    return trefs;
}

TEST_F(MovieEdits, ChapterReferencesFollowTheAssociationsInTheirOrder) {
    const auto path = file(threeTracks());
    // Indices count from zero over the records: chap:2 and chap:1 give track 1 IDs 13 then 12, in
    // that order; sync:1 is left alone; track 2 asks for nothing, and track 3's chap:0 gives ID
    // 11.
    const std::vector<Track> tracks{linked({"chap:2", "sync:1", "chap:1"}), {}, linked({"chap:0"})};
    ISOBaseMedia::repairChapterReferences(path, tracks);
    const auto trefs = trefsOf(path);
    ASSERT_EQ(trefs.size(), 3u);
    EXPECT_EQ(trefs[0], (Atom{"tref", box("chap", {0, 0, 0, 13, 0, 0, 0, 12})}));
    // Only chap was there and none is asked: an empty tref stays.
    EXPECT_EQ(trefs[1], (Atom{"tref", {}}));
    // The existing sync reference of track 13 is kept, and the new chap box follows it.
    EXPECT_EQ(trefs[2],
              (Atom{"tref", concatenated({box("sync", {0, 0, 0, 11}), box("chap", {0, 0, 0, 11})})}));

    // Two tracks with no references and no associations leave the file byte for byte as it was.
    const auto untouched = file(box("moov", concatenated({trak(1, {}), trak(2, {})})));
    const Bytes before = testing_support::readFile(untouched);
    ISOBaseMedia::repairChapterReferences(untouched, {{}, {}});
    EXPECT_EQ(testing_support::readFile(untouched), before);
}

TEST_F(MovieEdits, BadAssociationsAndTrackListsAreRefusedBeforeAnyWrite) {
    // Each case is malformed: an index that is missing, not a number, has trailing text or is
    // negative, an index equal to the track count (3 for three tracks), or fewer records than
    // traks.
    const std::vector<std::pair<const char*, std::vector<Track>>> cases{
        {"missing index", {linked({"chap:"}), {}, {}}},
        {"not a number", {linked({"chap:x"}), {}, {}}},
        {"trailing text", {linked({"chap:1a"}), {}, {}}},
        {"negative", {linked({"chap:-1"}), {}, {}}},
        {"one past the last track", {{}, {}, linked({"chap:3"})}},
        {"one record too few", {{}, {}}},
    };
    const auto path = file(threeTracks());
    const Bytes before = testing_support::readFile(path);
    // Every case runs on the same file, and each must leave its bytes unchanged.
    for (const auto& [name, tracks] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isoFailureOf([&] { ISOBaseMedia::repairChapterReferences(path, tracks); }),
                  Failure::Case::malformed);
        EXPECT_EQ(testing_support::readFile(path), before);
    }
    // Two tracks with the same ID are refused even though no association asks for anything.
    const auto twins = file(box("moov", concatenated({trak(5, {}), trak(5, {})})));
    EXPECT_EQ(isoFailureOf([&] {
                  ISOBaseMedia::repairChapterReferences(twins, {{}, {}});
              }),
              Failure::Case::malformed);
}

TEST_F(MovieEdits, ReadTrackIDWantsOneHeaderOfAKnownVersion) {
    // A version-1 tkhd has 8-byte times, so the track ID is at bytes 20 to 23; setting byte 23 to
    // 7 gives ID 7.
    Bytes v1(96, 0);
    v1[0] = 1;
    v1[23] = 7;
    EXPECT_EQ(ISOBaseMedia::readTrackID(box("tkhd", v1)), 7u);
    EXPECT_EQ(ISOBaseMedia::readTrackID(tkhd(9)), 9u);
    Bytes v2 = v1;
    v2[0] = 2;
    // Refused: no tkhd, two tkhd boxes, version 2, and a version-0 payload of 15 bytes, one short
    // of the track ID's end.
    for (const auto& payload :
         {Bytes{}, concatenated({tkhd(1), tkhd(2)}), box("tkhd", v2), box("tkhd", Bytes(15, 0))}) {
        EXPECT_EQ(isoFailureOf([&] { ISOBaseMedia::readTrackID(payload); }), Failure::Case::malformed);
    }
    // 23 bytes is one short of the version-1 track ID's end at byte 24.
    Bytes shortV1(23, 0);
    shortV1[0] = 1;
    EXPECT_EQ(isoFailureOf([&] { ISOBaseMedia::readTrackID(box("tkhd", shortV1)); }),
              Failure::Case::malformed);
}

TEST_F(MovieEdits, ChapterRepairOfRealFilesRewritesOrAppendsTheMovie) {
    const fs::path chapters = dir / "chapters.txt";
    // An ffmetadata file with two chapters, from which the clip gets a chapter text track.
    testing_support::writeFile(chapters,
                               ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n");
    for (const bool movieFirst : {false, true}) {
        SCOPED_TRACE(movieFirst ? "movie first" : "movie last");
        const auto path = clip(movieFirst ? "first.mp4" : "last.mp4",
                               "-f ffmetadata -i " + shellQuoted(chapters) +
                                   " -map 0 -map_chapters 1 -c:v libx264 -pix_fmt yuv420p " +
                                   (movieFirst ? "-movflags +faststart" : ""));
        const auto old = ISOBaseMedia::readMovie(path);
        std::size_t tracks = 0;
        for (const auto& child : ISOBaseMedia::parseAtoms(old.atom.payload)) tracks += child.type == "trak";
        ASSERT_EQ(tracks, 2u);  // the video and the chapter text

        // The video names the text track as its chapters, and the text track names nothing.
        ISOBaseMedia::repairChapterReferences(path, {linked({"chap:1"}), {}});
        const auto repaired = ISOBaseMedia::readMovie(path);
        const Bytes bytes = testing_support::readFile(path);
        // Movie first: the old moov becomes a free box in place and the new one is appended at the
        // old end of the file, which grows by the new movie's length. Movie last: the moov is
        // rewritten where it was.
        if (movieFirst) {
            EXPECT_EQ(bytes.size(), old.fileLength + repaired.length);
            EXPECT_EQ(repaired.offset, old.fileLength);
            // Bytes 4 to 7 of a box are its type, here that of the box at the old movie's offset.
            EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(old.offset) + 4,
                                  bytes.begin() + static_cast<std::ptrdiff_t>(old.offset) + 8),
                      "free");
        } else {
            EXPECT_EQ(bytes.size(), old.fileLength - old.length + repaired.length);
            EXPECT_EQ(repaired.offset, old.offset);
        }
        const auto trefs = trefsOf(path);
        std::vector<Atom> traks = ISOBaseMedia::parseAtoms(repaired.atom.payload);
        std::erase_if(traks, [](const Atom& child) { return child.type != "trak"; });
        ASSERT_EQ(traks.size(), 2u);
        // The text track is the second trak, and the video's tref must now name its ID as the only
        // chapter reference.
        const auto textID = ISOBaseMedia::readTrackID(traks[1].payload);
        const auto id = encodeBigEndianUInt32(textID);
        EXPECT_EQ(trefs[0], (Atom{"tref", box("chap", Bytes(id.begin(), id.end()))}));
    }
}

}  // namespace
}  // namespace zorvane
