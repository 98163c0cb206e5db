/*
 * Tests the native WebM path at two levels. Byte-level tests build tiny files with cat, el, u,
 * text and Handmade, then check what parse, readBlock and frameInterval accept or throw, compared
 * as failure text. The WebMRoad fixture makes real clips with ffmpeg once per suite, edits them by
 * rebuilding top-level elements through rebuild, mapChildren and withVideoTrack, and runs
 * recompress and signature on them. Results are judged by decoding with ffmpeg or ffprobe, by
 * GenerationMarker, and by comparing the descriptors of source and result. The last tests drive
 * NativeWebMCodec directly.
 */
#include "engine/video-containers/webm_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/native_webm_codec.h"
#include "engine/video-containers/webm_ids.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Concatenates the parts in order. Every hand-made byte string and every rebuilt element is
// assembled with this helper.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes el(std::uint64_t id, const Bytes& payload) {
    return EBML::encodeElement(id, payload);
}
Bytes u(std::uint64_t id, std::uint64_t value) {
    return el(id, encodeBigEndianInteger(value, 0, true));
}
Bytes text(std::uint64_t id, const std::string& value) {
    return el(id, Bytes(value.begin(), value.end()));
}
// A Segment head of unknown size, so the Segment runs to the end of the file. Anything appended
// after it becomes another top-level child rather than trailing data.
const Bytes unknownSegment{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
Bytes ebmlHeader() {
    return el(EBML::headerID, text(EBML::docTypeID, "webm"));
}

// A hand-built WebM: Info, Tracks and one Cluster.
struct Handmade {
    // TrackEntry payloads: track 1 is 64x64 VP9 video and track 2 is Opus audio. Cases replace
    // entries[0] to change the video or entries[1] to add conflicts.
    std::vector<Bytes> entries{
        cat({u(WebMID::trackNumber, 1), u(WebMID::trackType, 1), text(WebMID::codecID, "V_VP9"),
             el(WebMID::video, cat({u(WebMID::pixelWidth, 64), u(WebMID::pixelHeight, 64)}))}),
        cat({u(WebMID::trackNumber, 2), u(WebMID::trackType, 2), text(WebMID::codecID, "A_OPUS")}),
    };
    Bytes info = u(WebMID::timecodeScale, 1'000'000);
    // readBlock reads the first byte as track 1, then two zero bytes of relative time, then flags
    // 0x80 (a key frame), then a one-byte packet.
    std::vector<Bytes> blocks{el(WebMID::simpleBlock, {0x81, 0, 0, 0x80, 0xAA})};
    // When false, the file uses unknownSegment in place of a sized Segment element.
    bool knownSize = true;

    // Info, Tracks and one Cluster with Timecode 0 followed by the blocks, the minimum that parse
    // and readCluster require.
    Bytes top() const {
        Bytes tracks;
        for (const auto& entry : entries) tracks = cat({tracks, el(WebMID::trackEntry, entry)});
        Bytes cluster = u(WebMID::timecode, 0);
        for (const auto& block : blocks) cluster = cat({cluster, block});
        return cat({el(WebMID::info, info), el(WebMID::tracks, tracks), el(WebMID::cluster, cluster)});
    }
    Bytes file() const {
        return cat({ebmlHeader(), knownSize ? el(WebMID::segment, top()) : cat({unknownSegment, top()})});
    }
};

// extra is appended inside the TrackEntry after its Video element, which is how cases add
// CodecPrivate or ContentEncodings.
Bytes videoEntry(std::uint64_t number, const std::string& codec, std::uint64_t width, std::uint64_t height,
                 const Bytes& extra = {}) {
    return cat({u(WebMID::trackNumber, number), u(WebMID::trackType, 1), text(WebMID::codecID, codec),
                el(WebMID::video, cat({u(WebMID::pixelWidth, width), u(WebMID::pixelHeight, height)})),
                extra});
}

// What the call throws, as "case" or "unsupported: reason"; "none" when it throws nothing.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const WebMFailure& failure) {
        return failure.what();
    }
    return "none";
}

// parse reads no blocks, so this walk is needed for block-level refusals (invisible frames, codec
// state, additions) to surface. The blocks it returns are discarded.
void readEveryBlock(const WebMDocument& document) {
    for (const auto& element : document.top) {
        if (element.id != WebMID::cluster) continue;
        const auto cluster = document.readCluster(element);
        for (const auto& child : cluster.children) document.readBlock(child, cluster.timecode);
    }
}

