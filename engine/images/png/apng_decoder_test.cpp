/*
 * Tests APNGDecoder on chunk lists built by hand. Helpers turn named RGBA pixels into IHDR, acTL,
 * fcTL, IDAT and fdAT chunks, so each test lays out a file chunk by chunk and compares the decoded
 * canvases byte for byte. The cases cover where the default image sits, disposal, blending, each
 * failure kind, cancellation, and a round trip through PNGEncoder's animation writer.
 */
#include "engine/images/png/apng_decoder.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "engine/formats/images/png_error.h"
#include "engine/images/png/png_encoder.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

// Straight RGBA test pixels; none, transparent black, is also what a cleared canvas holds.
constexpr Pixel none{0, 0, 0, 0};
constexpr Pixel red{255, 0, 0, 255};
constexpr Pixel green{0, 255, 0, 255};
constexpr Pixel blue{0, 0, 255, 255};
constexpr Pixel white{255, 255, 255, 255};

// Flattens pixels in row-major order into one RGBA byte vector, the layout of both encoder input
// and decoded canvases.
Bytes pixels(std::initializer_list<Pixel> list) {
    Bytes out;
    for (const auto& p : list) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void append32(Bytes& out, std::uint32_t v) {
    const auto b = bigEndianUInt32Bytes(v);
    out.insert(out.end(), b.begin(), b.end());
}

// Bit depth 8 and colour type 6 (RGBA), with compression, filter and interlace all 0: the 13 bytes
// decode requires.
PNGChunk ihdr(std::uint32_t width, std::uint32_t height) {
    Bytes data;
    append32(data, width);
    append32(data, height);
    data.insert(data.end(), {8, 6, 0, 0, 0});
    return {"IHDR", data};
}

// Frame count then play count, the 8 bytes decode needs; plays 0 means forever.
PNGChunk actl(std::uint32_t frames, std::uint32_t plays = 0) {
    Bytes data;
    append32(data, frames);
    append32(data, plays);
    return {"acTL", data};
}

// Here dispose and blend come before the delays, unlike in the chunk, so tests can set them alone.
// The defaults are dispose 0, blend 0 and a delay of 1/10, and they are passed on in the fixture's
// own order.
PNGChunk fctl(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::uint32_t x,
              std::uint32_t y, std::uint8_t dispose = 0, std::uint8_t blend = 0,
              std::uint16_t delayNumerator = 1, std::uint16_t delayDenominator = 10) {
    return {"fcTL", testing_support::pngFrameControl(sequence, width, height, x, y, delayNumerator,
                                                     delayDenominator, dispose, blend)};
}

// The zlib stream of an RGBA image of the given width, every row unfiltered.
Bytes stream(std::uint32_t width, const Bytes& rgba) {
    return testing_support::pngImageData(rgba, std::size_t{width} * 4);
}

PNGChunk idat(Bytes data) {
    return {"IDAT", std::move(data)};
}

// The 4-byte sequence number that decode skips, then the zlib data.
PNGChunk fdat(std::uint32_t sequence, const Bytes& data) {
    Bytes out;
    append32(out, sequence);
    out.insert(out.end(), data.begin(), data.end());
    return {"fdAT", out};
}

const PNGChunk iend{"IEND", {}};

std::vector<Bytes> canvases(const APNGAnimation& animation) {
    std::vector<Bytes> out;
    for (const auto& f : animation.frames) out.push_back(f.pixels);
    return out;
}

// Decodes with precision loss allowed and returns the PNGError kind. If nothing throws, the test
// is marked failed and malformed is returned only to give a value.
PNGError::Case decodeFailureOf(const std::vector<PNGChunk>& chunks) {
    try {
        APNGDecoder::decode(chunks, true);
    } catch (const PNGError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded";
    return PNGError::Case::malformed;
}

TEST(APNGDecoderIsAnimated, AnAnimationControlBeforeTheFirstImageData) {
    // acTL must precede the first IDAT; a trailing acTL, or none at all, means a still image.
    EXPECT_TRUE(APNGDecoder::isAnimated(std::vector<PNGChunk>{ihdr(1, 1), actl(1), idat({1})}));
    EXPECT_FALSE(APNGDecoder::isAnimated(std::vector<PNGChunk>{ihdr(1, 1), idat({1}), actl(1)}));
    EXPECT_FALSE(APNGDecoder::isAnimated(std::vector<PNGChunk>{ihdr(1, 1), iend}));
}

TEST(APNGDecoderDecode, AHiddenDefaultImageStaysOutOfTheFrames) {
    // IDAT comes before any fcTL, so blue-blue is a hidden default. Frame 1, a 1×1 white at x 1
    // with delay 3/0, lands on frame 0's red-green, which dispose 0 left in place.
    const std::vector<PNGChunk> chunks{ihdr(2, 1),
                                       actl(2, 4),
                                       idat(stream(2, pixels({blue, blue}))),
                                       fctl(0, 2, 1, 0, 0),
                                       fdat(1, stream(2, pixels({red, green}))),
                                       fctl(2, 1, 1, 1, 0, 0, 0, 3, 0),
                                       fdat(3, stream(1, pixels({white}))),
                                       iend};
    const auto animation = APNGDecoder::decode(chunks, false);
    EXPECT_EQ(animation.width, 2);
    EXPECT_EQ(animation.height, 1);
    EXPECT_EQ(animation.plays, 4u);
    EXPECT_EQ(animation.hiddenDefault, pixels({blue, blue}));
    EXPECT_EQ(canvases(animation), (std::vector<Bytes>{pixels({red, green}), pixels({red, white})}));
    EXPECT_EQ(animation.frames[1].delayNumerator, 3);
    // A zero denominator is passed through as given.
    EXPECT_EQ(animation.frames[1].delayDenominator, 0);
    EXPECT_FALSE(animation.lostPrecision);
    EXPECT_FALSE(animation.greyscaleSource);
}

TEST(APNGDecoderDecode, TheDefaultImageSplitOverTwoChunksIsTheFirstFrame) {
    // The fcTL precedes the IDATs, so both IDATs, one zlib stream split after byte 5, are joined
    // as frame 0's data.
    const auto first = stream(2, pixels({red, blue}));
    const std::vector<PNGChunk> chunks{ihdr(2, 1),
                                       actl(2),
                                       fctl(0, 2, 1, 0, 0),
                                       idat(Bytes(first.begin(), first.begin() + 5)),
                                       idat(Bytes(first.begin() + 5, first.end())),
                                       fctl(1, 1, 1, 0, 0),
                                       fdat(2, stream(1, pixels({green}))),
                                       iend};
    const auto animation = APNGDecoder::decode(chunks, false);
    EXPECT_FALSE(animation.hiddenDefault);
    // Frame 1's green at the origin replaces the red; the blue at x 1 survives from frame 0.
    EXPECT_EQ(canvases(animation), (std::vector<Bytes>{pixels({red, blue}), pixels({green, blue})}));
}

TEST(APNGDecoderDecode, DisposalOfFramesAndPreviousOnTheFirstFrameActingAsBackground) {
    // Frame 0 asks for "previous" and is cleared; frame 1 stays; frame 2 is undone by "previous".
    const std::vector<PNGChunk> chunks{ihdr(2, 1),
                                       actl(4),
                                       fctl(0, 2, 1, 0, 0, 2),
                                       idat(stream(2, pixels({red, red}))),
                                       fctl(1, 1, 1, 1, 0, 0),
                                       fdat(2, stream(1, pixels({green}))),
                                       fctl(3, 1, 1, 0, 0, 2),
                                       fdat(4, stream(1, pixels({blue}))),
                                       fctl(5, 1, 1, 0, 0, 1),
                                       fdat(6, stream(1, pixels({white}))),
                                       iend};
    const auto animation = APNGDecoder::decode(chunks, false);
    // Trace: red-red is shown and then cleared to none. Green at x 1 stays (dispose 0). Blue at x
    // 0 shows blue-green and is then undone to none-green. White at x 0 is drawn over that, giving
    // white-green.
    EXPECT_EQ(canvases(animation), (std::vector<Bytes>{pixels({red, red}), pixels({none, green}),
                                                       pixels({blue, green}), pixels({white, green})}));
}

TEST(APNGDecoderDecode, BlendOverMixesByTheFramesAlpha) {
    // Frame 1 blends over (blend 1) across the whole 3×1 canvas: half-alpha blue over an opaque
    // pixel, alpha 0 over opaque, and half-alpha blue over an empty pixel.
    const std::vector<PNGChunk> chunks{
        ihdr(3, 1),
        actl(2),
        fctl(0, 3, 1, 0, 0),
        idat(stream(3, pixels({{200, 100, 0, 255}, {10, 20, 30, 255}, none}))),
        fctl(1, 3, 1, 0, 0, 0, 1),
        fdat(2, stream(3, pixels({{0, 0, 255, 128}, {9, 9, 9, 0}, {0, 0, 255, 128}}))),
        iend};
    const auto animation = APNGDecoder::decode(chunks, false);
    // Over an opaque pixel: colours (t/2 + 128·255·source + 255·127·destination) / t with t = 65,025,
    // alpha (t + 127) / 255 = 255. Alpha 0 leaves the canvas; over nothing the frame's pixel comes.
    EXPECT_EQ(animation.frames[1].pixels, pixels({{100, 50, 128, 255}, {10, 20, 30, 255}, {0, 0, 255, 128}}));
}

TEST(APNGDecoderDecode, Failures) {
    using enum PNGError::Case;
    const auto one = stream(1, pixels({red}));
    struct Case {
        std::string name;
        std::vector<PNGChunk> chunks;
        PNGError::Case expected;
    };
    // Each case breaks one rule: an fdAT while IDAT is frame 0, 3 frames counted for 2 fcTLs, an
    // absent or 4-byte acTL, frame count 0, a 1×1 frame at x 1 on a 1-wide canvas, dispose 3, fdAT
    // before any fcTL or only 4 bytes long, a partial default frame, an fcTL without data, a
    // 65,535² canvas over budget, and IDAT bytes that do not inflate.
    const std::vector<Case> cases{
        {"fdAT of the default frame",
         {ihdr(1, 1), actl(1), fctl(0, 1, 1, 0, 0), fdat(1, one), idat(one), iend},
         malformed},
        {"acTL 3 with two fcTL",
         {ihdr(1, 1), actl(3), fctl(0, 1, 1, 0, 0), idat(one), fctl(1, 1, 1, 0, 0), fdat(2, one), iend},
         unsupported},
        {"no acTL", {ihdr(1, 1), fctl(0, 1, 1, 0, 0), idat(one), iend}, malformed},
        {"short acTL", {ihdr(1, 1), {"acTL", {0, 0, 0, 1}}, fctl(0, 1, 1, 0, 0), idat(one), iend}, malformed},
        {"no frames", {ihdr(1, 1), actl(0), idat(one), iend}, malformed},
        {"frame outside the canvas", {ihdr(1, 1), actl(1), fctl(0, 1, 1, 1, 0), idat(one), iend}, malformed},
        {"dispose 3", {ihdr(1, 1), actl(1), fctl(0, 1, 1, 0, 0, 3), idat(one), iend}, malformed},
        {"fdAT before any fcTL", {ihdr(1, 1), actl(1), idat(one), fdat(0, one), iend}, malformed},
        {"fdAT of four bytes",
         {ihdr(1, 1), actl(1), idat(one), fctl(0, 1, 1, 0, 0), fdat(1, {}), iend},
         malformed},
        {"default frame not the whole canvas",
         {ihdr(2, 1), actl(1), fctl(0, 1, 1, 0, 0), idat(one), iend},
         malformed},
        {"a frame without data",
         {ihdr(1, 1), actl(2), fctl(0, 1, 1, 0, 0), idat(one), fctl(1, 1, 1, 0, 0), iend},
         unsupported},
        {"over the memory limit",
         {ihdr(65'535, 65'535), actl(3), fctl(0, 1, 1, 0, 0), idat(one), iend},
         unsupported},
        {"frame data that do not inflate",
         {ihdr(1, 1), actl(1), fctl(0, 1, 1, 0, 0), idat({1, 2, 3}), iend},
         malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeFailureOf(c.chunks), c.expected) << c.name;
}

TEST(APNGDecoderDecode, AStopBetweenFramesIsCancelled) {
    const std::vector<PNGChunk> chunks{ihdr(1, 1), actl(1), fctl(0, 1, 1, 0, 0),
                                       idat(stream(1, pixels({red}))), iend};
    // The stop is requested first and the scope makes its token current, so the check before
    // drawing frame 0 throws.
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(APNGDecoder::decode(chunks, false), platform::Cancelled);
}

TEST(APNGDecoderDecode, GivesBackWhatTheAPNGWriterWasGiven) {
    const auto raster = [](int width, int height, std::vector<Pixel> list) {
        PNGRaster r;
        r.width = width;
        r.height = height;
        for (const auto& p : list) r.pixels.insert(r.pixels.end(), p.begin(), p.end());
        return r;
    };
    // Each frame is a raster, x, y and the two delay parts; the 1×1 green at x 2, y 1 lands on the
    // last pixel of the 3×2 canvas.
    const std::vector<PNGEncoder::AnimationFrame> frames{
        {raster(3, 2, {red, red, blue, blue, {5, 6, 7, 128}, none}), 0, 0, 1, 10},
        {raster(1, 1, {green}), 2, 1, 2, 100},
        {raster(1, 1, {green}), 2, 1, 7, 0}};
    const auto hidden = raster(3, 2, {white, white, white, white, white, white});
    // The file is written once without and once with a white hidden default, which must come back
    // as hiddenDefault and never as a frame.
    for (const bool withHidden : {false, true}) {
        const auto bytes =
            PNGEncoder::encodeAnimation(3, 2, 0, frames, withHidden ? std::optional(hidden) : std::nullopt,
                                        {}, CompressionEffort::standard, 0, true);
        ASSERT_TRUE(bytes);
        const auto animation = APNGDecoder::decode(PNGChunk::parse(*bytes), false);
        const Bytes first = pixels({red, red, blue, blue, {5, 6, 7, 128}, none});
        const Bytes second = pixels({red, red, blue, blue, {5, 6, 7, 128}, green});
        // The third frame repeats the green in place, so its canvas equals the second's; only its
        // delay of 7 tells them apart.
        EXPECT_EQ(canvases(animation), (std::vector<Bytes>{first, second, second}));
        EXPECT_EQ(animation.frames[2].delayNumerator, 7);
        EXPECT_EQ(animation.hiddenDefault.has_value(), withHidden);
        if (withHidden) {
            EXPECT_EQ(*animation.hiddenDefault, hidden.pixels);
        }
    }
}

}  // namespace
}  // namespace zorvane
