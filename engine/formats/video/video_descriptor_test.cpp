/*
 * Tests changeExplanation by building two identical clips, applying one case's change to either
 * side and comparing the returned phrase with the expected one. It then checks exact equality of
 * MediaTime, VideoDescriptor and both validation signatures. The duration cases pin down the
 * tolerance arithmetic, the per-check cases fix each rule's message, and a last group shows that
 * only the earliest failing check is reported.
 */
#include "engine/formats/video/video_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zorvane {
namespace {

using Chapter = VideoDescriptor::Chapter;
using Track = VideoDescriptor::TrackSemantics;

// Used to show that NaN sizes and translations count as changed and never equal themselves.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plain one-track 1080p H.264 video of the given length and rate, with a chapter, metadata and
// the semantics of its video and audio tracks.
VideoDescriptor clip(MediaTime duration = {2000, 1000}, float rate = 30) {
    // Duration and frame rate are parameters so the tolerance tests can vary them; every other
    // field is fixed. The second track semantics entry is the one most cases alter.
    VideoDescriptor d;
    d.duration = duration;
    d.naturalSize = {1920, 1080};
    d.videoTracks = 1;
    d.audioTracks = 1;
    d.frameRate = rate;
    d.codec = fourCharCode("avc1");
    d.chapters = {{"en", 0, 2, {"title: Opening"}}};
    d.metadata = {"com.apple.quicktime.title: Holiday"};
    d.trackSemantics = {
        {"vide", "und", std::nullopt, {}, 0, true, {}, 0, 2},
        {"soun", "eng", "en-GB", {}, 1, true, {}, 0, 2},
    };
    d.trackGroups = {{1}};
    return d;
}

WebMValidationSignature webmSignature() {
    // Fields follow the declaration order: metadata, passthrough, no alpha, three frame times, the
    // six sample-format values and the HDR digest.
    return {"m", "p", std::nullopt, {0, 33, 67}, {8, 1, 1, 1, 0, 0}, "h"};
}

MP4PacketSignature mp4Signature() {
    return {"m", "p", {8, 1, 1, 1, 0, 0}, "h"};
}

struct Case {
    const char* name;
    std::function<void(VideoDescriptor& original, VideoDescriptor& candidate)> change;
    std::optional<std::string> expected;
};

// Each case starts from fresh clips, so one case's change never leaks into the next.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoDescriptor original = clip();
        VideoDescriptor candidate = clip();
        c.change(original, candidate);
        EXPECT_EQ(original.changeExplanation(candidate), c.expected);
    }
}

TEST(VideoChangeExplanation, IdenticalDescriptorsPass) {
    // Two fresh clips must pass with no explanation; this is the baseline every other case departs
    // from.
    EXPECT_EQ(clip().changeExplanation(clip()), std::nullopt);
}

TEST(VideoChangeExplanation, DurationToleranceFollowsLengthAndFrameRate) {
    const auto durations = [](MediaTime o, float oRate, MediaTime c, float cRate) {
        // Both sides get a duration and a rate, because the slack depends on the lower of the two
        // rates.
        return [=](VideoDescriptor& original, VideoDescriptor& candidate) {
            original.duration = o, original.frameRate = oRate;
            candidate.duration = c, candidate.frameRate = cRate;
        };
    };
    // At 30 fps on a 2 s clip the tolerance is max(0.0343, min(0.2, 0.5)) = 0.2 s, so 0.19 s
    // passes and 0.21 s fails. At 60 s the cap gives 0.5 s, which 60.5 s meets exactly. With rates
    // 0 and 0.4 the lowest is 0, so the slack and the tolerance are both 0.05 s. A NaN or invalid
    // duration gives a NaN difference, printed as nan before the s.
    check({
        {"2.19 s from 2 s", durations({2000, 1000}, 30, {2190, 1000}, 30), std::nullopt},
        {"2.21 s from 2 s", durations({2000, 1000}, 30, {2210, 1000}, 30), "duration changed by 0.210s"},
        // 2.2 − 2.0 is a little above 0.1 × 2.0 in binary arithmetic.
        {"exactly 2.2 s from 2 s", durations({2000, 1000}, 30, {2200, 1000}, 30),
         "duration changed by 0.200s"},
        {"shorter by 0.19 s", durations({2000, 1000}, 30, {1810, 1000}, 30), std::nullopt},
        {"60.5 s from 60 s", durations({60, 1}, 30, {60500, 1000}, 30), std::nullopt},
        {"60.501 s from 60 s", durations({60, 1}, 30, {60501, 1000}, 30), "duration changed by 0.501s"},
        // At 10 fps the slack of 1/10 + 0.001 s outweighs a tenth of 0.1 s.
        {"0.1 s at 10 fps, 0.201 s", durations({1, 10}, 10, {201, 1000}, 10), std::nullopt},
        {"0.1 s at 10 fps, 0.202 s", durations({1, 10}, 10, {202, 1000}, 10), "duration changed by 0.102s"},
        // The lowest of the two rates sets the slack.
        {"candidate at 10 fps", durations({1, 10}, 30, {201, 1000}, 10), std::nullopt},
        // With a rate of 0 the slack is 0.05 s.
        {"rate 0, 0.05 s off", durations({1, 10}, 0, {15, 100}, 0.4f), std::nullopt},
        {"rate 0, 0.06 s off", durations({1, 10}, 25, {16, 100}, 0), "duration changed by 0.060s"},
        {"NaN candidate", durations({2, 1}, 30, MediaTime::notANumberTime(), 30), "duration changed by nans"},
        {"invalid original", durations(MediaTime::invalid(), 30, {2, 1}, 30), "duration changed by nans"},
    });
}