TEST(WebMDocumentParse, RefusesWhatTheNativePathCannotRewrite) {
    struct Case {
        std::string name;
        std::function<void(Handmade&)> change;
        std::string failure;
    };
    // A BlockGroup for track 1 whose single BlockMore carries the given BlockAddID. ID 1 still
    // fails because Handmade's video declares no AlphaMode, and ID 2 fails on the ID itself.
    const auto addition = [](std::uint64_t id) {
        return el(WebMID::blockGroup,
                  cat({el(WebMID::block, {0x81, 0, 0, 0, 0xAA}),
                       el(WebMID::blockAdditions,
                          el(WebMID::blockMore,
                             cat({u(WebMID::blockAddID, id), el(WebMID::blockAdditional, {1})})))}));
    };
    // Each change edits a fresh Handmade, and failure is the expected what() text, with "none" for
    // success.
    const std::vector<Case> cases{
        {"plain", [](Handmade&) {}, "none"},
        {"unknown-size segment", [](Handmade& m) { m.knownSize = false; }, "none"},
        {"two video tracks", [](Handmade& m) { m.entries[1] = videoEntry(2, "V_VP9", 64, 64); },
         "unsupported: WebM needs one video track"},
        {"track 0",
         [](Handmade& m) {
             // A track numbered 0 is refused with the same message as a wrong video track count.
             m.entries[1] =
                 cat({u(WebMID::trackNumber, 0), u(WebMID::trackType, 2), text(WebMID::codecID, "A_OPUS")});
         },
         "unsupported: WebM needs one video track"},
        {"same number twice",
         [](Handmade& m) {
             // Two tracks numbered 1: the set insert fails, which gives that same message.
             m.entries[1] =
                 cat({u(WebMID::trackNumber, 1), u(WebMID::trackType, 2), text(WebMID::codecID, "A_OPUS")});
         },
         "unsupported: WebM needs one video track"},
        {"8192x1024", [](Handmade& m) { m.entries[0] = videoEntry(1, "V_VP9", 8192, 1024); }, "none"},
        {"8193x100", [](Handmade& m) { m.entries[0] = videoEntry(1, "V_VP9", 8193, 100); },
         "unsupported: WebM codec or dimensions"},
        {"4096x4096", [](Handmade& m) { m.entries[0] = videoEntry(1, "V_VP9", 4096, 4096); },
         "unsupported: WebM codec or dimensions"},
        {"H.264", [](Handmade& m) { m.entries[0] = videoEntry(1, "V_MPEG4/ISO/AVC", 64, 64); },
         "unsupported: WebM codec or dimensions"},
        {"3-byte AV1 configuration",
         [](Handmade& m) {
             // Three bytes is below the four-byte minimum that readTrack requires for AV1
             // CodecPrivate.
             m.entries[0] = videoEntry(1, "V_AV1", 64, 64, el(WebMID::codecPrivate, {0x81, 0, 0}));
         },
         "unsupported: AV1 configuration extensions"},
        {"AV1 configuration version 0",
         [](Handmade& m) {
             // Four bytes is long enough, but the first byte is not 0x81.
             m.entries[0] = videoEntry(1, "V_AV1", 64, 64, el(WebMID::codecPrivate, {0x80, 0, 0, 0}));
         },
         "unsupported: AV1 configuration extensions"},
        {"encrypted video",
         [](Handmade& m) { m.entries[0] = videoEntry(1, "V_VP9", 64, 64, el(WebMID::contentEncodings, {})); },
         "unsupported: Encoded or encrypted video tracks"},
        {"AV1 alpha",
         [](Handmade& m) {
             // readTrack accepts this CodecPrivate, so the refusal that follows comes from the
             // later AlphaMode check in readTracks.
             m.entries[0] = cat(
                 {u(WebMID::trackNumber, 1), u(WebMID::trackType, 1), text(WebMID::codecID, "V_AV1"),
                  el(WebMID::codecPrivate, {0x81, 0x08, 0x0C, 0}),
                  el(WebMID::video,
                     cat({u(WebMID::pixelWidth, 64), u(WebMID::pixelHeight, 64), u(WebMID::alphaMode, 1)}))});
         },
         "unsupported: AV1 alpha"},
        {"2-byte Duration",
         [](Handmade& m) {
             // floatOf accepts only 4-byte or 8-byte payloads.
             m.info = cat({m.info, el(WebMID::duration, {0x3F, 0x80})});
         },
         "malformed"},
        {"zero Duration",
         [](Handmade& m) {
             // Four zero bytes read as float 0, which the value <= 0 check refuses.
             m.info = cat({m.info, el(WebMID::duration, {0, 0, 0, 0})});
         },
         "malformed"},
        {"TimecodeScale 0", [](Handmade& m) { m.info = u(WebMID::timecodeScale, 0); }, "malformed"},
        {"invisible video block",
         [](Handmade& m) {
             // Flags 0x88 include 0x08, which falls inside the 0x0E mask applied to video blocks.
             m.blocks = {el(WebMID::simpleBlock, {0x81, 0, 0, 0x88, 0xAA})};
         },
         "unsupported: Laced or invisible WebM video"},
        {"invisible audio block",
         [](Handmade& m) {
             // The same flag bit on track 2 passes, because the lacing and visibility checks run
             // only on video blocks.
             m.blocks = {el(WebMID::simpleBlock, {0x82, 0, 0, 0x08, 0xAA})};
         },
         "none"},
        {"block of no track",
         [](Handmade& m) {
             // Track 3 is not declared, so readBlock finds no track and throws malformed.
             m.blocks = {el(WebMID::simpleBlock, {0x83, 0, 0, 0x80, 0xAA})};
         },
         "malformed"},
        {"alpha without AlphaMode", [&](Handmade& m) { m.blocks = {addition(1)}; },
         "unsupported: Unknown WebM block addition"},
        {"unknown block addition", [&](Handmade& m) { m.blocks = {addition(2)}; },
         "unsupported: Unknown WebM block addition"},
        {"codec state",
         [](Handmade& m) {
             // A CodecState inside a video BlockGroup is refused, even though the Block itself is
             // valid.
             m.blocks = {el(WebMID::blockGroup,
                            cat({el(WebMID::block, {0x81, 0, 0, 0, 0xAA}), el(WebMID::codecState, {1})}))};
         },
         "unsupported: WebM codec state changes"},
    };
    for (const auto& c : cases) {
        Handmade made;
        c.change(made);
        const Bytes bytes = made.file();
        EXPECT_EQ(failureOf([&] { readEveryBlock(WebMDocument::parse(bytes)); }), c.failure) << c.name;
    }

    // A sized Segment followed by one extra byte no longer ends at the file's end.
    Handmade trailing;
    Bytes bytes = trailing.file();
    bytes.push_back(0);
    EXPECT_EQ(failureOf([&] { WebMDocument::parse(bytes); }), "unsupported: Multiple WebM segments");
    // With an unknown-size Segment, the two appended bytes parse as one more top-level element
    // instead of being refused.
    trailing.knownSize = false;
    bytes = cat({trailing.file(), {0xEC, 0x80}});
    EXPECT_EQ(failureOf([&] { WebMDocument::parse(bytes); }), "none");
}

