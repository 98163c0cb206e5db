#include "engine/video-containers/mp4_fragment_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video-containers/mp4_test_tools.h"

namespace zorvane {
namespace {

using namespace mp4_test;

Bytes words(const std::vector<std::uint32_t>& values) {
    Bytes bytes;
    for (const auto value : values) {
        const auto encoded = encodeBigEndianUInt32(value);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    return bytes;
}

// One fragment of two tracks (video 1, sound 2) with a traf each, built from the given tfhd and trun
// payloads; every run holds two samples whose data starts at the given input offset.
struct Built {
    MP4Fragments fragments;
    MP4Fragments::Fragment fragment;
};

Built fragmentOf(const std::vector<std::pair<Bytes, Bytes>>& trafs) {
    Built built;
    built.fragments.video = 0;
    built.fragments.trackIDs = {1, 2};
    Atoms moof{{"mfhd", words({0, 1})}};
    for (std::size_t t = 0; t < trafs.size(); ++t) {
        const Atom trun{"trun", trafs[t].second};
        moof.push_back({"traf", join({{"tfhd", trafs[t].first}, {"tfdt", words({0, 0})}, trun})});
        MP4Fragments::Run run{static_cast<std::int64_t>(t), 0, 1000 + 100 * t, trun, {}};
        run.samples = {{10, 5, 0x02000000, 0}, {10, 6, 0x01010000, 0}};
        built.fragment.trafs.push_back({moof.back(), static_cast<std::int64_t>(t), {run}});
    }
    built.fragment.atom = {"moof", join(moof)};
    return built;
}

// The tfhd and trun of each traf of a moof.
std::vector<std::pair<Bytes, Bytes>> partsOf(const Atom& moof) {
    std::vector<std::pair<Bytes, Bytes>> parts;
    for (const auto& traf : ISOBaseMedia::parseAtoms(moof.payload)) {
        if (traf.type != "traf") continue;
        const auto children = ISOBaseMedia::parseAtoms(traf.payload);
        parts.emplace_back(childOf(children, "tfhd").payload, childOf(children, "trun").payload);
    }
    return parts;
}

TEST(MovieFragmentRewriting, OffsetsCountFromTheMoofAndVideoRunsListTheirSizes) {
    // Video: a base data offset and a default size; its run without data offset or sizes.
    // Sound: no base offset; its run lists durations only.
    const auto built = fragmentOf({
        {words({0x000011, 1, 0, 0x2000, 7}), words({0x000100, 2, 10, 10})},
        {words({0x000008, 2, 10}), words({0x000100, 2, 10, 10})},
    });
    const MP4PacketDocument::SampleSizes sizes{{33, 44}, {5, 6}};
    const MP4Fragments::DataOffsets offsets{{1000, 120}, {1100, 200}};
    const auto rewritten = built.fragments.rewriteMovieFragment(built.fragment, sizes, &offsets, false);
    const auto parts = partsOf(rewritten);
    ASSERT_EQ(parts.size(), 2u);
    // The base offset goes (8 bytes shorter), the moof is the base, the video's default size is 0.
    EXPECT_EQ(parts[0].first, words({0x020010, 1, 0}));
    EXPECT_EQ(parts[1].first, words({0x020008, 2, 10}));
    EXPECT_EQ(parts[0].second, words({0x000301, 2, 120, 10, 33, 10, 44}));
    // The sound run gains only its data offset: 4 bytes longer.
    EXPECT_EQ(parts[1].second, words({0x000101, 2, 200, 10, 10}));

    // The comparison form has the same length, with offsets and video sizes 0.
    const auto normalized = built.fragments.rewriteMovieFragment(built.fragment, sizes, nullptr, true);
    EXPECT_EQ(normalized.payload.size(), rewritten.payload.size());
    EXPECT_EQ(partsOf(normalized)[0].second, words({0x000301, 2, 0, 10, 0, 10, 0}));
    // Other boxes, mfhd and tfdt among them, are kept.
    EXPECT_EQ(childOf(ISOBaseMedia::parseAtoms(rewritten.payload), "mfhd").payload, words({0, 1}));
}

TEST(MovieFragmentRewriting, RunFlagsAreKeptAndNeverGainPerSampleFlags) {
    struct Case {
        std::uint32_t stored;
        std::uint32_t video;
        std::uint32_t sound;
    };
    const std::vector<Case> cases{
        {0x000200, 0x000201, 0x000201}, {0x000201, 0x000201, 0x000201}, {0x000304, 0x000305, 0x000305},
        {0x000B01, 0x000B01, 0x000B01}, {0x000100, 0x000301, 0x000101}, {0x01000A00, 0x01000A01, 0x01000A01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto run = [&](std::uint32_t flags) {
            std::vector<std::uint32_t> fields{flags, 2};
            if (flags & 0x1) fields.push_back(0);
            if (flags & 0x4) fields.push_back(0x02000000);
            for (int s = 0; s < 2; ++s) {
                if (flags & 0x100) fields.push_back(10);
                if (flags & 0x200) fields.push_back(5);
                if (flags & 0x400) fields.push_back(0x01010000);
                if (flags & 0x800) fields.push_back(0);
            }
            return words(fields);
        };
        const auto built =
            fragmentOf({{words({0x020000, 1}), run(c.stored)}, {words({0x020000, 2}), run(c.stored)}});
        const auto parts =
            partsOf(built.fragments.rewriteMovieFragment(built.fragment, {{5, 6}, {5, 6}}, nullptr, true));
        EXPECT_EQ(get32(parts[0].second, 0), c.video);
        EXPECT_EQ(get32(parts[1].second, 0), c.sound);
        EXPECT_EQ(parts[0].second.size(), run(c.video).size());
        EXPECT_EQ(parts[1].second.size(), run(c.sound).size());
    }
}

TEST(MovieFragmentRewriting, RefusesDataBeyondTwoGibibytesAndRunsItDoesNotKnow) {
    const auto built = fragmentOf({{words({0x020000, 1}), words({0x000200, 2, 5, 6})}});
    const MP4PacketDocument::SampleSizes sizes{{5, 6}, {}};
    const MP4Fragments::DataOffsets far{{1000, 0x80000000}};
    EXPECT_EQ(
        failureOf([&] { (void)built.fragments.rewriteMovieFragment(built.fragment, sizes, &far, false); }),
        "unsupported: Fragment data offset exceeds 2 GiB");
    const MP4Fragments::DataOffsets near{{1000, 0x7FFFFFFF}};
    EXPECT_EQ(
        failureOf([&] { (void)built.fragments.rewriteMovieFragment(built.fragment, sizes, &near, false); }),
        "none");
    EXPECT_EQ(failureOf([&] {
                  (void)built.fragments.rewriteMovieFragment(built.fragment, {{5}, {}}, &near, false);
              }),
              "malformed");

    auto lonely = built;
    lonely.fragment.trafs.clear();
    EXPECT_EQ(failureOf([&] {
                  (void)lonely.fragments.rewriteMovieFragment(lonely.fragment, sizes, nullptr, true);
              }),
              "malformed");
}

}  // namespace
}  // namespace zorvane
