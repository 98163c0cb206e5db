/*
 * Tests the frame builder on small hand-made RGBA canvases. Each test checks the chosen
 * rectangles, palettes, indices, disposals and delays, and most also replay the written GIF to
 * check it reproduces the input frames exactly. Canvas builds the images, colour gives distinct
 * opaque colours, and the build and replayed helpers connect them to the builder and writer.
 */
#include "engine/images/gif/gif_frame_builder.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/formats/images/gif_error.h"
#include "engine/images/gif/gif_test_support.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using GIFFrameBuilder::OutputFrame;
using GIFFrameBuilder::RGB;

struct Canvas {
    int width = 0;
    int height = 0;
    Bytes pixels;

    // Every pixel starts as fill, transparent black by default.
    Canvas(int w, int h, std::array<std::uint8_t, 4> fill = {0, 0, 0, 0}) : width(w), height(h) {
        for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), fill.begin(), fill.end());
    }
    // Returns itself so calls chain; there is no bounds check, so callers keep x and y inside the
    // canvas.
    Canvas& set(int x, int y, std::array<std::uint8_t, 4> colour) {
        std::copy(colour.begin(), colour.end(), pixels.begin() + (y * width + x) * 4);
        return *this;
    }
};

constexpr std::array<std::uint8_t, 4> red{255, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> blue{0, 0, 255, 255};
constexpr std::array<std::uint8_t, 4> green{0, 255, 0, 255};

// A distinct opaque colour per number.
std::array<std::uint8_t, 4> colour(int n) {
    // The low byte and second byte of n with a fixed 77 as blue, distinct for n from 0 to 65,535.
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 77, 255};
}

// The spans borrow each canvas's pixels, so canvases must outlive the call; width and height come
// from the first canvas.
std::vector<OutputFrame> build(const std::vector<Canvas>& canvases, std::vector<int> delays, bool loops) {
    std::vector<std::span<const std::uint8_t>> frames;
    for (const auto& c : canvases) frames.emplace_back(c.pixels);
    return GIFFrameBuilder::build(frames, delays, canvases[0].width, canvases[0].height, loops);
}

// The frames the image layer composes from the written GIF.
std::vector<Bytes> replayed(const std::vector<OutputFrame>& frames, int width, int height, bool loops) {
    return gif_test::composedFrames(
        GIFFrameBuilder::write(width, height, loops ? std::optional(0) : std::nullopt, frames));
}

TEST(GIFFrameBuilder, SingleOpaqueFrameIsOneFullFrame) {
    const Canvas still = Canvas(3, 2, red).set(1, 0, blue).set(2, 1, green);
    // With loops on, the single frame is its own successor, and no pixel is both opaque and
    // transparent in one frame, so disposal stays 1.
    const auto frames = build({still}, {40}, true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].rect, (GIFRect{0, 0, 3, 2}));
    // Colours come in first-seen row order: red, blue, green. So the rows red-blue-red and
    // red-red-green become 0 1 0 and 0 0 2.
    EXPECT_EQ(frames[0].palette, (std::vector<RGB>{{255, 0, 0}, {0, 0, 255}, {0, 255, 0}}));
    EXPECT_EQ(frames[0].indices, (Bytes{0, 1, 0, 0, 0, 2}));
    EXPECT_FALSE(frames[0].transparentIndex);
    EXPECT_EQ(frames[0].disposal, 1);
    EXPECT_EQ(frames[0].delayCentiseconds, 40);
}

TEST(GIFFrameBuilder, UnchangedFramesLengthenTheirPredecessorAndChangesAreCropped) {
    const Canvas first(4, 3, red);
    const Canvas second = Canvas(4, 3, red).set(2, 1, blue);
    // Frame 1 repeats frame 0, so its 20 joins the 10 to make 30; frame 3 repeats frame 2, so 5
    // plus 7 gives 12.
    const auto frames = build({first, first, second, second}, {10, 20, 5, 7}, false);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].delayCentiseconds, 30);
    EXPECT_EQ(frames[1].rect, (GIFRect{2, 1, 1, 1}));
    EXPECT_EQ(frames[1].palette, (std::vector<RGB>{{0, 0, 255}}));
    EXPECT_EQ(frames[1].indices, (Bytes{0}));
    EXPECT_FALSE(frames[1].transparentIndex);
    EXPECT_EQ(frames[1].delayCentiseconds, 12);
    EXPECT_EQ(replayed(frames, 4, 3, false), (std::vector<Bytes>{first.pixels, second.pixels}));
}