TEST(WebMDocumentParse, ReadsTracksBlocksAndLiveClusters) {
    Handmade made;
    made.knownSize = false;
    made.entries[0] = videoEntry(
        1, "V_VP9", 64, 48, cat({u(WebMID::defaultDuration, 40'000'000), text(WebMID::language, "eng")}));
    // An unknown-size Cluster head (top[3].unknownSize checks this), Timecode 100, and a track-1
    // SimpleBlock with relative time -10 and the key flag.
    const Bytes cluster = cat({{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               u(WebMID::timecode, 100),
                               // No VP9 frame header: the flag's word stands.
                               el(WebMID::simpleBlock, {0x81, 0xFF, 0xF6, 0x80, 0x2A})});
    // The live Cluster is appended twice after Handmade's unknown-size Segment. The first copy
    // ends where the second's head begins, because unknownClusterEnd stops at the Cluster ID.
    const Bytes bytes = cat({made.file(), cluster, cluster});
    const auto document = WebMDocument::parse(bytes);
    // Info, Tracks, Handmade's sized Cluster and the two live Clusters.
    ASSERT_EQ(document.top.size(), 5u);
    EXPECT_TRUE(document.top[3].unknownSize);
    EXPECT_EQ(document.top[3].range.upperBound, document.top[4].range.lowerBound);
    EXPECT_EQ(document.video.height, 48u);
    EXPECT_EQ(document.video.defaultDuration, 40'000'000u);
    EXPECT_EQ(document.video.language, "eng");
    EXPECT_EQ(document.tracks.size(), 2u);
    const auto live = document.readCluster(document.top[4]);
    const auto block = document.readBlock(live.children[1], live.timecode);
    ASSERT_TRUE(block);
    // 100 + (-10), since bytes FF F6 read as a signed 16-bit -10.
    EXPECT_EQ(block->time, 90);
    EXPECT_TRUE(block->key);
    EXPECT_TRUE(std::ranges::equal(document.bytes(block->packet), Bytes{0x2A}));
    // DefaultDuration is 40,000,000 ns, and its gcd with 1e9 is 40,000,000, which gives 1/25
    // without scanning blocks.
    const auto interval = document.frameInterval();
    EXPECT_EQ(interval.numerator, 1);
    EXPECT_EQ(interval.denominator, 25);

    // An unknown-size child of a live Cluster that is no Segment child cannot be measured.
    const Bytes broken = cat({made.file(), {0x1F, 0x43, 0xB6, 0x75, 0xFF, 0xA3, 0xFF, 0x81}});
    EXPECT_EQ(failureOf([&] { WebMDocument::parse(broken); }), "malformed");
}

TEST(WebMDocumentParse, FrameIntervalFromBlockTimes) {
    Handmade made;
    // Video blocks at 0, 40 and 80 with the audio block at 50 ignored. That gives 1,000,000 × 80 /
    // 2 = 40,000,000 ns, or 1/25.
    made.blocks = {
        el(WebMID::simpleBlock, {0x81, 0, 0, 0x80, 1}), el(WebMID::simpleBlock, {0x81, 0, 40, 0, 2}),
        el(WebMID::simpleBlock, {0x82, 0, 50, 0x80, 3}), el(WebMID::simpleBlock, {0x81, 0, 80, 0, 4})};
    auto interval = WebMDocument::parse(made.file()).frameInterval();
    EXPECT_EQ(interval.numerator, 1);
    EXPECT_EQ(interval.denominator, 25);
    // One video block leaves count at 1, so the 33,333,333 ns fallback applies, and its gcd with
    // 1e9 is 1.
    made.blocks.resize(1);
    interval = WebMDocument::parse(made.file()).frameInterval();
    EXPECT_EQ(interval.numerator, 33'333'333);
    EXPECT_EQ(interval.denominator, 1'000'000'000);
}

// Real files made by ffmpeg once for the suite.
class WebMRoad : public ::testing::Test {
protected:
    // Clips are made once and shared by every test. dir is a raw pointer freed in
    // TearDownTestSuite. The vp9 recipes add an Opus audio track, and -g 4 sets key frames every
    // four frames, which later tests assert as frames 0, 4 and 8.
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir();
        const std::map<std::string, std::string> recipes{
            {"vp9", "-f lavfi -i sine=duration=1 -c:v libvpx-vp9 -c:a libopus"},
            {"vp8", "-c:v libvpx -auto-alt-ref 0"},
            {"vp8-alpha", "-c:v libvpx -auto-alt-ref 0 -pix_fmt yuva420p"},
            {"av1", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -frames:v 5"},
            {"vp8-keys", "-c:v libvpx -auto-alt-ref 0 -g 4"},
            {"vp9-keys", "-f lavfi -i sine=duration=1 -c:v libvpx-vp9 -g 4 -c:a libopus"},
            {"av1-keys", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -g 4 -frames:v 10"},
        };
        for (const auto& [name, options] : recipes) {
            ASSERT_TRUE(testing_support::makeClip(*dir / (name + ".webm"), options + " -f webm")) << name;
        }
    }
    static void TearDownTestSuite() { delete dir; }
    static fs::path clip(const std::string& name) { return *dir / (name + ".webm"); }

    // Files go into the per-test scratch directory, which each test gets fresh along with an
    // isolated home.
    fs::path write(const std::string& name, const Bytes& bytes) const {
        const fs::path path = scratch / name;
        testing_support::writeFile(path, bytes);
        return path;
    }

    static inline testing_support::TempDir* dir = nullptr;
    testing_support::IsolatedHome home;
    testing_support::TempDir scratch;
};

using ElementMap = std::function<std::optional<Bytes>(const WebMDocument&, const EBML::Element&)>;

// The element rebuilt with each child mapped (none keeps the child as it is).
Bytes mapChildren(const WebMDocument& document, const EBML::Element& element, const ElementMap& map) {
    Bytes payload;
    for (const auto& child :
         EBML::readElements(document.data, element.payload.lowerBound, element.payload.upperBound, 100000)) {
        const auto replaced = map(document, child);
        const auto original = document.bytes(child.range);
        payload = cat({payload, replaced ? *replaced : Bytes(original.begin(), original.end())});
    }
    return el(element.id, payload);
}

// The file with its top-level elements mapped, in a Segment of unknown size.
Bytes rebuild(const fs::path& source, const ElementMap& map) {
    const Bytes bytes = testing_support::readFile(source);
    const auto document = WebMDocument::parse(bytes);
    Bytes out = cat({Bytes(bytes.begin(), bytes.begin() + document.header.range.upperBound), unknownSegment});
    for (const auto& element : document.top) {
        const auto replaced = map(document, element);
        const auto original = document.bytes(element.range);
        out = cat({out, replaced ? *replaced : Bytes(original.begin(), original.end())});
    }
    return out;
}

// The file with the video TrackEntry's children mapped.
Bytes withVideoTrack(const fs::path& source, const ElementMap& map) {
    return rebuild(
        source, [&](const WebMDocument& document, const EBML::Element& element) -> std::optional<Bytes> {
            if (element.id != WebMID::tracks) return std::nullopt;
            return mapChildren(document, element, [&](const WebMDocument& d, const EBML::Element& entry) {
                const auto fields =
                    EBML::readElements(d.data, entry.payload.lowerBound, entry.payload.upperBound, 1000);
                for (const auto& field : fields) {
                    if (field.id == WebMID::trackType &&
                        EBML::readUnsigned(d.data, field.payload.lowerBound, field.payload.upperBound) == 1) {
                        return std::optional<Bytes>(mapChildren(d, entry, map));
                    }
                }
                return std::optional<Bytes>();
            });
        });
}

// The video track's Video element with extra children.
Bytes withVideoChildren(const fs::path& source, const Bytes& extra) {
    return withVideoTrack(source,
                          [&](const WebMDocument& d, const EBML::Element& field) -> std::optional<Bytes> {
                              if (field.id != WebMID::video) return std::nullopt;
                              const auto payload = d.bytes(field.payload);
                              return el(WebMID::video, cat({Bytes(payload.begin(), payload.end()), extra}));
                          });
}

TEST_F(WebMRoad, AVP9AndOpusFileKeepsEverythingButItsVideo) {
    const fs::path source = clip("vp9");
    const fs::path result = scratch / "out.webm";
    std::vector<FileCompressionProgress> reports;
    const auto progress = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress& p) { reports.push_back(p); });
    // A progress reporter that records every report, so the order of stages and fractions can be
    // checked afterwards.
    const auto output = WebMDocument::recompress(source, result, CompressionLevel::hard, progress);
    EXPECT_TRUE(output.isWrote());
    // With -xerror, ffmpeg fails on the first decoding error, so any broken packet fails this
    // assertion.
    ASSERT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error -xerror -i " +
                                            testing_support::shellQuoted(result) + " -f null -"));
    const auto marker = GenerationMarker::verify(GenerationMarker::Kind::webm, result);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, (GenerationMarker{GenerationMarker::Kind::webm, CompressionLevel::hard}));
    ASSERT_FALSE(reports.empty());
    // Only the final report reaches 1.0 at the validating stage. Every earlier one stays at or
    // below 0.99.
    EXPECT_EQ(reports.back(), (FileCompressionProgress{FileCompressionProgress::Stage::validating, 1.0}));
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].fraction, 0.99);

    const Bytes in = testing_support::readFile(source);
    const Bytes out = testing_support::readFile(result);
    const auto before = WebMDocument::parse(in);
    const auto after = WebMDocument::parse(out);
    // The EBML header is copied byte for byte, and so are Info and Tracks below, since VP9 needs
    // no new codec configuration.
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + before.header.range.upperBound, out.begin()));
    const auto elementOf = [](const WebMDocument& d, std::uint64_t id) {
        for (const auto& element : d.top) {
            if (element.id == id) return d.bytes(element.range);
        }
        return std::span<const std::uint8_t>();
    };
    EXPECT_TRUE(std::ranges::equal(elementOf(before, WebMID::info), elementOf(after, WebMID::info)));
    EXPECT_TRUE(std::ranges::equal(elementOf(before, WebMID::tracks), elementOf(after, WebMID::tracks)));

    // The SeekHead and a Void fill the first 4096 bytes of the Segment; Clusters have 8-byte sizes.
    ASSERT_GE(after.top.size(), 3u);
    EXPECT_EQ(after.top[0].id, WebMID::seekHead);
    EXPECT_EQ(after.top[0].range.lowerBound, after.segment.payload.lowerBound);
    EXPECT_EQ(after.top[1].id, WebMID::voidElement);
    EXPECT_EQ(after.top[1].range.upperBound - after.segment.payload.lowerBound, 4096);
    std::size_t clustersWithKeys = 0;
    std::vector<Bytes> audioBefore, audioAfter;
    // Collects each non-video block element's bytes. When keyed is given, it also counts Clusters
    // holding a video key block and checks that each result Cluster head is 12 bytes long.
    const auto collect = [](const WebMDocument& d, std::vector<Bytes>& audio, std::size_t* keyed) {
        for (const auto& element : d.top) {
            if (element.id != WebMID::cluster) continue;
            if (keyed) {
                EXPECT_EQ(element.payload.lowerBound - element.range.lowerBound, 12);
            }
            const auto cluster = d.readCluster(element);
            bool key = false;
            for (const auto& child : cluster.children) {
                const auto block = d.readBlock(child, cluster.timecode);
                if (block && block->number != d.video.number) {
                    audio.emplace_back(d.bytes(child.range).begin(), d.bytes(child.range).end());
                }
                key = key || (block && block->number == d.video.number && block->key);
            }
            if (keyed && key) ++*keyed;
        }
    };
    collect(before, audioBefore, nullptr);
    collect(after, audioAfter, &clustersWithKeys);
    // Audio blocks must come through byte-identical and in the same order.
    EXPECT_EQ(audioBefore, audioAfter);
    EXPECT_FALSE(audioAfter.empty());
    const auto cues = elementOf(after, WebMID::cues);
    ASSERT_FALSE(cues.empty());
    const auto& cuesElement = *std::ranges::find(after.top, WebMID::cues, &EBML::Element::id);
    // One CuePoint per Cluster that holds a video key frame.
    EXPECT_EQ(
        EBML::readElements(after.data, cuesElement.payload.lowerBound, cuesElement.payload.upperBound, 1000)
            .size(),
        clustersWithKeys);
    EXPECT_GT(clustersWithKeys, 0u);

    const auto original = WebMDocument::signature(source);
    const auto recompressed = WebMDocument::signature(result);
    ASSERT_TRUE(original.webM);
    // The descriptors of source and result must match, which is how a recompression proves it kept
    // every frame.
    EXPECT_EQ(original.webM, recompressed.webM);
    EXPECT_EQ(original.codec, fourCharCode("vp09"));
    EXPECT_EQ(original.audioTracks, 1);
    EXPECT_EQ(original.frameRate, 10.0f);
    EXPECT_FALSE(original.isHighDynamicRange);
    EXPECT_EQ(original.webM->sampleFormat.front(), 8);
}

