#include "engine/images/palette/palette_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "engine/images/core/parallel_trials.h"

namespace zorvane {
namespace {

using PaletteQuantizer::detail::Entry;
using Pixels = std::vector<std::uint8_t>;

TEST(PaletteQuantizerOklab, MatchesPublishedOklabValuesAtScale8192) {
    struct Case {
        std::uint8_t r, g, b;
        double L, a, bb;
    };
    // Reference coordinates of the sRGB primaries, white and black in Oklab.
    for (const auto& c :
         {Case{255, 0, 0, 0.627955, 0.224863, 0.125846}, Case{0, 255, 0, 0.866440, -0.233888, 0.179498},
          Case{0, 0, 255, 0.452014, -0.032457, -0.311528}, Case{255, 255, 255, 1.0, 0.0, 0.0},
          Case{0, 0, 0, 0.0, 0.0, 0.0}}) {
        const auto lab = PaletteQuantizer::oklab(c.r, c.g, c.b);
        EXPECT_NEAR(lab.L, c.L * 8192, 0.01 * 8.192) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(lab.a, c.a * 8192, 0.01 * 8.192);
        EXPECT_NEAR(lab.b, c.bb * 8192, 0.01 * 8.192);
    }
}

TEST(PaletteQuantizerOklab, LinearisationHasItsLinearToeAndPowerCurve) {
    const auto& table = PaletteQuantizer::linearisationTable();
    EXPECT_EQ(&table, &PaletteQuantizer::linearisationTable());
    EXPECT_EQ(table[0], 0.0);
    EXPECT_DOUBLE_EQ(table[255], 1.0);
    EXPECT_DOUBLE_EQ(table[10], 10.0 / 255 / 12.92);  // 0.0392 lies on the linear toe
    EXPECT_NEAR(table[11], 0.0033465, 1e-6);          // 0.0431 is past 0.04045
    EXPECT_NEAR(table[128], 0.2158605, 1e-6);
    for (int i = 1; i < 256; ++i) EXPECT_GT(table[i], table[i - 1]);
    // Greys get increasing lightness and no chroma.
    double previous = -1;
    for (int v = 0; v < 256; v += 15) {
        const auto grey = PaletteQuantizer::oklab(v, v, v);
        EXPECT_GT(grey.L, previous);
        EXPECT_NEAR(grey.a, 0, 1);
        EXPECT_NEAR(grey.b, 0, 1);
        previous = grey.L;
    }
}

TEST(PaletteQuantizerOklab, BackConversionReturnsTheBytes) {
    for (const auto& [r, g, b, a] : {std::array{255, 0, 0, 255}, std::array{12, 200, 99, 128},
                                     std::array{0, 0, 0, 0}, std::array{255, 255, 255, 1}}) {
        const auto lab = PaletteQuantizer::oklab(r, g, b);
        const Entry scaled{static_cast<std::int32_t>(std::lround(lab.L)),
                           static_cast<std::int32_t>(std::lround(lab.a)),
                           static_cast<std::int32_t>(std::lround(lab.b)),
                           static_cast<std::int32_t>(std::lround(a * 32.12549019607843)), 7};
        EXPECT_EQ(PaletteQuantizer::detail::toSRGB(scaled), (Entry{r, g, b, a, 7}));
    }
}

// An image of flat blocks in the given colours, 8 × 8 pixels each, in one row of blocks.
Pixels blocks(const std::vector<std::array<std::uint8_t, 4>>& colours, int& width, int& height) {
    width = static_cast<int>(colours.size()) * 8;
    height = 8;
    Pixels pixels(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto& c = colours[x / 8];
            std::copy(c.begin(), c.end(), pixels.begin() + (std::size_t(y) * width + x) * 4);
        }
    }
    return pixels;
}

std::vector<std::array<std::uint8_t, 4>> distinctColours(int count) {
    std::vector<std::array<std::uint8_t, 4>> colours;
    for (int i = 0; i < count; ++i) {
        colours.push_back({static_cast<std::uint8_t>(i * 37 % 256), static_cast<std::uint8_t>(i * 91 % 256),
                           static_cast<std::uint8_t>(i * 13 % 256), 255});
    }
    return colours;
}

// A photo-like image: gradients with noise and a transparent corner, far more than 256 colours.
Pixels photo(int width, int height, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    Pixels pixels(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = pixels.data() + (std::size_t(y) * width + x) * 4;
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + noise(random), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + noise(random), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(128 + noise(random) * 4, 0, 255));
            p[3] = x < width / 8 && y < height / 8 ? 0 : 255;
        }
    }
    return pixels;
}

std::set<std::uint32_t> coloursOf(const Pixels& pixels) {
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        colours.insert(std::uint32_t(pixels[i]) << 24 | std::uint32_t(pixels[i + 1]) << 16 |
                       std::uint32_t(pixels[i + 2]) << 8 | pixels[i + 3]);
    }
    return colours;
}