TEST(GIFFrameBuilder, PixelsTurningTransparentAreClearedByTheirFrame) {
    const Canvas first = Canvas(4, 4).set(1, 1, red);
    const Canvas second = Canvas(4, 4).set(3, 3, blue);
    for (const bool loops : {false, true}) {
        const auto frames = build({first, second}, {10, 10}, loops);
        ASSERT_EQ(frames.size(), 2u);
        // Frame 0 covers everything as the first frame and clears because its red pixel vanishes,
        // so its palette ends with the transparent entry at 1.
        EXPECT_EQ(frames[0].rect, (GIFRect{0, 0, 4, 4}));
        EXPECT_EQ(frames[0].disposal, 2);
        EXPECT_EQ(frames[0].palette, (std::vector<RGB>{{255, 0, 0}, {0, 0, 0}}));
        EXPECT_EQ(frames[0].transparentIndex, 1);
        // The cleared canvas makes only the blue pixel new; when the animation loops it must be
        // cleared before frame 0 again.
        EXPECT_EQ(frames[1].rect, (GIFRect{3, 3, 1, 1}));
        // When looping, the blue pixel is transparent again in frame 0, so frame 1 must clear it
        // and carries a transparent entry.
        EXPECT_EQ(frames[1].disposal, loops ? 2 : 1);
        EXPECT_EQ(frames[1].transparentIndex.has_value(), loops);
        EXPECT_EQ(replayed(frames, 4, 4, loops), (std::vector<Bytes>{first.pixels, second.pixels}));
    }
}

TEST(GIFFrameBuilder, ClearingWithoutChangeStillEmitsAFrame) {
    // Frame 1 repeats frame 0 but its red pixel vanishes in frame 2: frame 2 only clears it.
    const Canvas shown = Canvas(3, 1, blue).set(0, 0, red);
    const Canvas gone = Canvas(3, 1, blue).set(0, 0, {0, 0, 0, 0});
    const auto frames = build({Canvas(3, 1, blue), shown, shown, gone, gone}, {5, 5, 6, 7, 8}, false);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].rect, (GIFRect{0, 0, 1, 1}));
    // Frame 1 draws the red pixel; frame 2 repeats it but stays a separate frame because it must
    // clear that pixel.
    EXPECT_EQ(frames[1].disposal, 1);
    EXPECT_EQ(frames[1].delayCentiseconds, 5);
    EXPECT_EQ(frames[2].rect, (GIFRect{0, 0, 1, 1}));
    EXPECT_EQ(frames[2].disposal, 2);
    EXPECT_EQ(frames[2].delayCentiseconds, 6);
    EXPECT_EQ(frames[2].indices, (Bytes{0}));  // unchanged, so transparent
    EXPECT_EQ(frames[2].palette.size(), 1u);
    EXPECT_EQ(frames[2].transparentIndex, 0);
    // Frame 3 equals the cleared canvas, but the clearing shows only when a next frame comes:
    // an empty one, which frame 4 then lengthens.
    EXPECT_EQ(frames[3].rect, (GIFRect{0, 0, 1, 1}));
    EXPECT_EQ(frames[3].disposal, 1);
    EXPECT_EQ(frames[3].transparentIndex, 0);
    EXPECT_EQ(frames[3].delayCentiseconds, 15);
    // Four frames, not five: the last input merges into the empty frame's delay.
    EXPECT_EQ(replayed(frames, 3, 1, false),
              (std::vector<Bytes>{Canvas(3, 1, blue).pixels, shown.pixels, shown.pixels, gone.pixels}));
}

TEST(GIFFrameBuilder, RegionsWithTooManyColoursAreTiled) {
    // 300 colours over 40 × 20, 150 in each half: two 20 × 20 tiles, the first without a delay.
    Canvas many(40, 20);
    for (int y = 0; y < 20; ++y) {
        // Each 20-pixel half cycles through its own 150 values, 0 to 149 on the left and 150 to
        // 299 on the right.
        for (int x = 0; x < 40; ++x) many.set(x, y, colour((x / 20) * 150 + (y * 20 + x % 20) % 150));
    }
    const auto frames = build({many}, {25}, false);
    // The 40 × 20 region is wider than tall, so it is halved across its width.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rect, (GIFRect{0, 0, 20, 20}));
    EXPECT_EQ(frames[1].rect, (GIFRect{20, 0, 20, 20}));
    EXPECT_EQ(frames[0].delayCentiseconds, 0);
    EXPECT_EQ(frames[1].delayCentiseconds, 25);
    EXPECT_EQ(frames[0].palette.size(), 150u);
    EXPECT_EQ(replayed(frames, 40, 20, false).back(), many.pixels);

    // 256 colours fit one palette, but not beside a transparent pixel.
    Canvas full(257, 1);
    // Pixel 256 keeps the default alpha 0, so the 257-wide region includes one transparent pixel.
    for (int x = 0; x < 256; ++x) full.set(x, 0, colour(x));
    EXPECT_EQ(GIFFrameBuilder::tiles({0, 0, 256, 1}, full.pixels, std::nullopt, 257, false).size(), 1u);
    // The transparent pixel drops the limit to 255, giving halves 128 and 129 wide; the second
    // half holds 128 colours and the transparent pixel.
    EXPECT_EQ(GIFFrameBuilder::tiles({0, 0, 257, 1}, full.pixels, std::nullopt, 257, false),
              (std::vector<GIFRect>{{0, 0, 128, 1}, {128, 0, 129, 1}}));
    // Reserving the transparent entry leaves 255 slots for 256 colours.
    EXPECT_EQ(GIFFrameBuilder::tiles({0, 0, 256, 1}, full.pixels, std::nullopt, 257, true).size(), 2u);
    // Pixels equal to the canvas take no colour.
    EXPECT_EQ(GIFFrameBuilder::tiles({0, 0, 257, 1}, full.pixels, std::span<const std::uint8_t>(full.pixels),
                                     257, false)
                  .size(),
              1u);
    // Tall regions are cut across.
    Canvas tall(1, 300);
    for (int y = 0; y < 300; ++y) tall.set(0, y, colour(y));
    // Height exceeds width, so the cut runs across: 300 rows give two 150-row tiles.
    EXPECT_EQ(GIFFrameBuilder::tiles({0, 0, 1, 300}, tall.pixels, std::nullopt, 1, false),
              (std::vector<GIFRect>{{0, 0, 1, 150}, {0, 150, 1, 150}}));
}