// The desktop's screen recorder puts Position and PrevSize in every Cluster after its Timecode;
// other writers add CRC-32 and Void. They describe the file's own layout: the result leaves them
// out, and the signatures of both files ignore them.
TEST_F(WebMRoad, ClusterLayoutHintsAreLeftOutAndIgnored) {
    for (const auto& name : {"vp8", "vp9"}) {
        SCOPED_TRACE(name);
        std::uint64_t previousSize = 0;
        const fs::path source = write(
            std::string(name) + "-recording.webm",
            rebuild(clip(name), [&](const WebMDocument& d, const EBML::Element& element) {
                if (element.id != WebMID::cluster) return std::optional<Bytes>();
                Bytes made = mapChildren(d, element, [&](const WebMDocument& dd, const EBML::Element& child) {
                    if (child.id != WebMID::timecode) return std::optional<Bytes>();
                    const auto original = dd.bytes(child.range);
                    // After each Timecode come Position (the Cluster's own offset), a CRC-32, a
                    // Void, and from the second Cluster on a PrevSize holding the previous rebuilt
                    // Cluster's full size.
                    Bytes hints =
                        cat({Bytes(original.begin(), original.end()),
                             u(WebMID::position, static_cast<std::uint64_t>(element.range.lowerBound)),
                             el(WebMID::crc32, {1, 2, 3, 4}), el(WebMID::voidElement, {0, 0})});
                    if (previousSize != 0) hints = cat({hints, u(WebMID::prevSize, previousSize)});
                    return std::optional<Bytes>(hints);
                });
                previousSize = made.size();
                return std::optional<Bytes>(made);
            }));
        const fs::path result = scratch / (std::string(name) + "-out.webm");
        EXPECT_TRUE(WebMDocument::recompress(source, result, CompressionLevel::hard, nullptr).isWrote());
        const auto original = WebMDocument::signature(source);
        // The hinted source, its result and the untouched clip all give the same descriptor.
        EXPECT_EQ(original.webM, WebMDocument::signature(result).webM);
        EXPECT_EQ(original.webM, WebMDocument::signature(clip(name)).webM);
        const auto document = WebMDocument::parse(result);
        for (const auto& element : document.top) {
            if (element.id != WebMID::cluster) continue;
            for (const auto& child : document.readCluster(element).children)
                EXPECT_FALSE(WebMID::isClusterLayoutHint(child.id)) << child.id;
        }
        EXPECT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error -xerror -i " +
                                                testing_support::shellQuoted(result) + " -f null -"));
    }
}