// The size-k trial as quantize runs it.
PaletteQuantizer::Result trial(int width, int height, const Pixels& pixels, int k, double dither) {
    using namespace PaletteQuantizer::detail;
    const auto importance = importanceMap(width, height, pixels);
    auto palette = buildPalette(gatherColours(pixels, importance), k, 10);
    for (auto& entry : palette) entry = toSRGB(entry);
    return remap(width, height, pixels, palette, importance, dither);
}

TEST(PaletteQuantizer, TrialPlanFollowsTheColourCount) {
    int width = 0, height = 0;
    // At most 24 colours: nothing to reduce, whatever the thresholds.
    const auto few = blocks(distinctColours(24), width, height);
    EXPECT_FALSE(PaletteQuantizer::quantize(width, height, few, 0, 0, 0));

    // 30 colours: only the 24 size is tried; thresholds 0 take it, unreachable ones give nothing.
    const auto some = blocks(distinctColours(30), width, height);
    const auto taken = PaletteQuantizer::quantize(width, height, some, 0, 0, 0);
    ASSERT_TRUE(taken);
    EXPECT_LE(coloursOf(taken->pixels).size(), 24u);
    EXPECT_EQ(taken->pixels, trial(width, height, some, 24, 0).pixels);
    EXPECT_FALSE(PaletteQuantizer::quantize(width, height, some, 101, 0, 0));
    EXPECT_FALSE(PaletteQuantizer::quantize(width, height, some, 0, 1.5, 0));

    // More than 256 colours: thresholds 0 give the 24 result, unreachable ones the 256 result.
    const auto many = photo(48, 40);
    ASSERT_GT(coloursOf(many).size(), 256u);
    const auto smallest = PaletteQuantizer::quantize(48, 40, many, 0, 0, 0.75);
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->pixels, trial(48, 40, many, 24, 0.75).pixels);
    EXPECT_LE(coloursOf(smallest->pixels).size(), 24u);
    const auto largest = PaletteQuantizer::quantize(48, 40, many, 101, 0, 0.75);
    ASSERT_TRUE(largest);
    const auto expected = trial(48, 40, many, 256, 0.75);
    EXPECT_EQ(largest->pixels, expected.pixels);
    EXPECT_EQ(largest->quality, expected.quality);
    EXPECT_LE(coloursOf(largest->pixels).size(), 256u);
    EXPECT_GT(largest->quality, smallest->quality);

    // A threshold in between stops at the first size that reaches it.
    const auto middle =
        PaletteQuantizer::quantize(48, 40, many, (smallest->quality + largest->quality) / 2, 0, 0.75);
    ASSERT_TRUE(middle);
    EXPECT_GE(middle->quality, (smallest->quality + largest->quality) / 2);
    const auto size = coloursOf(middle->pixels).size();
    EXPECT_GT(size, 24u);
    for (const int k : PaletteQuantizer::detail::candidateSizes) {
        if (static_cast<std::size_t>(k) >= size) {
            EXPECT_EQ(middle->pixels, trial(48, 40, many, k, 0.75).pixels);
            break;
        }
    }

    EXPECT_FALSE(PaletteQuantizer::quantize(0, 5, {}, 0, 0, 0));
}

// Each trial keeps only palette indices and the winner is expanded at the end, the trials' buffers
// passing from batch to batch; without a fallback, trials that cannot reach the quality end early.
// Whichever trial a threshold picks, in the first batch, a later one or as the largest fallback,
// the pixels and scores are those of that size's plain remap.
TEST(PaletteQuantizer, PicksTheSameResultAsThePlainTrialWithOrWithoutAFallback) {
    using PaletteQuantizer::WhenUnreached;
    // Odd sizes and a transparent corner, far more than 256 colours, so every size is tried; the
    // larger has more pixels than a trial passes between its checks of the quality it can reach.
    for (const auto& [width, height, dither] : {std::tuple{37, 29, 0.0}, {257, 256, 0.75}}) {
        SCOPED_TRACE(width);
        const auto pixels = photo(width, height, 5);
        std::vector<PaletteQuantizer::Result> plain;
        for (const int k : PaletteQuantizer::detail::candidateSizes)
            plain.push_back(trial(width, height, pixels, k, dither));
        for (const auto whenUnreached : {WhenUnreached::largestPalette, WhenUnreached::nothing}) {
            // Both ends of each batch of trials.
            for (const std::size_t i : {0, 3, 4, 7}) {
                // The first size at least as good as size i is the one expected.
                std::size_t expected = 0;
                while (plain[expected].quality < plain[i].quality) ++expected;
                const auto picked = PaletteQuantizer::quantize(width, height, pixels, plain[i].quality, 0,
                                                               dither, whenUnreached);
                ASSERT_TRUE(picked);
                EXPECT_EQ(picked->pixels, plain[expected].pixels) << "size index " << i;
                EXPECT_EQ(picked->quality, plain[expected].quality);
                EXPECT_EQ(picked->chromaCoverage, plain[expected].chromaCoverage);
            }
        }
        // Out of reach: the largest palette's result, or nothing when none is wanted.
        const auto fallback = PaletteQuantizer::quantize(width, height, pixels, 101, 0, dither);
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->pixels, plain.back().pixels);
        EXPECT_EQ(fallback->quality, plain.back().quality);
        const auto best = *std::max_element(
            plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a.quality < b.quality; });
        EXPECT_FALSE(PaletteQuantizer::quantize(width, height, pixels, std::nextafter(best.quality, 101.0), 0,
                                                dither, WhenUnreached::nothing));
        EXPECT_FALSE(
            PaletteQuantizer::quantize(width, height, pixels, 0, 1.5, dither, WhenUnreached::nothing));
    }
}

