/*
 * Tests MP4Fragments::rewriteSegmentIndex, and through it the mfra path, against the fragmented
 * clip fixture "vp9-sound-frag" with at least four fragments. The helpers build sidx, tfra and
 * mfra boxes byte by byte, with positions taken from the fixture's top-level box ranges so that
 * they fall on real fragment starts and ends. Most checks use the normalized form, which needs no
 * boundaries, and failureOf reports each result as "none" or as the refusal's text. The last test
 * supplies a Boundaries map that shifts every box.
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

// Appends width bytes of value, most significant first.
void append(Bytes& bytes, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Reference {
    std::uint32_t word;  // type bit and referenced size
};

// A version-0 sidx of the track with the first offset and references.
Atom sidx(std::uint32_t track, std::uint64_t firstOffset, const std::vector<std::uint32_t>& references,
          std::uint32_t timescale = 1000, std::uint8_t version = 0) {
    // The first word carries the version in its top byte with zero flags; the earliest time and
    // the reserved field are zero, and each reference has duration 100 and a fixed SAP word, which
    // the rewrite leaves alone.
    Bytes p;
    append(p, std::uint64_t{version} << 24, 4);
    append(p, track, 4);
    append(p, timescale, 4);
    const int w = version == 0 ? 4 : 8;
    append(p, 0, w);
    append(p, firstOffset, w);
    append(p, 0, 2);
    append(p, references.size(), 2);
    for (const auto word : references) {
        append(p, word, 4);
        append(p, 100, 4);
        append(p, 0x90000000, 4);
    }
    return {"sidx", p};
}

struct Entry {
    std::uint64_t moof;
    std::uint64_t traf = 1, trun = 1, sample = 1;
};

// A version-1 tfra with one-byte traf, trun and sample numbers.
Atom tfra(std::uint32_t track, const std::vector<Entry>& entries) {
    // A length word of 0 makes the traf, trun and sample numbers one byte each, so every entry is
    // 8 + 8 + 3 = 19 bytes.
    Bytes p;
    append(p, 0x01000000, 4);
    append(p, track, 4);
    append(p, 0, 4);
    append(p, entries.size(), 4);
    for (const auto& entry : entries) {
        append(p, 0, 8);
        append(p, entry.moof, 8);
        append(p, entry.traf, 1);
        append(p, entry.trun, 1);
        append(p, entry.sample, 1);
    }
    return {"tfra", p};
}

// The mfro records the whole mfra's size: an 8-byte header, the 16-byte mfro and the children, so
// one empty tfra (24 bytes) gives 48; sizeError skews the recorded size.
Atom mfra(Atoms children, std::int64_t sizeError = 0) {
    std::size_t length = 8 + 16;
    for (const auto& child : children) length += child.encoded().size();
    Bytes mfro;
    append(mfro, 0, 4);
    append(mfro, static_cast<std::uint64_t>(static_cast<std::int64_t>(length) + sizeError), 4);
    children.push_back({"mfro", mfro});
    return {"mfra", join(children)};
}

class FragmentIndexes : public ::testing::Test {
protected:
    void SetUp() override {
        document = MP4PacketDocument::parse(clipFixture("vp9-sound-frag"), nullptr);
        ASSERT_TRUE(document.fragments);
        ASSERT_GE(document.fragments->fragments.size(), 4u);
    }
    const MP4Fragments& fragments() const { return *document.fragments; }
    // The moof of fragment f is at its item in the top-level list, and the box after it holds the
    // fragment's data; the next two helpers give that box's end and start.
    std::uint64_t moofStart(std::size_t f) const {
        return static_cast<std::uint64_t>(
            fragments().top[static_cast<std::size_t>(fragments().fragments[f].item)].range.lowerBound);
    }
    std::uint64_t mdatEnd(std::size_t f) const {
        return static_cast<std::uint64_t>(
            fragments().top[static_cast<std::size_t>(fragments().fragments[f].item + 1)].range.upperBound);
    }
    std::uint64_t mdatStart(std::size_t f) const {
        return static_cast<std::uint64_t>(
            fragments().top[static_cast<std::size_t>(fragments().fragments[f].item + 1)].range.lowerBound);
    }
    std::uint32_t trackID(std::int64_t index) const {
        return fragments().trackIDs[static_cast<std::size_t>(index)];
    }
    std::uint32_t videoID() const { return trackID(document.video); }

    // The comparison form of a sidx placed at offset, or its refusal.
    std::string normalizedSidx(const Atom& box, std::uint64_t offset, Atom* out = nullptr) const {
        return failureOf([&] {
            const auto result = fragments().rewriteSegmentIndex(box, offset, nullptr, true);
            EXPECT_EQ(result.payload.size(), box.payload.size());
            if (out) *out = result;
        });
    }

    MP4PacketDocument document;
};

TEST_F(FragmentIndexes, ASegmentIndexNamesFragmentsByNumberAndCount) {
    // A sidx at offset 40 whose target is the second fragment and whose one reference spans three.
    const std::uint64_t at = 40;
    // The sidx's length does not depend on the value of its first offset, so a build with offset 0
    // gives that length, and the first offset is chosen so that at + length + offset is the start
    // of fragment 1.
    const auto build = [&](std::vector<std::uint32_t> references) {
        const auto length = sidx(videoID(), 0, references).encoded().size();
        return sidx(videoID(), moofStart(1) - (at + length), references);
    };
    Atom out;
    ASSERT_EQ(normalizedSidx(build({static_cast<std::uint32_t>(mdatEnd(3) - moofStart(1))}), at, &out),
              "none");
    // In version 0 the first offset is at 16, the reference count at 22 and the first reference at
    // 24, followed by its duration and SAP words; fragment 1 is stored as 1, and the range of
    // fragments 1 to 3 as the count 3.
    EXPECT_EQ(get32(out.payload, 16), 1u);                    // first offset
    EXPECT_EQ(readBigEndianInteger(out.payload, 22, 2), 1u);  // one reference
    EXPECT_EQ(get32(out.payload, 24), 3u);                    // of three fragments
    EXPECT_EQ(get32(out.payload, 28), 100u);                  // duration and SAP as stored
    EXPECT_EQ(get32(out.payload, 32), 0x90000000u);

    // Two references, one fragment and two.
    ASSERT_EQ(normalizedSidx(build({static_cast<std::uint32_t>(mdatEnd(1) - moofStart(1)),
                                    static_cast<std::uint32_t>(mdatEnd(3) - moofStart(2))}),
                             at, &out),
              "none");
    // The second reference is at 24 + 12 and covers fragments 2 and 3.
    EXPECT_EQ(get32(out.payload, 24), 1u);
    EXPECT_EQ(get32(out.payload, 36), 2u);

    const auto whole = static_cast<std::uint32_t>(mdatEnd(3) - moofStart(1));
    // Refused in order: the index-type bit, a zero size, a range 10 bytes short of a fragment's
    // end, a range ending where fragment 1's data begins, a target at no fragment start, an
    // unknown track, timescale 0, version 2, and no references at all.
    const std::vector<std::pair<std::string, Atom>> refusals{
        {"unsupported: Hierarchical or oversized segment index", build({whole | 0x80000000})},
        {"unsupported: Hierarchical or oversized segment index", build({0})},
        {"unsupported: Partial fragment index range", build({whole - 10})},
        {"unsupported: Partial fragment index range",
         build({static_cast<std::uint32_t>(mdatStart(1) - moofStart(1))})},
        {"unsupported: Segment index target", sidx(videoID(), 3, {whole})},
        {"unsupported: Segment index header", sidx(videoID() + 50, 0, {whole})},
        {"unsupported: Segment index header", sidx(videoID(), 0, {whole}, 0)},
        {"unsupported: Segment index header", sidx(videoID(), 0, {whole}, 1000, 2)},
        {"malformed", build({})},
    };
    for (const auto& [expected, box] : refusals) EXPECT_EQ(normalizedSidx(box, at), expected);

    // Version 1 keeps its 64-bit fields.
    const std::vector<std::uint32_t> one{static_cast<std::uint32_t>(mdatEnd(0) - moofStart(0))};
    const auto wide = sidx(videoID(), moofStart(0) - (at + sidx(videoID(), 0, one, 1000, 1).encoded().size()),
                           one, 1000, 1);
    ASSERT_EQ(normalizedSidx(wide, at, &out), "none");
    EXPECT_EQ(readBigEndianInteger(out.payload, 20, 8), 0u);
    EXPECT_EQ(get32(out.payload, 32), 1u);
}

TEST_F(FragmentIndexes, ASegmentIndexMustPointAtAMovieFragmentNotAnSegmentType) {
    // A styp put in front of the second moof: fragment data is counted from each moof, so the file
    // still reads, and a sidx aimed at the styp is refused.
    auto top = ISOBaseMedia::parseAtoms(testing_support::readFile(clipFixture("vp9-sound-frag")));
    // Inserts the styp before the second moof.
    int moofs = 0;
    for (auto at = top.begin(); at != top.end(); ++at) {
        if (at->type == "moof" && ++moofs == 2) {
            top.insert(at, Atom{"styp", {'m', 's', 'd', 'h', 0, 0, 0, 0}});
            break;
        }
    }
    const auto bytes = join(top);
    const auto edited = MP4PacketDocument::parse(bytes, nullptr, nullptr);
    const auto& f = *edited.fragments;
    std::uint64_t styp = 0;
    for (const auto& box : f.top) {
        if (box.type == "styp") styp = static_cast<std::uint64_t>(box.range.lowerBound);
    }
    const auto fragmentEnd =
        static_cast<std::uint64_t>(f.top[static_cast<std::size_t>(f.fragments[1].item + 1)].range.upperBound);
    const auto box =
        sidx(f.trackIDs[0], styp - (8 + 36 + 12), {static_cast<std::uint32_t>(fragmentEnd - styp)});
    // The sidx sits at offset 0, and its target is not a fragment start, so the target check
    // refuses it.
    EXPECT_EQ(failureOf([&] { (void)f.rewriteSegmentIndex(box, 0, nullptr, true); }),
              "unsupported: Segment index target");
    // The styp itself passes through unchanged.
    const Atom stypBox{"styp", {'m', 's', 'd', 'h', 0, 0, 0, 0}};
    // A box that is neither sidx nor mfra comes back unchanged.
    EXPECT_EQ(f.rewriteSegmentIndex(stypBox, styp, nullptr, true), stypBox);
}

TEST_F(FragmentIndexes, RandomAccessEntriesNameTheirFragmentAndTraf) {
    // The video's traf comes first in every moof, the audio's second.
    const auto& first = fragments().fragments[0];
    ASSERT_EQ(first.trafs.size(), 2u);
    ASSERT_EQ(first.trafs[0].track, document.video);
    // The audio's track ID, taken from the second traf of the first fragment.
    const std::uint32_t audio = trackID(first.trafs[1].track);

    const auto normalized = [&](const Atom& box, Atom* out = nullptr) {
        return failureOf([&] {
            const auto result = fragments().rewriteSegmentIndex(box, 0, nullptr, true);
            EXPECT_EQ(result.payload.size(), box.payload.size());
            if (out) *out = result;
        });
    };
    Atom out;
    // Video entries at fragments 0 and 2 and an audio entry at fragment 1 with traf number 1, plus
    // an empty tfra.
    ASSERT_EQ(normalized(mfra({tfra(videoID(), {{moofStart(0)}, {moofStart(2)}}),
                               tfra(audio, {{moofStart(1), 1}}), tfra(audio, {})}),
                         &out),
              "none");
    const auto children = ISOBaseMedia::parseAtoms(out.payload);
    // Three tfra boxes and the mfro that mfra added.
    ASSERT_EQ(children.size(), 4u);
    // In each tfra, entry 0's moof field is at 24 and entry 1's at 43 (19 bytes later); the video
    // entries become fragment numbers 1 and 3.
    EXPECT_EQ(readBigEndianInteger(children[0].payload, 24, 8), 1u);  // first fragment
    EXPECT_EQ(readBigEndianInteger(children[0].payload, 43, 8), 3u);
    EXPECT_EQ(readBigEndianInteger(children[1].payload, 24, 8), 2u);
    // Byte 32 is the traf number of the first entry, just after its 8-byte moof field.
    EXPECT_EQ(children[1].payload[32], 2u);   // traf number 1 for the second traf becomes 2
    EXPECT_EQ(children[2], tfra(audio, {}));  // no entries: as stored

    // Refused in order: traf 3 of two trafs; traf 2 where the video's traf is the first; a trun
    // number, then a sample number, that the traf does not have; a moof offset 8 bytes past a
    // fragment start; an unknown track; a free child; and an mfro size 4 bytes off.
    const std::vector<std::pair<std::string, Atom>> refusals{
        {"malformed", mfra({tfra(audio, {{moofStart(0), 3}})})},
        {"malformed", mfra({tfra(videoID(), {{moofStart(0), 2}})})},
        {"malformed", mfra({tfra(videoID(), {{moofStart(0), 1, 2}})})},
        {"malformed", mfra({tfra(videoID(), {{moofStart(0), 1, 1, 200}})})},
        {"unsupported: Fragment random access target", mfra({tfra(videoID(), {{moofStart(0) + 8}})})},
        {"unsupported: Fragment random access header", mfra({tfra(videoID() + 50, {{moofStart(0)}})})},
        {"unsupported: Fragment random access index", mfra({tfra(videoID(), {}), Atom{"free", {}}})},
        {"malformed", mfra({tfra(videoID(), {})}, 4)},
    };
    for (const auto& [expected, box] : refusals) EXPECT_EQ(normalized(box), expected);
    // An mfra with no mfro is refused.
    EXPECT_EQ(normalized(Atom{"mfra", tfra(videoID(), {}).encoded()}),
              "unsupported: Fragment random access index");

    // The file's own mfra, as ffmpeg writes it, is accepted.
    for (const auto& box : fragments().top) {
        if (box.type != "mfra") continue;
        // The fixture's own mfra payload, read back from the document's bytes.
        const auto payload =
            MP4PacketDocument::bytes(document.data, static_cast<std::uint64_t>(box.payload.lowerBound),
                                     static_cast<std::uint64_t>(box.payload.count()));
        EXPECT_EQ(normalized(Atom{"mfra", {payload.begin(), payload.end()}}), "none");
    }
}

TEST_F(FragmentIndexes, PositionsAreTranslatedThroughTheBoundaries) {
    // Every box moved on by 1000 bytes, and the second fragment grown by 50.
    MP4Fragments::Boundaries boundaries;
    // Each box bound moves by 1000, and bounds after the start of fragment 1 move a further 50;
    // fragment 1's moof start is not after itself, so fragment 1 grows by 50.
    for (std::size_t i = 0; i < fragments().top.size(); ++i) {
        const auto& box = fragments().top[i];
        const std::uint64_t grow = box.range.lowerBound > static_cast<std::int64_t>(moofStart(1)) ? 50 : 0;
        boundaries[box.range.lowerBound] = static_cast<std::uint64_t>(box.range.lowerBound) + 1000 + grow;
        boundaries[box.range.upperBound] =
            static_cast<std::uint64_t>(box.range.upperBound) + 1000 +
            (box.range.upperBound > static_cast<std::int64_t>(moofStart(1)) ? 50 : 0);
    }
    // The sidx is placed at the second top-level box's offset, which needs its own boundary at
    // +1000.
    const std::uint64_t at =
        static_cast<std::uint64_t>(fragments().top[1].range.lowerBound);  // where the moov is
    boundaries[static_cast<std::int64_t>(at)] = at + 1000;
    const auto length = sidx(videoID(), 0, {0, 0}).encoded().size();
    const auto box = sidx(videoID(), moofStart(0) - (at + length),
                          {static_cast<std::uint32_t>(mdatEnd(0) - moofStart(0)),
                           static_cast<std::uint32_t>(mdatEnd(2) - moofStart(1))});
    const auto out = fragments().rewriteSegmentIndex(box, at, &boundaries, false);
    // Fragment 0 and the sidx both move by 1000, so the first offset and the first reference keep
    // their values, while the reference over fragments 1 and 2 grows by 50.
    EXPECT_EQ(get32(out.payload, 16), moofStart(0) - (at + length));
    EXPECT_EQ(get32(out.payload, 24), mdatEnd(0) - moofStart(0));
    EXPECT_EQ(get32(out.payload, 36), mdatEnd(2) - moofStart(1) + 50);

    const auto entries = mfra({tfra(videoID(), {{moofStart(0)}, {moofStart(2)}})});
    const auto rewritten =
        ISOBaseMedia::parseAtoms(fragments().rewriteSegmentIndex(entries, 0, &boundaries, false).payload);
    // The moof offsets become output positions: fragment 0 at +1000 and fragment 2 at +1050.
    EXPECT_EQ(readBigEndianInteger(rewritten[0].payload, 24, 8), moofStart(0) + 1000);
    EXPECT_EQ(readBigEndianInteger(rewritten[0].payload, 43, 8), moofStart(2) + 1050);

    // Without a boundary for fragment 2's start, its entry cannot be translated and the mfra is
    // malformed.
    boundaries.erase(static_cast<std::int64_t>(moofStart(2)));
    EXPECT_EQ(failureOf([&] { (void)fragments().rewriteSegmentIndex(entries, 0, &boundaries, false); }),
              "malformed");
}

}  // namespace
}  // namespace zorvane