TEST_F(WebMRoad, AlphaPacketsAreKeptAndRequired) {
    const fs::path result = scratch / "alpha.webm";
    WebMDocument::recompress(clip("vp8-alpha"), result, CompressionLevel::optimal, nullptr);
    const auto original = WebMDocument::signature(clip("vp8-alpha"));
    ASSERT_TRUE(original.webM->alpha);
    EXPECT_EQ(original.webM, WebMDocument::signature(result).webM);

    // Every BlockGroup's BlockAdditions renamed to an unknown element: the alpha is gone, nothing
    // else moves. The rename walks the elements, since the same two bytes can occur in frame data.
    std::size_t renamed = 0;
    const Bytes stripped =
        rebuild(clip("vp8-alpha"), [&](const WebMDocument& d, const EBML::Element& element) {
            if (element.id != WebMID::cluster) return std::optional<Bytes>();
            return std::optional<Bytes>(
                mapChildren(d, element, [&](const WebMDocument& dd, const EBML::Element& child) {
                    if (child.id != WebMID::blockGroup) return std::optional<Bytes>();
                    return std::optional<Bytes>(
                        mapChildren(dd, child, [&](const WebMDocument& ddd, const EBML::Element& member) {
                            if (member.id != WebMID::blockAdditions) return std::optional<Bytes>();
                            ++renamed;
                            const auto payload = ddd.bytes(member.payload);
                            return std::optional<Bytes>(el(0x75A2, Bytes(payload.begin(), payload.end())));
                        }));
                }));
        });
    ASSERT_GT(renamed, 0u);
    const fs::path bare = write("bare.webm", stripped);
    // AlphaMode is still declared but no block carries an alpha packet, so both signature and
    // recompress refuse.
    EXPECT_EQ(failureOf([&] { WebMDocument::signature(bare); }), "unsupported: Missing WebM alpha packets");
    EXPECT_EQ(failureOf([&] {
                  WebMDocument::recompress(bare, scratch / "bare-out.webm", CompressionLevel::light, nullptr);
              }),
              "unsupported: Missing WebM alpha packets");
}