// An RGBA colour as the remap measures it: Oklab and alpha on the 8192 scale, rounded.
struct Scaled {
    std::int64_t L, a, b, alpha;
};

Scaled scaled(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    const auto lab = PaletteQuantizer::oklab(r, g, b);
    return Scaled{std::llround(lab.L), std::llround(lab.a), std::llround(lab.b),
                  std::llround(a * 32.12549019607843)};
}

std::int64_t distance(const Scaled& x, const Scaled& y) {
    return (x.L - y.L) * (x.L - y.L) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b) +
           (x.alpha - y.alpha) * (x.alpha - y.alpha);
}

TEST(PaletteQuantizer, UnditheredOutputIsTheNearestResultColour) {
    const auto pixels = photo(40, 30, 3);
    const auto result = PaletteQuantizer::quantize(40, 30, pixels, 0, 0, 0);
    ASSERT_TRUE(result);
    std::vector<Scaled> palette;
    for (const auto colour : coloursOf(result->pixels)) {
        palette.push_back(scaled(colour >> 24, (colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF));
    }
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const auto source = scaled(pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]);
        const auto chosen =
            scaled(result->pixels[i], result->pixels[i + 1], result->pixels[i + 2], result->pixels[i + 3]);
        std::int64_t best = distance(source, palette[0]);
        for (const auto& entry : palette) best = std::min(best, distance(source, entry));
        ASSERT_EQ(distance(source, chosen), best) << "pixel " << i / 4;
    }
    // Negative strengths dither nothing either.
    EXPECT_EQ(PaletteQuantizer::quantize(40, 30, pixels, 0, 0, -1)->pixels, result->pixels);
}

TEST(PaletteQuantizer, StrengthAboveOneActsAsOneAndDitheringChangesTheImage) {
    // Smooth gradients: flat to the importance map, so dithering acts at full strength.
    Pixels pixels(40 * 30 * 4);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            std::uint8_t* p = pixels.data() + (y * 40 + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / 40);
            p[1] = static_cast<std::uint8_t>(y * 255 / 30);
            p[2] = 90;
            p[3] = 255;
        }
    }
    const auto one = PaletteQuantizer::quantize(40, 30, pixels, 0, 0, 1);
    const auto more = PaletteQuantizer::quantize(40, 30, pixels, 0, 0, 1.5);
    const auto none = PaletteQuantizer::quantize(40, 30, pixels, 0, 0, 0);
    ASSERT_TRUE(one && more && none);
    EXPECT_EQ(one->pixels, more->pixels);
    EXPECT_EQ(one->quality, more->quality);
    EXPECT_NE(one->pixels, none->pixels);
}

TEST(PaletteQuantizer, SameOutputOnEveryRunAndWhenTrialsRunSerially) {
    const auto pixels = photo(64, 48, 11);
    const auto first = PaletteQuantizer::quantize(64, 48, pixels, 99, 0.9, 0.75);
    const auto second = PaletteQuantizer::quantize(64, 48, pixels, 99, 0.9, 0.75);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pixels, second->pixels);
    EXPECT_EQ(first->quality, second->quality);
    EXPECT_EQ(first->chromaCoverage, second->chromaCoverage);
    const ParallelTrials::SerialScope serial;
    const auto serially = PaletteQuantizer::quantize(64, 48, pixels, 99, 0.9, 0.75);
    ASSERT_TRUE(serially);
    EXPECT_EQ(serially->pixels, first->pixels);
    EXPECT_EQ(serially->quality, first->quality);
    EXPECT_EQ(serially->chromaCoverage, first->chromaCoverage);
}