TEST(VideoChangeExplanation, EachCheckNamesItsChange) {
    const auto hevc = [](const char* o, const char* c) {
        return [=](VideoDescriptor& original, VideoDescriptor& candidate) {
            original.codec = fourCharCode(o);
            candidate.codec = fourCharCode(c);
        };
    };
    // Track start 0.034 falls under 1/30 + 0.001 ≈ 0.03433 and 0.035 falls above it. Track lengths
    // use the 2 s clip's 0.2 s tolerance, so 2.19 passes and 2.21 fails. For frame rates, 30.5
    // passes because it equals 30 + 0.5 exactly, and NaN fails the rise check before the zero
    // check is reached.
    check({
        {"frame size", [](auto&, auto& c) { c.naturalSize.height = 1088; }, "frame size changed"},
        {"NaN width", [](auto& o, auto& c) { o.naturalSize.width = c.naturalSize.width = kNaN; },
         "frame size changed"},
        {"coded size",
         [](auto& o, auto& c) {
             // The original states a coded size here, so the candidate's must match it exactly.
             o.codedSize = {720, 480}, c.codedSize = {864, 480};
         },
         "frame size changed"},
        {"coded size unstated in the original",
         [](auto&, auto& c) {
             // The original's coded size stays 0 × 0, which binds nothing, so any candidate size
             // passes.
             c.codedSize = {1920, 1080};
         },
         std::nullopt},
        {"pixel aspect lost",
         [](auto& o, auto&) {
             // Only the original states 6:5; the candidate's absent aspect is read as 1:1 and so
             // differs.
             o.pixelAspect = std::pair{6u, 5u};
         },
         "pixel aspect ratio changed"},
        {"pixel aspect differs",
         [](auto& o, auto& c) {
             o.pixelAspect = std::pair{6u, 5u}, c.pixelAspect = std::pair{5u, 6u};
         },
         "pixel aspect ratio changed"},
        {"square pixels stated on one side only",
         [](auto& o, auto&) {
             // 1:1 stated on one side and absent on the other compare equal, because absent means
             // square.
             o.pixelAspect = std::pair{1u, 1u};
         },
         std::nullopt},
        {"recording date lost", [](auto& o, auto&) { o.creationTime = 3'705'717'780u; },
         "recording date was lost"},
        {"recording date changed",
         [](auto& o, auto& c) { o.creationTime = 3'705'717'780u, c.creationTime = 3'705'717'781u; },
         "recording date was lost"},
        {"recording date gained", [](auto&, auto& c) { c.creationTime = 3'705'717'780u; }, std::nullopt},
        {"MP4 signature on the original only", [](auto& o, auto&) { o.nativeMP4 = mp4Signature(); },
         "MP4 media, timing, depth or metadata changed"},
        {"MP4 signature on the candidate only", [](auto&, auto& c) { c.nativeMP4 = mp4Signature(); },
         "MP4 media, timing, depth or metadata changed"},
        {"MP4 signatures differ",
         [](auto& o, auto& c) {
             // Assigning both at once gives equal copies; the next line then alters the first
             // format value in the candidate only.
             o.nativeMP4 = c.nativeMP4 = mp4Signature();
             c.nativeMP4->format[0] = 10;
         },
         "MP4 media, timing, depth or metadata changed"},
        {"MP4 signatures equal", [](auto& o, auto& c) { o.nativeMP4 = c.nativeMP4 = mp4Signature(); },
         std::nullopt},
        {"WebM signature on the candidate only", [](auto&, auto& c) { c.webM = webmSignature(); },
         "WebM metadata, sound, transparency or frame timing changed"},
        {"WebM frame times differ",
         [](auto& o, auto& c) {
             o.webM = c.webM = webmSignature();
             // The last frame time moves from 67 to 66, so the signatures differ in exactly one
             // field.
             c.webM->frameTimes.back() = 66;
         },
         "WebM metadata, sound, transparency or frame timing changed"},
        {"HDR lost", [](auto& o, auto&) { o.isHighDynamicRange = true; }, "HDR was flattened to SDR"},
        {"HDR gained", [](auto&, auto& c) { c.isHighDynamicRange = true; }, "SDR was marked as HDR"},
        {"transfer dropped", [](auto& o, auto&) { o.transferFunction = "ITU_R_709_2"; },
         "colour transfer function changed"},
        {"transfer differs",
         [](auto& o, auto& c) {
             o.transferFunction = "ITU_R_709_2", c.transferFunction = "SMPTE_ST_2084_PQ";
         },
         "colour transfer function changed"},
        {"primaries stated by the candidate only", [](auto&, auto& c) { c.colorPrimaries = "ITU_R_709_2"; },
         std::nullopt},
        {"primaries dropped", [](auto& o, auto&) { o.colorPrimaries = "ITU_R_709_2"; },
         "colour primaries changed"},
        {"matrix differs",
         [](auto& o, auto& c) { o.ycbcrMatrix = "ITU_R_709_2", c.ycbcrMatrix = "ITU_R_601_4"; },
         "colour matrix changed"},
        {"transfer is checked before primaries",
         [](auto& o, auto&) { o.colorPrimaries = o.transferFunction = o.ycbcrMatrix = "ITU_R_709_2"; },
         "colour transfer function changed"},
        {"second eye lost", [](auto& o, auto&) { o.isStereoMultiview = true; }, "the second eye was lost"},
        {"second eye gained", [](auto&, auto& c) { c.isStereoMultiview = true; },
         "a second eye appeared from nowhere"},
        {"Dolby Vision lost", [](auto& o, auto&) { o.isDolbyVision = true; },
         "Dolby Vision metadata was lost"},
        {"Dolby Vision gained", [](auto&, auto& c) { c.isDolbyVision = true; },
         "Dolby Vision appeared from nowhere"},
        {"rotated", [](auto&, auto& c) { c.transform = {0, 1, -1, 0, 1080, 0}; }, "rotation changed"},
        {"NaN translation", [](auto& o, auto& c) { o.transform.tx = c.transform.tx = kNaN; },
         "rotation changed"},
        {"video track added", [](auto&, auto& c) { c.videoTracks = 2; }, "video track count changed"},
        {"audio track added", [](auto&, auto& c) { c.audioTracks = 2; }, "audio track was lost"},
        {"audio track removed", [](auto&, auto& c) { c.audioTracks = 0; }, "audio track was lost"},
        {"subtitle track added", [](auto&, auto& c) { c.otherTracks = 1; },
         "subtitle or metadata track was lost"},
        {"hev1 to hvc1", hevc("hev1", "hvc1"), std::nullopt},
        {"hvc1 to hev1", hevc("hvc1", "hev1"), std::nullopt},
        {"avc1 to hvc1", hevc("avc1", "hvc1"), "video codec changed"},
        {"chapter dropped", [](auto&, auto& c) { c.chapters.clear(); }, "chapters were lost"},
        {"chapter start moved 0.0005 s", [](auto&, auto& c) { c.chapters[0].start = 0.0005; }, std::nullopt},
        {"chapter start moved 0.002 s", [](auto&, auto& c) { c.chapters[0].start = 0.002; },
         "chapter titles or timing changed"},
        {"chapter length moved 0.002 s", [](auto&, auto& c) { c.chapters[0].duration = 2.002; },
         "chapter titles or timing changed"},
        {"chapter retitled", [](auto&, auto& c) { c.chapters[0].metadata = {"title: Intro"}; },
         "chapter titles or timing changed"},
        {"chapters reordered",
         [](auto& o, auto& c) {
             // Equal chapters in swapped order fail, because chapters are matched by position.
             o.chapters = {{"en", 0, 1, {"a"}}, {"en", 1, 1, {"b"}}};
             c.chapters = {o.chapters[1], o.chapters[0]};
         },
         "chapter titles or timing changed"},
        {"metadata item added",
         [](auto&, auto& c) { c.metadata.push_back("com.apple.quicktime.artist: Me"); },
         "container metadata changed"},
        {"track groups changed",
         [](auto&, auto& c) {
             // Adding track 2 to the only group changes the group list, which must stay exactly
             // equal.
             c.trackGroups = {{1, 2}};
         },
         "alternate track groups changed"},
        {"track entry dropped", [](auto&, auto& c) { c.trackSemantics.pop_back(); },
         "track semantics changed"},
        {"language dropped", [](auto&, auto& c) { c.trackSemantics[1].language.reset(); },
         "track language, metadata, associations or timing changed"},
        {"language emptied", [](auto&, auto& c) { c.trackSemantics[1].language = ""; },
         "track language, metadata, associations or timing changed"},
        {"volume", [](auto&, auto& c) { c.trackSemantics[1].volume = 0.5f; },
         "track language, metadata, associations or timing changed"},
        {"disabled", [](auto&, auto& c) { c.trackSemantics[1].enabled = false; },
         "track language, metadata, associations or timing changed"},
        {"association", [](auto&, auto& c) { c.trackSemantics[0].associations = {"chap:2"}; },
         "track language, metadata, associations or timing changed"},
        // The slack at 30 fps is 1/30 + 0.001 s.
        {"track start within the slack", [](auto&, auto& c) { c.trackSemantics[1].start = 0.034; },
         std::nullopt},
        {"track start beyond the slack", [](auto&, auto& c) { c.trackSemantics[1].start = 0.035; },
         "track language, metadata, associations or timing changed"},
        {"track length within the duration tolerance",
         [](auto&, auto& c) { c.trackSemantics[1].duration = 2.19; }, std::nullopt},
        {"track length beyond it", [](auto&, auto& c) { c.trackSemantics[1].duration = 2.21; },
         "track language, metadata, associations or timing changed"},
        {"30.4 fps from 30", [](auto&, auto& c) { c.frameRate = 30.4f; }, std::nullopt},
        {"30.5 fps from 30", [](auto&, auto& c) { c.frameRate = 30.5f; }, std::nullopt},
        {"30.6 fps from 30", [](auto&, auto& c) { c.frameRate = 30.6f; }, "frame rate went up"},
        {"24 fps from 30", [](auto&, auto& c) { c.frameRate = 24; }, std::nullopt},
        {"NaN rate", [](auto&, auto& c) { c.frameRate = std::numeric_limits<float>::quiet_NaN(); },
         "frame rate went up"},
        {"both rates 0", [](auto& o, auto& c) { o.frameRate = c.frameRate = 0; },
         "the result has no frame rate"},
        {"negative rate", [](auto&, auto& c) { c.frameRate = -1; }, "the result has no frame rate"},
    });
}

TEST(VideoChangeExplanation, OnlyTheFirstChangeIsNamed) {
    // In each case two checks fail, and the expected phrase belongs to whichever is reached first:
    // duration before size, codec before frame rate, and rotation before track counts.
    check({
        {"size and duration",
         [](auto&, auto& c) {
             // 3 s against 2 s is a 1.000 s change, far past the 0.2 s tolerance, so the new size
             // is never examined.
             c.naturalSize = {1280, 720}, c.duration = {3, 1};
         },
         "duration changed by 1.000s"},
        {"codec and rate", [](auto&, auto& c) { c.codec = fourCharCode("hvc1"), c.frameRate = 60; },
         "video codec changed"},
        {"tracks and rotation", [](auto&, auto& c) { c.audioTracks = 0, c.transform.a = -1; },
         "rotation changed"},
    });
}

TEST(VideoDescriptorEquality, TimesCompareByValueAndTextsAsUnicode) {
    EXPECT_EQ(MediaTime(1, 2), MediaTime(2, 4));
    EXPECT_NE(MediaTime(1, 2), MediaTime(3, 4));
    // max × 2 on both sides overflows 64 bits but fits the 128-bit cross products.
    EXPECT_EQ(MediaTime(std::numeric_limits<std::int64_t>::max(), 2),
              MediaTime(std::numeric_limits<std::int64_t>::max(), 2));
    EXPECT_NE(MediaTime(std::numeric_limits<std::int64_t>::max(), 1),
              MediaTime(std::numeric_limits<std::int64_t>::max() - 1, 1));
    EXPECT_EQ(MediaTime::positiveInfinityTime(), MediaTime::positiveInfinityTime());
    EXPECT_NE(MediaTime::positiveInfinityTime(), MediaTime::negativeInfinityTime());
    EXPECT_NE(MediaTime::notANumberTime(), MediaTime::notANumberTime());
    // A zero time with scale 1 is numeric and differs from invalid. A scale of 0 makes the time
    // invalid, so it equals invalid().
    EXPECT_NE(MediaTime(0, 1), MediaTime::invalid());
    EXPECT_EQ(MediaTime(1, 0), MediaTime::invalid());
    EXPECT_DOUBLE_EQ(MediaTime(3, 4).seconds(), 0.75);
    EXPECT_TRUE(std::isnan(MediaTime::indefiniteTime().seconds()));
    EXPECT_EQ(MediaTime::negativeInfinityTime().seconds(), -std::numeric_limits<double>::infinity());

    // Durations 1/2 and 2/4 differ field by field but are the same value, so the whole descriptors
    // compare equal.
    VideoDescriptor a = clip({1, 2});
    VideoDescriptor b = clip({2, 4});
    EXPECT_EQ(a, b);
    a.metadata = {"title: caf\u00e9"};
    b.metadata = {"title: cafe\u0301"};
    EXPECT_EQ(a, b);
    b.metadata = {"title: cafe"};
    EXPECT_NE(a, b);
}

TEST(VideoDescriptorEquality, OptionalsMatchInPresenceAndFloatsExactly) {
    VideoDescriptor a = clip();
    VideoDescriptor b = clip();
    // An absent language and an empty one differ, because presence is compared before the text.
    a.trackSemantics[0].language.reset();
    b.trackSemantics[0].language = "";
    EXPECT_NE(a, b);

    b = clip();
    // The next float above 30 already differs, because rates compare exactly.
    b.frameRate = std::nextafter(30.0f, 31.0f);
    EXPECT_NE(clip(), b);

    a = clip(), b = clip();
    // NaN widths never compare equal, even when both sides hold NaN.
    a.naturalSize.width = b.naturalSize.width = kNaN;
    EXPECT_NE(a, b);

    a = clip(), b = clip();
    b.chapters[0].start = 0.0005;  // within the change rules' tolerance, but not equal
    EXPECT_NE(a, b);

    a = clip(), b = clip();
    a.webM = b.webM = webmSignature();
    EXPECT_EQ(a, b);
    // An empty alpha digest is still present, so it differs from the absent one.
    b.webM->alpha = "";
    EXPECT_NE(a, b);
}

TEST(ValidationSignatures, CompareEveryFieldExactly) {
    WebMValidationSignature withAlpha = webmSignature();
    withAlpha.alpha = "a";
    EXPECT_EQ(webmSignature(), webmSignature());
    EXPECT_NE(webmSignature(), withAlpha);
    EXPECT_EQ(withAlpha, withAlpha);
    WebMValidationSignature longer = webmSignature();
    // A longer sample-format list differs even though its prefix matches.
    longer.sampleFormat.push_back(0);
    EXPECT_NE(webmSignature(), longer);

    MP4PacketSignature other = mp4Signature();
    // Changing only the hdr digest is enough to make the MP4 signatures differ.
    other.hdr = "H";
    EXPECT_NE(mp4Signature(), other);
    EXPECT_EQ(mp4Signature(), mp4Signature());
}

}  // namespace
}  // namespace zorvane