TEST_F(WebMRoad, BlockGroupsLoseOnlyTheirCRC) {
    // A CRC-32 put first in every BlockGroup of the alpha file.
    const Bytes crc = el(WebMID::crc32, {1, 2, 3, 4});
    // The CRC-32 is placed before the Block, so readBlock must find the Block by ID rather than by
    // position.
    const Bytes source = rebuild(clip("vp8-alpha"), [&](const WebMDocument& d, const EBML::Element& element) {
        if (element.id != WebMID::cluster) return std::optional<Bytes>();
        return std::optional<Bytes>(
            mapChildren(d, element, [&](const WebMDocument& dd, const EBML::Element& child) {
                if (child.id != WebMID::blockGroup) return std::optional<Bytes>();
                const auto payload = dd.bytes(child.payload);
                return std::optional<Bytes>(
                    el(WebMID::blockGroup, cat({crc, Bytes(payload.begin(), payload.end())})));
            }));
    });
    const fs::path result = scratch / "groups.webm";
    WebMDocument::recompress(write("groups.webm", source), result, CompressionLevel::hard, nullptr);
    const auto document = WebMDocument::parse(result);
    std::size_t groups = 0;
    for (const auto& element : document.top) {
        if (element.id != WebMID::cluster) continue;
        const auto cluster = document.readCluster(element);
        for (const auto& child : cluster.children) {
            const auto block = document.readBlock(child, cluster.timecode);
            if (!block || !block->group) continue;
            ++groups;
            std::vector<std::uint64_t> ids;
            for (const auto& member : *block->group) ids.push_back(member.id);
            EXPECT_EQ(std::ranges::count(ids, WebMID::crc32), 0);
            // In the result, each group starts with its Block, keeps its one alpha packet, and has
            // a ReferenceBlock exactly when it is not a key frame.
            EXPECT_EQ(ids.front(), WebMID::block);
            EXPECT_EQ(block->alphaPackets.size(), 1u);
            EXPECT_EQ(std::ranges::count(ids, WebMID::referenceBlock), block->key ? 0 : 1);
        }
    }
    EXPECT_GT(groups, 1u);
}

// The frames a decoder finds to be key frames, by their place in the file's video.
std::vector<int> decodedKeyFrames(const fs::path& file) {
    // ffprobe prints one key_frame value per line. index counts the lines, so positions are in
    // decode order. If the command gives no output, the list is empty.
    const auto listed = testing_support::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "frame=key_frame -of csv=p=0 " +
        testing_support::shellQuoted(file));
    std::vector<int> keys;
    int index = 0;
    for (std::size_t at = 0; listed && at < listed->size(); ++index) {
        const auto end = listed->find('\n', at);
        if (listed->compare(at, 1, "1") == 0) keys.push_back(index);
        at = end == std::string::npos ? listed->size() : end + 1;
    }
    return keys;
}