TEST(PaletteQuantizer, ScoresPerfectRemapsAndChromaLoss) {
    using namespace PaletteQuantizer::detail;
    int width = 0, height = 0;
    const auto pixels = blocks({{255, 0, 0, 255}, {0, 0, 255, 255}}, width, height);
    const auto importance = importanceMap(width, height, pixels);
    const auto exact =
        remap(width, height, pixels, std::vector<Entry>{{255, 0, 0, 255}, {0, 0, 255, 255}}, importance, 0);
    EXPECT_EQ(exact.pixels, pixels);
    EXPECT_EQ(exact.quality, 100);
    EXPECT_EQ(exact.chromaCoverage, 1);
    // Grey instead of red and blue: every chromatic hue bin is lost.
    const auto grey = remap(width, height, pixels, std::vector<Entry>{{128, 128, 128, 255}}, importance, 0);
    EXPECT_EQ(grey.chromaCoverage, 0);
    EXPECT_LT(grey.quality, 100);
}

TEST(PaletteQuantizerImportance, FlatAreasWeighFullyAndStrongEdgesLeast) {
    using PaletteQuantizer::detail::importanceMap;
    EXPECT_TRUE(importanceMap(0, 3, {}).empty());
    Pixels flat(10 * 6 * 4, 77);
    EXPECT_EQ(importanceMap(10, 6, flat), std::vector<std::uint8_t>(60, 255));

    // Columns alternating black and white: second differences of 510 everywhere inside.
    Pixels stripes(10 * 6 * 4);
    for (std::size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / 4) % 2 ? 255 : 0;
    EXPECT_EQ(importanceMap(10, 6, stripes), std::vector<std::uint8_t>(60, 80));

    // Rows 0, 24, 96, 216: a constant vertical second difference of 48 gives half the fall.
    Pixels curve(3 * 4 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c) curve[(y * 3 + x) * 4 + c] = static_cast<std::uint8_t>(24 * y * y);
            curve[(y * 3 + x) * 4 + 3] = 255;
        }
    }
    EXPECT_EQ(importanceMap(3, 4, curve), std::vector<std::uint8_t>(12, 168));  // 255 − 87.5, rounded up

    // One changed pixel in a flat field: the filters spread its edge and then pull it back.
    Pixels dot(9 * 9 * 4, 0);
    for (std::size_t i = 3; i < dot.size(); i += 4) dot[i] = 255;
    dot[(4 * 9 + 4) * 4] = 200;
    const auto map = importanceMap(9, 9, dot);
    EXPECT_EQ(map[0], 255);
    EXPECT_LT(map[4 * 9 + 4], 255);
}

// The importance map computed whole rows at a time, one pass after another.
std::vector<std::uint8_t> plainImportance(int width, int height, const Pixels& pixels) {
    const std::size_t count = std::size_t(width) * height;
    std::vector<float> value(count), other(count);
    const auto at = [&](int x, int y, int c) { return int(pixels[(std::size_t(y) * width + x) * 4 + c]); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int edge = 0;
            for (int c = 0; c < 4; ++c) {
                if (x > 0 && x + 1 < width)
                    edge = std::max(edge, std::abs(at(x - 1, y, c) + at(x + 1, y, c) - 2 * at(x, y, c)));
                if (y > 0 && y + 1 < height)
                    edge = std::max(edge, std::abs(at(x, y - 1, c) + at(x, y + 1, c) - 2 * at(x, y, c)));
            }
            value[std::size_t(y) * width + x] = float(edge);
        }
    }
    const auto plus = [&](const std::vector<float>& in, std::vector<float>& out, bool maximum) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                float v = in[std::size_t(y) * width + x];
                for (const auto& [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                    if (x + dx < 0 || x + dx >= width || y + dy < 0 || y + dy >= height) continue;
                    const float n = in[std::size_t(y + dy) * width + x + dx];
                    v = maximum ? std::max(v, n) : std::min(v, n);
                }
                out[std::size_t(y) * width + x] = v;
            }
        }
    };
    const auto box = [&](const std::vector<float>& in, std::vector<float>& out) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                float sum = 0;
                int cells = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (x + dx < 0 || x + dx >= width || y + dy < 0 || y + dy >= height) continue;
                        sum += in[std::size_t(y + dy) * width + x + dx];
                        ++cells;
                    }
                }
                out[std::size_t(y) * width + x] = sum / float(cells);
            }
        }
    };
    plus(value, other, true);
    plus(other, value, true);
    box(value, other);
    plus(other, value, true);
    plus(value, other, false);
    plus(other, value, false);
    plus(value, other, false);
    std::vector<std::uint8_t> weights(count);
    for (std::size_t i = 0; i < count; ++i)
        weights[i] =
            static_cast<std::uint8_t>(std::lround(255.0f - 175.0f * std::min(other[i] / 96.0f, 1.0f)));
    return weights;
}