TEST(GIFFrameBuilder, AClearingFrameNeedsOnePalette) {
    Canvas full(256, 1);
    for (int x = 0; x < 256; ++x) full.set(x, 0, colour(x));
    // Frame 0's clearing box joins its full-frame change, and 256 colours plus the reserved entry
    // need two tiles, which a clearing frame may not have.
    const Canvas next = Canvas(full).set(0, 0, {0, 0, 0, 0});
    try {
        build({full, next}, {10, 10}, false);
        FAIL() << "no error";
    } catch (const GIFError& error) {
        EXPECT_EQ(error.kind(), GIFError::Case::unsupported);
    }
}

TEST(GIFFrameBuilder, LongDelaysBecomeCopies) {
    // 70,000 is 65,535 plus 4,465.
    const auto frames = build({Canvas(2, 2, red)}, {70'000}, false);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].delayCentiseconds, 65'535);
    EXPECT_EQ(frames[1].delayCentiseconds, 4'465);
    EXPECT_EQ(frames[0].indices, frames[1].indices);

    // The copies leave the frame in place; only the last one clears.
    const Canvas first = Canvas(2, 1, red);
    const Canvas second = Canvas(2, 1, red).set(0, 0, {0, 0, 0, 0});
    // Four frames: two 65,535 copies, the clearing remainder, then frame 1 redrawing pixel 1 on
    // the cleared canvas.
    const auto clearing = build({first, second}, {140'000, 3}, false);
    ASSERT_EQ(clearing.size(), 4u);
    EXPECT_EQ(clearing[0].delayCentiseconds, 65'535);
    EXPECT_EQ(clearing[0].disposal, 1);
    EXPECT_EQ(clearing[1].delayCentiseconds, 65'535);
    EXPECT_EQ(clearing[1].disposal, 1);
    EXPECT_EQ(clearing[2].delayCentiseconds, 140'000 - 2 * 65'535);
    EXPECT_EQ(clearing[2].disposal, 2);
}

TEST(GIFFrameBuilder, RandomAnimationsReplayExactly) {
    // A fixed seed, so every run builds the same frames.
    std::mt19937 random(21);
    const int width = 16, height = 12;
    std::vector<Canvas> canvases;
    Canvas current(width, height, red);
    for (int frame = 0; frame < 8; ++frame) {
        Canvas next = current;
        // A few patches of new colours, some of them holes.
        for (int patch = 0; patch < 3; ++patch) {
            const int x0 = static_cast<int>(random() % width), y0 = static_cast<int>(random() % height);
            // About one patch in three is a fully transparent hole.
            const bool hole = random() % 3 == 0;
            for (int y = y0; y < std::min(height, y0 + 4); ++y) {
                for (int x = x0; x < std::min(width, x0 + 5); ++x) {
                    next.set(x, y,
                             hole ? std::array<std::uint8_t, 4>{0, 0, 0, 0}
                                  : colour(static_cast<int>(random() % 40)));
                }
            }
        }
        // colour(100 + frame) appears nowhere else, so consecutive frames never match and none
        // merge; the replay has one frame per canvas.
        next.set(frame, 0, colour(100 + frame));  // every frame changes
        canvases.push_back(next);
        current = next;
    }
    for (const bool loops : {false, true}) {
        const auto frames = build(canvases, std::vector<int>(canvases.size(), 4), loops);
        std::vector<Bytes> expected;
        for (const auto& c : canvases) expected.push_back(c.pixels);
        EXPECT_EQ(replayed(frames, width, height, loops), expected);
    }
}

}  // namespace
}  // namespace zorvane