// GStreamer's muxer wrote every video frame in a BlockGroup with a BlockDuration and no
// ReferenceBlock, inter frames too, so the container calls each a key frame. The frames' own
// headers say which are: the result has the source's key frames, no more, and proves equal.
TEST_F(WebMRoad, BlockGroupsWithoutReferencesKeepTheSourcesKeyFrames) {
    struct Case {
        const char* clip;
        std::vector<CompressionLevel> levels;
    };
    const Case cases[] = {
        {"vp8-keys", {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}},
        {"vp9-keys", {CompressionLevel::optimal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        std::size_t groups = 0;
        const fs::path source =
            write(std::string(c.clip) + "-groups.webm",
                  rebuild(clip(c.clip), [&](const WebMDocument& d, const EBML::Element& element) {
                      if (element.id != WebMID::cluster) return std::optional<Bytes>();
                      const auto timecode = d.readCluster(element).timecode;
                      return std::optional<Bytes>(
                          mapChildren(d, element, [&](const WebMDocument& dd, const EBML::Element& child) {
                              const auto block = dd.readBlock(child, timecode);
                              if (!block || block->number != dd.video.number) return std::optional<Bytes>();
                              auto body = dd.bytes(block->body.payload);
                              Bytes plain(body.begin(), body.end());
                              // header's last byte is the flags byte, which the Block form needs
                              // zeroed. With BlockDuration and no ReferenceBlock added, the
                              // container marks every frame as a key frame.
                              plain[static_cast<std::size_t>(block->header.count() - 1)] = 0;
                              ++groups;
                              return std::optional<Bytes>(
                                  el(WebMID::blockGroup,
                                     cat({el(WebMID::block, plain), u(WebMID::blockDuration, 100)})));
                          }));
                  }));
        const auto sourceKeys = decodedKeyFrames(source);
        // Ten video frames rewritten, and ffprobe still finds key frames only at 0, 4 and 8.
        ASSERT_EQ(groups, 10u);
        ASSERT_EQ(sourceKeys, (std::vector<int>{0, 4, 8}));
        const auto document = WebMDocument::parse(source);
        for (const auto& element : document.top) {
            if (element.id != WebMID::cluster) continue;
            const auto cluster = document.readCluster(element);
            for (const auto& child : cluster.children) {
                const auto block = document.readBlock(child, cluster.timecode);
                if (block && block->number == document.video.number) {
                    ASSERT_TRUE(block->group);
                    EXPECT_FALSE(std::ranges::any_of(*block->group, [](const EBML::Element& member) {
                        return member.id == WebMID::referenceBlock;
                    }));
                }
            }
        }
        const auto original = WebMDocument::signature(source);
        for (const auto level : c.levels) {
            SCOPED_TRACE(level.rawValue());
            const fs::path result =
                scratch / (std::string(c.clip) + "-" + std::string(level.rawValue()) + ".webm");
            ASSERT_TRUE(WebMDocument::recompress(source, result, level, nullptr).isWrote());
            // The result keeps exactly the source's decoded key frames at every level listed.
            EXPECT_EQ(decodedKeyFrames(result), sourceKeys);
            EXPECT_EQ(original.webM, WebMDocument::signature(result).webM);
        }
    }
}

// The AV1 encoder is asked for a key frame wherever the source has one, and gives exactly that
// key frame: the frame after it stays an inter frame at every level.
TEST_F(WebMRoad, AnAV1FileKeepsItsKeyFramesOnce) {
    const fs::path source = clip("av1-keys");
    const auto sourceKeys = decodedKeyFrames(source);
    ASSERT_EQ(sourceKeys, (std::vector<int>{0, 4, 8}));
    for (const CompressionLevel level :
         {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}) {
        SCOPED_TRACE(level.rawValue());
        const fs::path result = scratch / ("av1-keys-" + std::string(level.rawValue()) + ".webm");
        ASSERT_TRUE(WebMDocument::recompress(source, result, level, nullptr).isWrote());
        EXPECT_EQ(decodedKeyFrames(result), sourceKeys);
        // The container's word agrees with the frames'.
        const auto document = WebMDocument::parse(result);
        std::vector<int> marked;
        int index = 0;
        for (const auto& element : document.top) {
            if (element.id != WebMID::cluster) continue;
            const auto cluster = document.readCluster(element);
            for (const auto& child : cluster.children) {
                const auto block = document.readBlock(child, cluster.timecode);
                if (!block || block->number != document.video.number) continue;
                // Counts key frames by the container's word, using the same index order as
                // decodedKeyFrames.
                if (block->key) marked.push_back(index);
                ++index;
            }
        }
        EXPECT_EQ(marked, sourceKeys);
        // Every frame decodes as the source's did.
        EXPECT_EQ(WebMDocument::signature(source).webM, WebMDocument::signature(result).webM);
    }
}

TEST_F(WebMRoad, TwoVideoBlocksAtOneTimeAreMalformed) {
    Bytes bytes = testing_support::readFile(clip("vp9"));
    const auto document = WebMDocument::parse(bytes);
    std::vector<WebMDocument::Block> blocks;
    const auto cluster =
        document.readCluster(*std::ranges::find(document.top, WebMID::cluster, &EBML::Element::id));
    for (const auto& child : cluster.children) {
        const auto block = document.readBlock(child, cluster.timecode);
        if (block && block->number == document.video.number) blocks.push_back(*block);
    }
    ASSERT_GE(blocks.size(), 2u);
    // The second block's relative time becomes the first's.
    const auto timeAt = [](const WebMDocument::Block& block) {
        // The header range ends with the two time bytes and the flags byte, so the time starts
        // three bytes before its end.
        return static_cast<std::size_t>(block.header.upperBound - 3);
    };
    // Copying the first block's time into the second gives two video blocks at one time, which
    // both recompress and signature refuse.
    bytes[timeAt(blocks[1])] = bytes[timeAt(blocks[0])];
    bytes[timeAt(blocks[1]) + 1] = bytes[timeAt(blocks[0]) + 1];
    const fs::path source = write("same-time.webm", bytes);
    EXPECT_EQ(failureOf([&] {
                  WebMDocument::recompress(source, scratch / "x.webm", CompressionLevel::hard, nullptr);
              }),
              "malformed");
    EXPECT_EQ(failureOf([&] { WebMDocument::signature(source); }), "malformed");
}

TEST_F(WebMRoad, AnAV1FileGetsTheEncodersConfiguration) {
    // The source claims level 8, tier 0, and carries content light levels.
    const Bytes lightLevel{0x2A, 0x06, 0x01, 0x03, 0xE8, 0x00, 0xC8, 0x80};
    const fs::path source =
        write("av1.webm", withVideoTrack(clip("av1"), [&](const WebMDocument& d, const EBML::Element& field) {
                  if (field.id != WebMID::codecPrivate) return std::optional<Bytes>();
                  auto payload = d.bytes(field.payload);
                  Bytes bytes(payload.begin(), payload.end());
                  // Keeps the top three bits of the second byte and sets the low five, which
                  // readTrack reads as the level, to 8. The extra OBU is appended after the
                  // original configuration OBUs.
                  bytes[1] = static_cast<std::uint8_t>((bytes[1] & 0xE0) | 8);
                  bytes[2] &= 0x7F;
                  return std::optional<Bytes>(el(WebMID::codecPrivate, cat({bytes, lightLevel})));
              }));
    const fs::path result = scratch / "av1-out.webm";
    WebMDocument::recompress(source, result, CompressionLevel::light, nullptr);
    const auto document = WebMDocument::parse(result);
    // The result's configuration OBUs are exactly the appended content light level OBU, and its
    // level differs from the source's claimed 8.
    EXPECT_EQ(document.video.av1Header, lightLevel);
    EXPECT_NE(WebMDocument::parse(source).video.av1Level, document.video.av1Level);
    const auto original = WebMDocument::signature(source);
    EXPECT_EQ(original.webM, WebMDocument::signature(result).webM);
    EXPECT_EQ(original.codec, fourCharCode("av01"));
}

TEST_F(WebMRoad, SignatureReadsTheDeclaredColour) {
    // The declared 10 bits disagree with the clip's decoded 8, so the signature is malformed.
    const Bytes deeper = withVideoChildren(clip("vp9"), el(WebMID::colour, u(WebMID::bitsPerChannel, 10)));
    EXPECT_EQ(failureOf([&] { WebMDocument::signature(write("deeper.webm", deeper)); }), "malformed");
    // A Colour with TransferCharacteristics 16 alone is enough for the descriptor to report high
    // dynamic range.
    const Bytes pq =
        withVideoChildren(clip("vp9"), el(WebMID::colour, u(WebMID::transferCharacteristics, 16)));
    EXPECT_TRUE(WebMDocument::signature(write("pq.webm", pq)).isHighDynamicRange);
}

TEST_F(WebMRoad, ASingleFrameRunsAtThirtyFrames) {
    bool kept = false;
    // An empty replacement drops DefaultDuration, so frameInterval has to use the block times.
    Bytes single = withVideoTrack(clip("vp9"), [](const WebMDocument&, const EBML::Element& field) {
        return field.id == WebMID::defaultDuration ? std::optional<Bytes>(Bytes{}) : std::optional<Bytes>();
    });
    const auto document = WebMDocument::parse(single);
    single =
        rebuild(write("no-duration.webm", single), [&](const WebMDocument& d, const EBML::Element& element) {
            if (element.id != WebMID::cluster) return std::optional<Bytes>();
            return std::optional<Bytes>(
                mapChildren(d, element, [&](const WebMDocument& dd, const EBML::Element& child) {
                    // The Cluster timecode is passed as 0 because only the track number matters
                    // here. After the first video block, the rest are dropped by empty
                    // replacements.
                    const auto block = dd.readBlock(child, 0);
                    if (!block || block->number != dd.video.number) return std::optional<Bytes>();
                    if (kept) return std::optional<Bytes>(Bytes{});
                    kept = true;
                    return std::optional<Bytes>();
                }));
        });
    (void)document;
    const auto descriptor = WebMDocument::signature(write("single.webm", single));
    // One block takes the 33,333,333 ns fallback, which is 30 frames a second.
    EXPECT_EQ(descriptor.frameRate, 30.0f);
    EXPECT_EQ(descriptor.webM->frameTimes.size(), 1u);
}

TEST_F(WebMRoad, CancellingMidWriteLeavesNoMarker) {
    const fs::path result = scratch / "cancelled.webm";
    platform::TranscodeCancellation cancellation;
    // The reporter cancels on the first report it receives, so the write stops partway through.
    const auto progress = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress&) { cancellation.cancel(); });
    EXPECT_THROW(WebMDocument::recompressSnapshot(clip("vp9"), result, CompressionLevel::light, progress,
                                                  cancellation),
                 platform::Cancelled);
    // The partial output stays on disk but carries no verifiable generation marker.
    EXPECT_TRUE(fs::exists(result));
    EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::webm, result));
}