// The map is computed in pieces of rows, split inside rows too, on the worker pool: a tall image,
// one whose pieces end mid-row, a single row of many frames and a single column.
TEST(PaletteQuantizerImportance, PiecesGiveTheWholeRowMap) {
    for (const auto& [width, height] :
         {std::pair{301, 700}, {1000, 150}, {150'000, 1}, {1, 70'000}, {2, 3}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        const auto pixels = photo(width, height, 3);
        EXPECT_EQ(PaletteQuantizer::detail::importanceMap(width, height, pixels),
                  plainImportance(width, height, pixels));
    }
}

TEST(PaletteQuantizerColours, SamplesMergesAndCapsWeights) {
    using namespace PaletteQuantizer::detail;
    EXPECT_EQ(samplingStep(16'000'000), 2);
    EXPECT_EQ(samplingStep(15'999'999), 1);
    EXPECT_EQ(samplingStep(24'000'000), 3);
    EXPECT_EQ(samplingStep(1), 1);

    // 91 pixels of one colour and 9 of others, each weighing 100: the big one is capped at 1,000.
    Pixels pixels;
    for (int i = 0; i < 100; ++i) {
        const std::uint8_t v = i < 91 ? 200 : static_cast<std::uint8_t>(i);
        pixels.insert(pixels.end(), {v, v, v, 255});
    }
    const std::vector<std::uint8_t> importance(100, 100);
    const auto list = gatherColours(pixels, importance);
    ASSERT_EQ(list.size(), 10u);
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        EXPECT_LT(list[i].r, list[i + 1].r);  // grey order is L order
    EXPECT_EQ(list.back().weight, 1000);
    for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].weight, 100);
    const auto lab = PaletteQuantizer::oklab(200, 200, 200);
    EXPECT_EQ(list.back().r, std::lround(lab.L));
    EXPECT_EQ(list.back().a, 8192);

    // Totals below 10 cap every colour at 1.
    const Pixels two{1, 2, 3, 4, 5, 6, 7, 0};
    const auto small = gatherColours(two, std::vector<std::uint8_t>{3, 4});
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].weight, 1);
    EXPECT_EQ(small[0].a, 129);  // alpha 4 × 32.125… rounded
    EXPECT_EQ(small[1].a, 0);

    EXPECT_EQ(batchWidth(67'108'864), 4);
    EXPECT_EQ(batchWidth(67'108'865), 3);
    EXPECT_EQ(batchWidth(134'217'728), 2);
    EXPECT_EQ(batchWidth(268'435'457), 1);
}

// Keys and colours are made in pieces on the worker pool: on an image with more samples and
// colours than one piece holds, the list is the plain merge of its samples, in packed-colour order.
TEST(PaletteQuantizerColours, PiecesGiveThePlainMerge) {
    const int width = 700, height = 500;
    const auto pixels = photo(width, height, 13);
    std::vector<std::uint8_t> importance(std::size_t(width) * height);
    for (std::size_t i = 0; i < importance.size(); ++i)
        importance[i] = static_cast<std::uint8_t>(80 + i % 176);
    std::map<std::uint32_t, std::int64_t> merged;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < importance.size(); ++i) {
        const std::uint8_t* p = pixels.data() + i * 4;
        merged[std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]] +=
            importance[i];
        total += importance[i];
    }
    ASSERT_GT(merged.size(), 16'384u);
    const auto list = PaletteQuantizer::detail::gatherColours(pixels, importance);
    ASSERT_EQ(list.size(), merged.size());
    std::size_t i = 0;
    for (const auto& [colour, weight] : merged) {
        const auto lab = PaletteQuantizer::oklab(colour >> 24, colour >> 16 & 0xFF, colour >> 8 & 0xFF);
        const Entry expected{static_cast<std::int32_t>(std::lround(lab.L)),
                             static_cast<std::int32_t>(std::lround(lab.a)),
                             static_cast<std::int32_t>(std::lround(lab.b)),
                             static_cast<std::int32_t>(std::lround((colour & 0xFF) * 32.12549019607843)),
                             std::min(weight, total / 10)};
        ASSERT_EQ(list[i], expected) << i;
        ++i;
    }
}

Entry entry(std::int32_t r, std::int64_t weight = 1, std::int32_t g = 0) {
    return {r, g, 0, 0, weight};
}