TEST_F(WebMRoad, DecodeOnlyCodecGivesNothingBack) {
    const auto document = WebMDocument::parse(clip("vp9"));
    // A decoder returns no bytes from transcode. After one frame, colorInfo gives bit depth 8, and
    // av1ConfigurationHeader throws for VP9.
    NativeWebMCodec codec(document, false, CompressionLevel::hard);
    const auto block = document.firstVideoBlock();
    EXPECT_TRUE(codec.transcode(document.bytes(block.packet), true).empty());
    EXPECT_EQ(codec.colorInfo()[0], 8);
    EXPECT_THROW(codec.av1ConfigurationHeader(), WebMFailure);
    // An encoder that has not been given any frame cannot report colour, so colorInfo throws
    // decodingFailed.
    NativeWebMCodec fresh(document, true, CompressionLevel::hard);
    EXPECT_EQ(failureOf([&] { fresh.colorInfo(); }), "decodingFailed");
}

// Every video packet of a document, in file order.
std::vector<std::span<const std::uint8_t>> videoPackets(const WebMDocument& document) {
    // Packets are spans into document.data, so they stay valid only while the document does.
    std::vector<std::span<const std::uint8_t>> packets;
    for (const auto& element : document.top) {
        if (element.id != WebMID::cluster) continue;
        const auto cluster = document.readCluster(element);
        for (const auto& child : cluster.children) {
            const auto block = document.readBlock(child, cluster.timecode);
            if (block && block->number == document.video.number)
                packets.push_back(document.bytes(block->packet));
        }
    }
    return packets;
}

// An HDR10+ metadata OBU.
Bytes hdr10Plus() {
    // A metadata OBU: a head byte, then its payload length as one byte (24 here), then the payload
    // filled out with 0x11 and ended with 0x80.
    Bytes payload{0x04, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04, 0x01};
    payload.resize(23, 0x11);
    payload.push_back(0x80);
    return cat({{0x2A, static_cast<std::uint8_t>(payload.size())}, payload});
}

TEST_F(WebMRoad, HDR10PlusMustAccompanyEveryFrameInBT2020PQ) {
    const auto document = WebMDocument::parse(clip("av1"));
    const auto packets = videoPackets(document);
    ASSERT_GE(packets.size(), 2u);
    const auto tagged = [&](std::size_t i) {
        return AV1Metadata::insertMetadataOBUs(hdr10Plus(), packets[i]);
    };

    // The first frame carries no HDR10+, so a tagged second frame is refused as not accompanying
    // every frame.
    NativeWebMCodec late(document, true, CompressionLevel::light);
    late.transcode(packets[0], true);
    EXPECT_EQ(failureOf([&] { late.transcode(tagged(1), false); }),
              "unsupported: AV1 HDR10+ must accompany every frame");

    // A tagged first frame is refused because the clip is not BT.2020 PQ. An untagged frame after
    // it is still refused for lacking HDR10+.
    NativeWebMCodec early(document, false, CompressionLevel::light);
    EXPECT_EQ(failureOf([&] { early.transcode(tagged(0), true); }),
              "unsupported: AV1 HDR10+ requires BT.2020 PQ");
    EXPECT_EQ(failureOf([&] { early.transcode(packets[1], false); }),
              "unsupported: AV1 HDR10+ must accompany every frame");
}

TEST(NativeWebMCodecOpen, ConfigurationTheShimRefusesOpensNothing) {
    // Padding OBUs pass the configuration rules, but no prefix may exceed 65,536 bytes.
    Bytes padding{0x7A, 0x80 | (65533 & 0x7F), 0x80 | ((65533 >> 7) & 0x7F), 65533 >> 14};
    // The buffer is resized to 65,537 bytes, one past the 65,536 cap, so the AV1 decoder open
    // throws decodingFailed.
    padding.resize(65537, 0);
    EXPECT_EQ(
        failureOf([&] { NativeWebMCodec(2, 64, 64, false, CompressionLevel::light, 1, 30, 31, padding); }),
        "decodingFailed");
    // A VP9 encoder at 4096x2049 is refused at open as codecUnavailable.
    EXPECT_EQ(failureOf([&] { NativeWebMCodec(1, 4096, 2049, true, CompressionLevel::hard, 1, 30, 31, {}); }),
              "codecUnavailable");
}

}  // namespace
}  // namespace zorvane