TEST(PaletteQuantizerPalette, SplitsAtTheWeightedMedian) {
    using PaletteQuantizer::detail::splitBoxes;
    // Even weights split in the middle; the means round half up.
    EXPECT_EQ(splitBoxes({entry(110), entry(0), entry(100), entry(10)}, 2),
              (std::vector<Entry>{entry(5, 2), entry(105, 2)}));
    // A heavy first entry is a box of its own.
    EXPECT_EQ(splitBoxes({entry(0, 3), entry(10), entry(100), entry(110)}, 2),
              (std::vector<Entry>{entry(0, 3), entry(73, 3)}));
    // The box of largest variance splits next, along its widest channel; new boxes go last.
    EXPECT_EQ(splitBoxes({entry(0), entry(1), entry(1000, 1, 0), entry(1000, 1, 600)}, 3),
              (std::vector<Entry>{entry(1, 2), entry(1000, 1, 0), entry(1000, 1, 600)}));
    EXPECT_EQ(splitBoxes({entry(0), entry(1), entry(1000, 1, 0), entry(1000, 1, 600)}, 4),
              (std::vector<Entry>{entry(0, 1), entry(1000, 1, 0), entry(1000, 1, 600), entry(1, 1)}));
    // Means truncate toward zero: (−3 + 1) / 3 is 0.
    EXPECT_EQ(splitBoxes({entry(1, 1, -1), entry(2, 1, -1), entry(3, 1, -1)}, 1),
              (std::vector<Entry>{entry(2, 3, 0)}));
    // No more boxes than entries.
    EXPECT_EQ(splitBoxes({entry(4), entry(9)}, 8).size(), 2u);
    EXPECT_TRUE(splitBoxes({}, 4).empty());
}

TEST(PaletteQuantizerPalette, KMeansMovesEntriesToTheirMembers) {
    using PaletteQuantizer::detail::reassign;
    const std::vector<Entry> list{entry(10), entry(20), entry(60), entry(200)};
    std::vector<Entry> palette{entry(0), entry(100)};
    reassign(palette, list, 1);
    EXPECT_EQ(palette, (std::vector<Entry>{entry(15, 2), entry(130, 2)}));
    reassign(palette, list, 9);
    EXPECT_EQ(palette, (std::vector<Entry>{entry(30, 3), entry(200, 1)}));

    // Equal distances go to the first entry; an entry nobody picks keeps its values and weight.
    std::vector<Entry> tied{entry(0, 5), entry(20, 6), entry(900, 7)};
    reassign(tied, std::vector<Entry>{entry(10, 2)}, 1);
    EXPECT_EQ(tied, (std::vector<Entry>{entry(10, 2), entry(20, 6), entry(900, 7)}));
    std::vector<Entry> twins{entry(50, 1), entry(50, 1)};
    reassign(twins, std::vector<Entry>{entry(40), entry(60)}, 1);
    EXPECT_EQ(twins, (std::vector<Entry>{entry(50, 2), entry(50, 1)}));
}

// The palette build as plainly as it can be written: a stable sort of each chosen box, statistics
// summed afresh, a linear nearest search. The fast build must give the same entries in the same
// order.
std::vector<Entry> plainSplit(std::vector<Entry> list, int k) {
    struct Box {
        std::size_t start, end;
        std::int64_t weight = 0;
        double variance = 0;
        int axis = 0;
    };
    const auto channel = [](const Entry& e, int c) {
        return c == 0 ? e.r : c == 1 ? e.g : c == 2 ? e.b : e.a;
    };
    const auto measure = [&](Box& box) {
        double w = 0, sum[4] = {}, squares[4] = {};
        box.weight = 0;
        for (std::size_t i = box.start; i < box.end; ++i) {
            box.weight += list[i].weight;
            w += static_cast<double>(list[i].weight);
            for (int c = 0; c < 4; ++c) {
                const double x = channel(list[i], c);
                sum[c] += static_cast<double>(list[i].weight) * x;
                squares[c] += static_cast<double>(list[i].weight) * x * x;
            }
        }
        box.variance = 0;
        box.axis = 0;
        if (box.weight == 0) return;
        double largest = 0;
        for (int c = 0; c < 4; ++c) {
            const double term = squares[c] - sum[c] * sum[c] / w;
            box.variance += term;
            if (c == 0 || term > largest) {
                largest = term;
                box.axis = c;
            }
        }
    };
    if (list.empty()) return {};
    std::vector<Box> boxes{{0, list.size()}};
    measure(boxes[0]);
    while (boxes.size() < static_cast<std::size_t>(k)) {
        int chosen = -1;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].end - boxes[i].start >= 2 &&
                (chosen < 0 || boxes[i].variance > boxes[chosen].variance))
                chosen = static_cast<int>(i);
        }
        if (chosen < 0) break;
        Box& box = boxes[chosen];
        std::stable_sort(
            list.begin() + box.start, list.begin() + box.end,
            [&](const Entry& x, const Entry& y) { return channel(x, box.axis) < channel(y, box.axis); });
        std::size_t split = box.start;
        std::int64_t running = 0;
        for (std::size_t i = box.start; i < box.end; ++i) {
            running += list[i].weight;
            if (2 * running >= box.weight) {
                split = i + 1;
                break;
            }
        }
        split = std::min(std::max(split, box.start + 1), box.end - 1);
        Box upper{split, box.end};
        box.end = split;
        measure(box);
        measure(upper);
        boxes.push_back(upper);
    }
    std::vector<Entry> palette;
    for (const auto& box : boxes) {
        std::int64_t w = 0, sum[4] = {};
        for (std::size_t i = box.start; i < box.end; ++i) {
            w += list[i].weight;
            for (int c = 0; c < 4; ++c) sum[c] += list[i].weight * channel(list[i], c);
        }
        if (w == 0) {
            palette.push_back(list[box.start]);
            continue;
        }
        const auto mean = [&](int c) { return static_cast<std::int32_t>((sum[c] + w / 2) / w); };
        palette.push_back({mean(0), mean(1), mean(2), mean(3), w});
    }
    return palette;
}

std::pair<int, std::int32_t> plainNearest(const std::vector<Entry>& palette, const Entry& e) {
    int best = 0;
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < static_cast<int>(palette.size()); ++i) {
        const std::int32_t d[] = {palette[i].r - e.r, palette[i].g - e.g, palette[i].b - e.b,
                                  palette[i].a - e.a};
        const std::int32_t distance = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3];
        if (distance < least) {
            least = distance;
            best = i;
        }
    }
    return {best, least};
}

void plainKMeans(std::vector<Entry>& palette, const std::vector<Entry>& list, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::array<std::int64_t, 5>> sums(palette.size());
        for (const auto& e : list) {
            auto& s = sums[plainNearest(palette, e).first];
            s[0] += e.weight;
            s[1] += e.weight * e.r;
            s[2] += e.weight * e.g;
            s[3] += e.weight * e.b;
            s[4] += e.weight * e.a;
        }
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const std::int64_t w = sums[i][0];
            if (w == 0) continue;
            const auto mean = [&](int c) { return static_cast<std::int32_t>((sums[i][c] + w / 2) / w); };
            palette[i] = {mean(1), mean(2), mean(3), mean(4), w};
        }
    }
}

std::vector<Entry> plainBuild(const std::vector<Entry>& list, int k, int rounds) {
    auto palette = plainSplit(list, k);
    plainKMeans(palette, list, rounds);
    std::vector<Entry> reweighted = list;
    for (auto& e : reweighted) {
        const double distance = std::sqrt(static_cast<double>(plainNearest(palette, e).second));
        const double factor = std::min(1 + 20 * distance / 8192, 8.0);
        e.weight = std::max<std::int64_t>(1, std::llround(static_cast<double>(e.weight) * factor));
    }
    palette = plainSplit(reweighted, k);
    plainKMeans(palette, reweighted, rounds);
    return palette;
}

TEST(PaletteQuantizerPalette, BuildMatchesThePlainAlgorithm) {
    std::mt19937 random(1249);
    for (int round = 0; round < 24; ++round) {
        // Narrow spans make many equal channel values (the stable order matters); the widest one
        // takes the comparison sort instead of counting, too wide for the 32-bit distances of
        // k-means, so only its split is compared.
        const int spread = round % 4 == 0 ? 16 : round % 4 == 1 ? 600 : round % 4 == 2 ? 8192 : 400'000;
        const auto value = [&] { return static_cast<std::int32_t>(random() % spread) - spread / 3; };
        std::vector<Entry> list(300 + random() % 3000);
        for (auto& e : list)
            e = {value(), value(), value(), round % 3 ? value() : 8192,
                 static_cast<std::int64_t>(1 + random() % 300)};
        if (round % 5 == 0) list[random() % list.size()].weight = 0;
        const int k = std::array{24, 32, 96, 256, 7, 1}[round % 6];
        SCOPED_TRACE(testing::Message() << "round " << round << " k " << k << " spread " << spread);
        ASSERT_EQ(PaletteQuantizer::detail::splitBoxes(list, k), plainSplit(list, k));
        if (spread <= 8192) {
            ASSERT_EQ(PaletteQuantizer::detail::buildPalette(list, k, 4), plainBuild(list, k, 4));
        }
    }
}

// Palettes that make ties: few distinct colours, many duplicates, alpha-only differences.
std::vector<Entry> testPalette(std::mt19937& random, int kind) {
    const int size = 1 + static_cast<int>(random() % 256);
    std::vector<Entry> palette;
    const auto byte = [&](int levels) {
        return static_cast<std::int32_t>(random() % levels * (255 / (levels - 1)));
    };
    for (int i = 0; i < size; ++i) {
        switch (kind) {
            case 0:  // anything
                palette.push_back({byte(256), byte(256), byte(256), byte(256), 1});
                break;
            case 1:  // a handful of colours, each many times
                palette.push_back({byte(3), byte(3), byte(3), byte(2), 1});
                break;
            default: {  // one grey, alpha apart
                const std::int32_t grey = 40 + byte(2) / 3;
                palette.push_back({grey, grey, grey, byte(18), 1});
            }
        }
    }
    return palette;
}

// The remap's answer is the least squared distance; among equals, the entry met first when walking
// outwards in lightness from the target: the smaller lightness gap, then the darker side, then on
// the darker side the later palette index, on the other the earlier.
TEST(PaletteQuantizerSearch, LookupMatchesAnExhaustiveSearch) {
    std::mt19937 random(49);
    std::int64_t ties = 0;
    for (int round = 0; round < 300; ++round) {
        const int kind = round % 3;
        const auto palette = testPalette(random, kind);
        std::vector<Scaled> entries;
        for (const auto& e : palette) entries.push_back(scaled(e.r, e.g, e.b, e.a));
        PaletteQuantizer::detail::Lookup lookup(palette);
        std::array<int, 4> previous{0, 0, 0, 0};
        for (int i = 0; i < 400; ++i) {
            std::array<int, 4> c{};
            if (i % 5 == 4) {
                c = previous;  // a repeat: answered from the remembered slot
            } else if (kind == 0) {
                for (auto& v : c) v = static_cast<int>(random() % 256);
            } else {
                const auto& near = palette[random() % palette.size()];
                const std::array<int, 4> base{near.r, near.g, near.b, near.a};
                for (int k = 0; k < 4; ++k)
                    c[k] = std::clamp(base[k] + static_cast<int>(random() % 41) - 20, 0, 255);
                if (kind == 2) c[1] = c[2] = c[0];
            }
            previous = c;
            const auto target = scaled(c[0], c[1], c[2], c[3]);
            const auto before = [&](int x, int y) {
                const std::int64_t dx = distance(entries[x], target), dy = distance(entries[y], target);
                if (dx != dy) return dx < dy;
                const std::int64_t gx = std::abs(entries[x].L - target.L),
                                   gy = std::abs(entries[y].L - target.L);
                if (gx != gy) return gx < gy;
                const bool upX = entries[x].L >= target.L, upY = entries[y].L >= target.L;
                if (upX != upY) return !upX;
                return upX ? x < y : x > y;
            };
            int expected = 0;
            int equals = 0;
            for (int k = 1; k < static_cast<int>(entries.size()); ++k) {
                const std::int64_t d = distance(entries[k], target),
                                   least = distance(entries[expected], target);
                equals = d < least ? 0 : equals + (d == least);
                if (before(k, expected)) expected = k;
            }
            ties += equals > 0;
            ASSERT_EQ(lookup.nearestIndex(c[0], c[1], c[2], c[3]), expected)
                << "round " << round << " colour " << c[0] << "," << c[1] << "," << c[2] << "," << c[3];
        }
    }
    EXPECT_GT(ties, 10'000);  // the tie rule was exercised, not just the distance
}

// k-means answers the lowest index among the nearest, whatever hint it is given.
TEST(PaletteQuantizerSearch, NearestSearchMatchesAnExhaustiveSearchWithAnyHint) {
    std::mt19937 random(7);
    std::int64_t ties = 0;
    for (int round = 0; round < 300; ++round) {
        const int spread = round % 3 == 0 ? 8192 : round % 3 == 1 ? 4 : 64;
        const auto value = [&] { return static_cast<std::int32_t>(random() % spread) - spread / 4; };
        std::vector<Entry> palette(1 + random() % 256);
        for (auto& e : palette) e = {value(), value(), value(), round % 2 ? value() : 8192, 1};
        const PaletteQuantizer::detail::NearestSearch search(palette);
        for (int i = 0; i < 400; ++i) {
            const Entry target{value(), value(), value(), round % 2 ? value() : 8192, 1};
            const auto squared = [&](const Entry& e) {
                const std::int32_t d[] = {e.r - target.r, e.g - target.g, e.b - target.b, e.a - target.a};
                return d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3];
            };
            int expected = 0;
            int equals = 0;
            for (int k = 1; k < static_cast<int>(palette.size()); ++k) {
                if (squared(palette[k]) == squared(palette[expected])) ++equals;
                if (squared(palette[k]) < squared(palette[expected])) {
                    expected = k;
                    equals = 0;
                }
            }
            ties += equals > 0;
            const int count = static_cast<int>(palette.size());
            for (const int hint : {-1, static_cast<int>(random() % count), expected, count - 1, count + 5}) {
                const auto [index, found] = search.find(target, hint);
                ASSERT_EQ(index, expected) << "round " << round << " hint " << hint;
                ASSERT_EQ(found, squared(palette[expected]));
            }
        }
    }
    EXPECT_GT(ties, 10'000);
}

}  // namespace
}  // namespace zorvane
