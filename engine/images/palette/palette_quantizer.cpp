/*
 * Reduces an RGBA image of four bytes a pixel to a palette. quantize first derives a per-pixel
 * importance map from edge strength, then gathers the sampled colours as Oklab points weighted by
 * that importance. For each candidate size it builds a palette by weighted median splits and
 * k-means rounds, then repeats the build with the colours the first palette served badly weighted
 * up. Each palette is converted back to sRGB and remapped with serpentine error diffusion scaled
 * by importance, then scored for quality and hue preservation; the first trial meeting both
 * minimums is returned. Trials run in parallel batches that share workspaces and index buffers
 * through locked pools, and check for cancellation between stages.
 */
#include "engine/images/palette/palette_quantizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

#include "engine/images/core/parallel_trials.h"
#include "platform/runtime/task_context.h"

namespace zorvane::PaletteQuantizer {

// This is the sRGB decoding curve for each byte value. It is built on first use and shared by
// every later call.
const std::array<double, 256>& linearisationTable() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> made{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            made[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return made;
    }();
    return table;
}

// Converts a colour the standard Oklab way: linear sRGB through the first matrix, a cube root,
// then the second matrix. The result is scaled by 8192, so white comes out near L = 8192, a = b =
// 0; rounded, the coordinates become the integer Entry channels.
Oklab oklab(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const auto& linear = linearisationTable();
    const double r = linear[red];
    const double g = linear[green];
    const double b = linear[blue];
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    constexpr double scale = 8192;
    return {(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s) * scale,
            (1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s) * scale,
            (0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s) * scale};
}

namespace detail {
namespace {

// Alpha is stretched to the same 0 to 8192 range as lightness, so the step from transparent to
// opaque weighs like black to white.
constexpr double alphaScale = 32.12549019607843;  // 8192 / 255
// Images with more pixels than this are sampled every step-th pixel when gathering colours.
constexpr std::int64_t sampleBudget = 8'000'000;
constexpr int kMeansRounds = 10;

std::int32_t roundToInt(double value) {
    return static_cast<std::int32_t>(std::lround(value));
}

// The packed word holds R, G, B, A from the top byte down. The weight is carried through
// unchanged.
Entry scaledEntry(std::uint32_t packed, std::int64_t weight) {
    const auto lab = oklab(static_cast<std::uint8_t>(packed >> 24), static_cast<std::uint8_t>(packed >> 16),
                           static_cast<std::uint8_t>(packed >> 8));
    return {roundToInt(lab.L), roundToInt(lab.a), roundToInt(lab.b), roundToInt((packed & 0xFF) * alphaScale),
            weight};
}

// The pixels of a width × height image in pieces over the worker pool, each piece handed to
// segment(y, x0, x1) one row's part at a time: the passes below compute each value from the
// previous pass alone, so any split gives the same values.
template <class Segment>
void inSegments(int width, int height, Segment segment) {
    constexpr std::size_t kPiece = 65'536;
    const std::size_t w = std::size_t(width);
    ParallelTrials::inPieces(w * std::size_t(height), kPiece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end;) {
            // A piece is a flat pixel range and may cross rows, so it is cut into one run per row.
            // For example, with a width of 1000, a piece starting at 65,536 gives row 65 from x
            // 536 to 1000, then row 66 from 0.
            const std::size_t x0 = i % w;
            const std::size_t x1 = std::min(w, x0 + (end - i));
            segment(static_cast<int>(i / w), static_cast<int>(x0), static_cast<int>(x1));
            i += x1 - x0;
        }
    });
}

// One pass of a plus-shaped maximum or minimum over part of a row, reading only the previous pass.
template <class Pick>
void plusFilter(const float* in, float* out, int width, int height, int y, int x0, int x1, Pick pick) {
    const float* row = in + std::size_t(y) * width;
    float* target = out + std::size_t(y) * width;
    // Across first, then the rows above and below: branch-free loops over the interior.
    int x = x0;
    // The left edge has no left neighbour; a one-pixel-wide row just copies its value.
    if (x == 0) {
        target[0] = width > 1 ? pick(row[0], row[1]) : row[0];
        ++x;
    }
    // The interior excludes the last column, whose right neighbour does not exist.
    const int interiorEnd = std::min(x1, width - 1);
    for (; x < interiorEnd; ++x) target[x] = pick(pick(row[x - 1], row[x]), row[x + 1]);
    // The last column is written only by the segment that reaches the row's end, and only if the
    // loop stopped just before it.
    if (x1 == width && width > 1 && x == width - 1) target[width - 1] = pick(row[width - 2], row[width - 1]);
    // Above and below are read from the input, not from target, so the result is the pick over a
    // five-cell plus shape and never depends on other segments.
    if (y > 0) {
        const float* up = row - width;
        for (int i = x0; i < x1; ++i) target[i] = pick(target[i], up[i]);
    }
    if (y + 1 < height) {
        const float* down = row + width;
        for (int i = x0; i < x1; ++i) target[i] = pick(target[i], down[i]);
    }
}

// The 3 × 3 mean over the cells that exist, over part of a row. The values are whole numbers up
// to 510 here, so the sums are exact in any order; no buffer is needed (a one-row image of many
// frames is wide).
void boxMean(const float* in, float* out, int width, int height, int y, int x0, int x1) {
    const auto across = [width](const float* row, int x) {
        float sum = row[x];
        if (x > 0) sum += row[x - 1];
        if (x + 1 < width) sum += row[x + 1];
        return sum;
    };
    const float* row = in + std::size_t(y) * width;
    const float* above = y > 0 ? row - width : nullptr;
    const float* below = y + 1 < height ? row + width : nullptr;
    // The divisor counts only the cells that exist: 4 at a corner, 6 along an edge, 9 inside.
    const int rows = 1 + (above != nullptr) + (below != nullptr);
    float* target = out + std::size_t(y) * width;
    for (int x = x0; x < x1; ++x) {
        float sum = across(row, x);
        if (above) sum += across(above, x);
        if (below) sum += across(below, x);
        const int columns = 1 + (x > 0) + (x + 1 < width);
        target[x] = sum / static_cast<float>(rows * columns);
    }
}

// Stable sort of a range by one channel: the channels span a few thousand values, so counting
// beats comparing; a hand-made list with a wide span falls back to a stable comparison sort.
void sortByChannel(std::span<Entry> range, int axis, std::vector<Entry>& scratch,
                   std::vector<std::size_t>& starts) {
    auto channel = [axis](const Entry& e) {
        switch (axis) {
            case 0:
                return e.r;
            case 1:
                return e.g;
            case 2:
                return e.b;
            default:
                return e.a;
        }
    };
    // Fewer than two entries are already in order.
    if (range.size() < 2) return;
    std::int32_t low = channel(range[0]);
    std::int32_t high = low;
    for (const auto& e : range) {
        low = std::min(low, channel(e));
        high = std::max(high, channel(e));
    }
    const std::int64_t span = std::int64_t(high) - low + 1;
    // Counting needs one bucket per value in the span. Past 65,536 buckets, or four per entry if
    // that is more, a stable comparison sort is used instead.
    if (span > std::max<std::int64_t>(1 << 16, std::int64_t(range.size()) * 4)) {
        std::stable_sort(range.begin(), range.end(),
                         [&](const Entry& x, const Entry& y) { return channel(x) < channel(y); });
        return;
    }
    starts.assign(static_cast<std::size_t>(span) + 1, 0);
    // Each count goes one bucket up, so the prefix sums that follow give each value's first output
    // position.
    for (const auto& e : range) ++starts[static_cast<std::size_t>(channel(e) - low) + 1];
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    if (scratch.size() < range.size()) scratch.resize(range.size());
    // Entries are placed in their input order, which keeps the sort stable; scratch only ever
    // grows.
    for (const auto& e : range) scratch[starts[static_cast<std::size_t>(channel(e) - low)]++] = e;
    std::copy_n(scratch.begin(), range.size(), range.begin());
}

// A box is a half-open run [start, end) of the list, with its total weight, its spread and the
// channel it would be split along.
struct Box {
    std::size_t start = 0;
    std::size_t end = 0;
    std::int64_t weight = 0;
    // The sum over the four channels of Σw·(x − mean)², not divided by the weight.
    double variance = 0;
    int axis = 0;
};

void measure(Box& box, std::span<const Entry> list) {
    double sumW = 0;
    std::array<double, 4> sumWX{};
    std::array<double, 4> sumWX2{};
    std::int64_t weight = 0;
    for (std::size_t i = box.start; i < box.end; ++i) {
        const Entry& e = list[i];
        const double w = static_cast<double>(e.weight);
        const std::array<double, 4> x{double(e.r), double(e.g), double(e.b), double(e.a)};
        weight += e.weight;
        sumW += w;
        for (int c = 0; c < 4; ++c) {
            sumWX[c] += w * x[c];
            sumWX2[c] += w * x[c] * x[c];
        }
    }
    box.weight = weight;
    box.variance = 0;
    box.axis = 0;
    if (weight == 0) return;
    double largest = 0;
    for (int c = 0; c < 4; ++c) {
        // Σw·x² − (Σw·x)² / W equals Σw·(x − mean)², the weighted spread of one channel.
        const double term = sumWX2[c] - sumWX[c] * sumWX[c] / sumW;
        box.variance += term;
        if (c == 0 || term > largest) {  // ties go to the lower channel
            largest = term;
            box.axis = c;
        }
    }
}

// The weighted mean of a run of entries, rounded: (Σw·x + ⌊W / 2⌋) / W per channel.
struct Accumulator {
    std::int64_t weight = 0;
    std::int64_t r = 0, g = 0, b = 0, a = 0;

    void add(const Entry& e) {
        weight += e.weight;
        r += e.weight * e.r;
        g += e.weight * e.g;
        b += e.weight * e.b;
        a += e.weight * e.a;
    }
    // The weight must be positive, or this divides by zero; callers check it. For example, r = 10
    // with weight 1 and r = 20 with weight 2 give (50 + 1) / 3 = 17.
    Entry mean() const {
        const std::int64_t half = weight / 2;
        return {static_cast<std::int32_t>((r + half) / weight),
                static_cast<std::int32_t>((g + half) / weight),
                static_cast<std::int32_t>((b + half) / weight),
                static_cast<std::int32_t>((a + half) / weight), weight};
    }
};

// Per point, every point (itself included) by squared distance from it, nearest first:
// k² small sums per palette, against one search per colour.
template <class Coordinates>
void fillNeighbourLists(std::size_t count, Coordinates coordinates, std::vector<Neighbour>& lists,
                        std::vector<std::pair<std::int64_t, int>>& row) {
    // The table takes count² entries: row `from` lists every point's index, sorted from nearest to
    // furthest.
    lists.resize(count * count);
    row.resize(count);
    for (std::size_t from = 0; from < count; ++from) {
        const std::array<std::int64_t, 4> origin = coordinates(from);
        for (std::size_t to = 0; to < count; ++to) {
            const std::array<std::int64_t, 4> point = coordinates(to);
            std::int64_t sum = 0;
            for (int c = 0; c < 4; ++c) sum += (point[c] - origin[c]) * (point[c] - origin[c]);
            row[to] = {sum, static_cast<int>(to)};
        }
        // Pairs sort by distance first, so equal distances keep ascending index order.
        std::sort(row.begin(), row.end());
        for (std::size_t i = 0; i < count; ++i) lists[from * count + i] = {row[i].first, row[i].second};
    }
}

// Values outside 0 to 1 are clipped first, so out-of-gamut colours end at 0 or 255.
std::uint8_t encodeSRGB(double linear) {
    const double c = std::clamp(linear, 0.0, 1.0);
    const double encoded = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(encoded * 255), 0, 255));
}

// The Oklab coordinates and hue bin of source colours as scoring needs them, remembered in a small
// direct-mapped table: images repeat their colours, and each costs three cube roots and an atan2.
struct ScoredColour {
    Oklab lab;
    double chroma = 0;  // a² + b²
    int hueBin = -1;    // none below a chroma of 0.04
};

class ScoreCache {
public:
    ScoreCache() : keys_(kSlots, 0), values_(kSlots) {}

    const ScoredColour& of(const std::uint8_t* rgb) {
        // The bit set above the 24 colour bits keeps every real key non-zero, so the zero-filled
        // slots never match, not even for black.
        const std::uint32_t key =
            1u << 24 | std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | rgb[2];
        // A multiplicative hash whose top kBits bits pick the slot. A colour landing in a taken
        // slot replaces the older one.
        const std::size_t slot = (key * 0x9E3779B1u) >> (32 - kBits);
        if (keys_[slot] != key) {
            keys_[slot] = key;
            values_[slot] = score(rgb);
        }
        return values_[slot];
    }

private:
    static constexpr int kBits = 16;
    static constexpr std::size_t kSlots = std::size_t{1} << kBits;

    static ScoredColour score(const std::uint8_t* rgb) {
        constexpr double chromaFloor = 107'374.1824;  // a chroma of 0.04 on the 8192 scale, squared
        ScoredColour colour;
        colour.lab = oklab(rgb[0], rgb[1], rgb[2]);
        colour.chroma = colour.lab.a * colour.lab.a + colour.lab.b * colour.lab.b;
        if (colour.chroma >= chromaFloor) {
            double hue = std::atan2(colour.lab.b, colour.lab.a) * 180 / std::numbers::pi;
            if (hue < 0) hue += 360;
            // Hue is floored to whole degrees, then put in one of twelve 30° bins; for example,
            // 359° gives 359 · 12 / 360 = 11. The min guards the top edge.
            colour.hueBin = std::min(11, static_cast<int>(std::floor(hue)) * 12 / 360);
        }
        return colour;
    }

    std::vector<std::uint32_t> keys_;
    std::vector<ScoredColour> values_;
};

}  // namespace

std::vector<std::uint8_t> importanceMap(int width, int height, std::span<const std::uint8_t> pixels) {
    // An empty image gives an empty map.
    if (width <= 0 || height <= 0) return {};
    const std::size_t count = std::size_t(width) * std::size_t(height);
    // Every pass writes each value before the next one reads it.
    const auto valueBuffer = std::make_unique_for_overwrite<float[]>(count);
    const auto otherBuffer = std::make_unique_for_overwrite<float[]>(count);
    float* value = valueBuffer.get();
    float* other = otherBuffer.get();
    // Four bytes a pixel, so stride is the byte distance to the pixel directly above or below.
    const std::size_t stride = std::size_t(width) * 4;
    // The largest second difference over the four channels, across and down where both
    // neighbours exist, as whole numbers.
    inSegments(width, height, [&](int y, int x0, int x1) {
        const std::uint8_t* row = pixels.data() + std::size_t(y) * stride;
        float* target = value + std::size_t(y) * width;
        for (int x = x0; x < x1; ++x) {
            // Border columns have no horizontal second difference and start at 0; the vertical
            // pass below may still raise them.
            if (x == 0 || x + 1 == width) {
                target[x] = 0;
                continue;
            }
            const std::uint8_t* p = row + std::size_t(x) * 4;
            int edge = 0;
            // |left + right − 2 · centre| is at most 510 when both neighbours are 255 and the
            // centre is 0.
            for (int c = 0; c < 4; ++c) edge = std::max(edge, std::abs(p[c - 4] + p[c + 4] - 2 * p[c]));
            target[x] = static_cast<float>(edge);
        }
        // The top and bottom rows have no vertical second difference.
        if (y > 0 && y + 1 < height) {
            for (int x = x0; x < x1; ++x) {
                const std::uint8_t* p = row + std::size_t(x) * 4;
                int edge = 0;
                for (int c = 0; c < 4; ++c) {
                    edge = std::max(edge, std::abs(p[c - stride] + p[c + stride] - 2 * p[c]));
                }
                target[x] = std::max(target[x], static_cast<float>(edge));
            }
        }
    });
    const auto maximum = [](float x, float y) { return std::max(x, y); };
    const auto minimum = [](float x, float y) { return std::min(x, y); };
    const auto plus = [&](const float* in, float* out, auto pick) {
        inSegments(width, height,
                   [&](int y, int x0, int x1) { plusFilter(in, out, width, height, y, x0, x1, pick); });
    };
    // The passes alternate buffers: two maximum passes, a mean, another maximum, then three
    // minimum passes. This leaves the final values in `other`.
    plus(value, other, maximum);
    plus(other, value, maximum);
    // Smoothing between the widening passes blends neighbouring edge values before the narrowing
    // passes.
    inSegments(width, height,
               [&](int y, int x0, int x1) { boxMean(value, other, width, height, y, x0, x1); });
    plus(other, value, maximum);
    plus(value, other, minimum);
    plus(other, value, minimum);
    plus(value, other, minimum);

    std::vector<std::uint8_t> weights(count);
    inSegments(width, height, [&](int y, int x0, int x1) {
        const std::size_t end = std::size_t(y) * width + x1;
        for (std::size_t i = std::size_t(y) * width + x0; i < end; ++i) {
            // A flat area (0) gets 255, and a strong edge (96 or more) gets 80; for example, 48
            // gives 255 − 87.5, which rounds to 168. Remapping dithers less where this is low.
            weights[i] =
                static_cast<std::uint8_t>(std::lround(255.0f - 175.0f * std::min(other[i] / 96.0f, 1.0f)));
        }
    });
    return weights;
}

std::int64_t samplingStep(std::int64_t pixelCount) {
    const std::int64_t step = pixelCount / sampleBudget;
    // Steps below 2 mean every pixel is used. For example, 15 million pixels give step 1, and 20
    // million give step 2.
    return step >= 2 ? step : 1;
}

std::vector<Entry> gatherColours(std::span<const std::uint8_t> pixels,
                                 std::span<const std::uint8_t> importance) {
    const std::int64_t pixelCount = static_cast<std::int64_t>(importance.size());
    const std::int64_t step = samplingStep(pixelCount);
    // The number of samples is the pixel count divided by the step, rounded up, covering pixels 0,
    // step, 2·step, and so on.
    const std::size_t samples = static_cast<std::size_t>((pixelCount + step - 1) / step);

    // Each sample packed as colour << 8 | weight, sorted by colour with a stable radix sort of
    // three passes over the colour's 32 bits.
    auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(samples);
    ParallelTrials::inPieces(samples, 262'144, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t pixel = i * static_cast<std::size_t>(step);
            const std::uint8_t* p = pixels.data() + pixel * 4;
            const std::uint32_t colour =
                std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
            // The importance byte sits below the colour, so summing weights per colour only needs
            // the low byte.
            keys[i] = std::uint64_t(colour) << 8 | importance[pixel];
        }
    });
    {
        auto sorted = std::make_unique_for_overwrite<std::uint64_t[]>(samples);
        // Three stable counting passes of 11, 11 and 10 bits cover bits 8 to 39, the colour alone.
        // After the third swap the sorted result is back in keys.
        for (const auto& [shift, bits] : {std::pair{8, 11}, std::pair{19, 11}, std::pair{30, 10}}) {
            const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
            std::vector<std::size_t> starts((std::size_t{1} << bits) + 1, 0);
            for (std::size_t i = 0; i < samples; ++i) ++starts[((keys[i] >> shift) & mask) + 1];
            for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
            for (std::size_t i = 0; i < samples; ++i) sorted[starts[(keys[i] >> shift) & mask]++] = keys[i];
            keys.swap(sorted);
        }
    }

    // The number of distinct colours is counted only to reserve the two vectors once.
    std::size_t distinct = samples > 0 ? 1 : 0;
    for (std::size_t i = 1; i < samples; ++i) distinct += (keys[i] >> 8) != (keys[i - 1] >> 8);
    std::vector<std::uint32_t> colours;
    std::vector<Entry> list;
    colours.reserve(distinct);
    list.reserve(distinct);
    std::int64_t total = 0;
    // Each run of equal colours becomes one entry, whose weight is the sum of its samples'
    // importance; entries come out in packed RGBA order.
    for (std::size_t i = 0; i < samples;) {
        const std::uint64_t colour = keys[i] >> 8;
        std::int64_t weight = 0;
        for (; i < samples && (keys[i] >> 8) == colour; ++i)
            weight += static_cast<std::int64_t>(keys[i] & 0xFF);
        colours.push_back(static_cast<std::uint32_t>(colour));
        list.push_back({0, 0, 0, 0, weight});
        total += weight;
    }
    // Three cube roots a colour, and a photo has millions of colours.
    ParallelTrials::inPieces(list.size(), 16'384, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) list[i] = scaledEntry(colours[i], list[i].weight);
    });
    // No colour may carry more than a tenth of the total weight; for example, a total of 1000 caps
    // each colour at 100. Totals under 10 cap at 1.
    const std::int64_t cap = total < 10 ? 1 : total / 10;
    for (auto& entry : list) entry.weight = std::min(entry.weight, cap);
    return list;
}

int batchWidth(std::int64_t byteCount) {
    if (byteCount <= 67'108'864) return 4;
    // Between 64 MiB and 256 MiB, trials share roughly 256 MiB; for example, 100 MiB of pixels run
    // 2 at a time.
    if (byteCount <= 268'435'456) return static_cast<int>(std::max<std::int64_t>(1, 268'435'456 / byteCount));
    return 1;
}

namespace {

// What one palette build reuses across its two splits and its k-means rounds: a trial allocates
// each buffer once instead of once a box or a round.
struct Workspace {
    std::vector<Entry> list;  // the list a split reorders
    // Scratch space for sortByChannel.
    std::vector<Entry> sorted;
    // Bucket positions for the counting sort.
    std::vector<std::size_t> starts;
    std::vector<Box> boxes;
    // One sum per palette entry during a k-means round.
    std::vector<Accumulator> sums;
    // Each colour's entry from the last round, in the order of the list kMeans was given; -1 means
    // none yet.
    std::vector<int> assigned;
    NearestSearch search;
};

// The median split of the workspace's list, which it reorders.
std::vector<Entry> split(Workspace& work, int k) {
    std::vector<Entry>& list = work.list;
    std::vector<Box>& boxes = work.boxes;
    boxes.clear();
    if (list.empty() || k < 1) return {};
    // There can never be more boxes than entries.
    boxes.reserve(std::min(static_cast<std::size_t>(k), list.size()));
    boxes.push_back({0, list.size()});
    measure(boxes.back(), list);
    while (boxes.size() < static_cast<std::size_t>(k)) {
        platform::checkCancellation();
        Box* chosen = nullptr;
        // The splittable box with the largest spread is chosen; on equal spread, the earlier box.
        for (auto& box : boxes) {
            if (box.end - box.start >= 2 && (!chosen || box.variance > chosen->variance)) chosen = &box;
        }
        // No box holds two entries, so a list with fewer entries than k yields one entry per
        // colour.
        if (!chosen) break;
        sortByChannel(std::span(list).subspan(chosen->start, chosen->end - chosen->start), chosen->axis,
                      work.sorted, work.starts);
        std::size_t split = chosen->start;
        std::int64_t running = 0;
        for (std::size_t i = chosen->start; i < chosen->end; ++i) {
            running += list[i].weight;
            // The cut falls just after the entry where the running weight first reaches half. For
            // example, weights 1, 1, 1, 5 (total 8) reach half at the fourth entry.
            if (2 * running >= chosen->weight) {
                split = i + 1;
                break;
            }
        }
        // Both halves must keep at least one entry. In the example above, the cut moves back to
        // give {1, 1, 1} and {5}.
        split = std::min(std::max(split, chosen->start + 1), chosen->end - 1);
        Box upper{split, chosen->end};
        chosen->end = split;
        measure(*chosen, list);
        measure(upper, list);
        boxes.push_back(upper);
    }

    std::vector<Entry> palette;
    palette.reserve(boxes.size());
    for (const auto& box : boxes) {
        Accumulator sum;
        for (std::size_t i = box.start; i < box.end; ++i) sum.add(list[i]);
        // A box of weightless entries takes its first entry, because its mean would divide by
        // zero.
        palette.push_back(sum.weight == 0 ? list[box.start] : sum.mean());
    }
    return palette;
}

}  // namespace

// The list is taken by value because splitting reorders it.
std::vector<Entry> splitBoxes(std::vector<Entry> list, int k) {
    Workspace work;
    work.list = std::move(list);
    return split(work, k);
}

NearestSearch::NearestSearch(std::span<const Entry> palette) {
    assign(palette);
}

void NearestSearch::assign(std::span<const Entry> palette) {
    order_.resize(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) order_[i] = static_cast<int>(i);
    // Sorting by the first channel (lightness during builds) lets find walk outward from the
    // target. The stable sort keeps equal values in index order.
    std::stable_sort(order_.begin(), order_.end(), [&](int x, int y) { return palette[x].r < palette[y].r; });
    entries_.resize(palette.size());
    position_.resize(palette.size());
    for (std::size_t position = 0; position < order_.size(); ++position) {
        const auto& e = palette[order_[position]];
        entries_[position] = {e.r, e.g, e.b, e.a};
        // position_ maps a palette index to its place in the sorted entries_.
        position_[order_[position]] = static_cast<int>(position);
    }
    // These neighbour lists are keyed by palette index, so near[].index is a palette index, mapped
    // through position_ before reading entries_.
    fillNeighbourLists(
        palette.size(),
        [&](std::size_t i) {
            const auto& e = palette[i];
            return std::array<std::int64_t, 4>{e.r, e.g, e.b, e.a};
        },
        neighbours_, row_);
}

// Returns the palette index and its squared distance.
std::pair<int, std::int32_t> NearestSearch::find(const Entry& target, int hint) const {
    const auto distanceTo = [&target](const Channels& e) {
        const std::int32_t dr = e[0] - target.r;
        const std::int32_t dg = e[1] - target.g;
        const std::int32_t db = e[2] - target.b;
        const std::int32_t da = e[3] - target.a;
        return dr * dr + dg * dg + db * db + da * da;
    };
    const int count = static_cast<int>(entries_.size());
    // The answer is the least (distance, index) pair, so a hint may stand in as the best so far:
    // whatever is then found closer, or as close at a lower index, replaces it.
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    int bestIndex = std::numeric_limits<int>::max();
    if (hint >= 0 && hint < count) {
        best = distanceTo(entries_[position_[hint]]);
        bestIndex = hint;
        // By the triangle inequality an entry more than twice the hint's distance from the hint
        // is further from the target than the hint is, so it can neither win nor tie; in
        // squares, exactly: beyond 4 × best.
        const std::int64_t reach = 4 * std::int64_t(best);
        const Neighbour* near = neighbours_.data() + std::size_t(hint) * std::size_t(count);
        for (int i = 0; i < count && near[i].distance <= reach; ++i) {
            const int index = near[i].index;
            const std::int32_t distance = distanceTo(entries_[position_[index]]);
            if (distance < best || (distance == best && index < bestIndex)) {
                best = distance;
                bestIndex = index;
            }
        }
        return {bestIndex, best};
    }
    // lower_bound finds the first entry whose first channel is at least the target's. The walk
    // goes outward on both sides from there.
    int up = static_cast<int>(std::lower_bound(entries_.begin(), entries_.end(), target.r,
                                               [](const Channels& e, std::int32_t L) { return e[0] < L; }) -
                              entries_.begin());
    int down = up - 1;
    while (up < count || down >= 0) {
        const std::int64_t gapUp =
            up < count ? std::int64_t(entries_[up][0]) - target.r : std::numeric_limits<std::int64_t>::max();
        const std::int64_t gapDown =
            down >= 0 ? std::int64_t(target.r) - entries_[down][0] : std::numeric_limits<std::int64_t>::max();
        // The side with the smaller first-channel gap is visited next; on equal gaps, the lower
        // side.
        const bool goDown = gapDown <= gapUp;
        const std::int64_t gap = goDown ? gapDown : gapUp;
        // The first-channel gap alone bounds the distance of every entry still unvisited. The
        // comparison is strict, because an entry at exactly best could still tie at a lower index.
        if (gap * gap > best) break;
        const int position = goDown ? down-- : up++;
        const auto& e = entries_[position];
        const std::int32_t dr = e[0] - target.r;
        const std::int32_t dg = e[1] - target.g;
        if (dr * dr + dg * dg > best) continue;  // cannot win or tie
        const std::int32_t distance = distanceTo(e);
        // The index is stored sorted, so order_ turns it back into a palette index for the tie
        // rule.
        const int index = order_[position];
        if (distance < best || (distance == best && index < bestIndex)) {
            best = distance;
            bestIndex = index;
        }
    }
    return {bestIndex, best};
}

namespace {

// k-means rounds that remember each colour's entry: after a round the entries move a little, so
// the last answer bounds the next search tightly. The result does not depend on the list's order.
void kMeans(std::vector<Entry>& palette, std::span<const Entry> list, int rounds, Workspace& work) {
    std::vector<Accumulator>& sums = work.sums;
    std::vector<int>& assigned = work.assigned;
    sums.resize(palette.size());
    // Hints are reset on every call, so the first round searches without one.
    assigned.assign(list.size(), -1);
    for (int round = 0; round < rounds; ++round) {
        // Each round visits every colour of a large image: a stop is seen between rounds.
        platform::checkCancellation();
        // The search is rebuilt every round because the means moved.
        work.search.assign(palette);
        std::fill(sums.begin(), sums.end(), Accumulator{});
        for (std::size_t i = 0; i < list.size(); ++i) {
            assigned[i] = work.search.find(list[i], assigned[i]).first;
            sums[assigned[i]].add(list[i]);
        }
        for (std::size_t i = 0; i < palette.size(); ++i) {
            // An entry that no colour chose keeps its place.
            if (sums[i].weight > 0) palette[i] = sums[i].mean();
        }
    }
}

}  // namespace

void reassign(std::vector<Entry>& palette, std::span<const Entry> list, int rounds) {
    Workspace work;
    kMeans(palette, list, rounds, work);
}

namespace {

// Buffers handed from one batch's trials to the next: a later trial writes into memory an earlier
// one has already paid the page faults of. Never more than one batch's width of them, and the one
// kept for the largest palette.
template <class Buffer>
class BufferPool {
public:
    // An empty pool hands out a new buffer; buffers can come back from any thread.
    std::unique_ptr<Buffer> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<Buffer>();
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void give(std::unique_ptr<Buffer> buffer) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffer>> free_;
};

std::vector<Entry> build(std::span<const Entry> list, int k, int rounds, Workspace& work) {
    // The split reorders its own copy, so `list` stays in gather order for kMeans and the
    // reweighting.
    work.list.assign(list.begin(), list.end());
    // Sized once, so sortByChannel's scratch never has to grow during the splits.
    work.sorted.resize(list.size());
    std::vector<Entry> palette = split(work, k);
    kMeans(palette, list, rounds, work);

    // Colours the first palette serves badly count for more in the second. The reweighted list
    // takes the split's buffer, back in gather order.
    work.search.assign(palette);
    // The search is rebuilt from the final palette, because kMeans moved its entries after the
    // last search. work.assigned still holds each colour's entry in gather order, and serves as
    // the hint.
    for (std::size_t i = 0; i < list.size(); ++i) {
        Entry& entry = work.list[i];
        entry = list[i];
        const double distance =
            std::sqrt(static_cast<double>(work.search.find(entry, work.assigned[i]).second));
        // The distance is on the 8192 scale. For example, 0.05 of the lightness range (about 410)
        // doubles the weight, and from about 0.35 on it is capped at 8 times.
        const double factor = std::min(1 + 20 * distance / 8192, 8.0);
        // Every colour keeps a weight of at least 1.
        entry.weight = std::max<std::int64_t>(1, std::llround(static_cast<double>(entry.weight) * factor));
    }
    platform::checkCancellation();
    // The second build splits the reweighted list, then runs k-means on it.
    palette = split(work, k);
    // k-means sums whole numbers, so the order the split left the list in changes nothing.
    kMeans(palette, work.list, rounds, work);
    return palette;
}

}  // namespace

std::vector<Entry> buildPalette(std::span<const Entry> list, int k, int rounds) {
    Workspace work;
    return build(list, k, rounds, work);
}

// This inverts oklab: unscale, apply the inverse matrix, cube, then convert linear light to sRGB.
// For example, r = 8192 with g = b = 0 gives linear 1, 1, 1, which is white. The weight is kept.
Entry toSRGB(const Entry& entry) {
    const double L = entry.r / 8192.0;
    const double a = entry.g / 8192.0;
    const double b = entry.b / 8192.0;
    const double l = std::pow(L + 0.3963377774 * a + 0.2158037573 * b, 3);
    const double m = std::pow(L - 0.1055613458 * a - 0.0638541728 * b, 3);
    const double s = std::pow(L - 0.0894841775 * a - 1.2914855480 * b, 3);
    return {encodeSRGB(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
            encodeSRGB(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
            encodeSRGB(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s),
            static_cast<std::int32_t>(std::clamp<long>(std::lround(entry.a / alphaScale), 0, 255)),
            entry.weight};
}

// The palette here is in sRGB bytes. The cache holds 1 << 19 words, all zero, whose mark bit is
// clear, so every slot starts empty.
Lookup::Lookup(std::span<const Entry> palette) : slots_(std::size_t{1} << 19, 0) {
    sorted_.reserve(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const auto& e = palette[i];
        const auto lab = oklab(static_cast<std::uint8_t>(e.r), static_cast<std::uint8_t>(e.g),
                               static_cast<std::uint8_t>(e.b));
        // Palette entries are compared in rounded Oklab, with alpha scaled the way gatherColours
        // scales it.
        sorted_.push_back({std::llround(lab.L), std::llround(lab.a), std::llround(lab.b),
                           std::llround(e.a * alphaScale), static_cast<int>(i)});
    }
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const Sorted& x, const Sorted& y) { return x.L < y.L; });
    positionOf_.resize(sorted_.size());
    for (std::size_t position = 0; position < sorted_.size(); ++position) {
        positionOf_[sorted_[position].index] = static_cast<int>(position);
    }
    // Here the lists are keyed by sorted position, so near[].index is a position, unlike in
    // NearestSearch.
    std::vector<std::pair<std::int64_t, int>> row;
    fillNeighbourLists(
        sorted_.size(),
        [&](std::size_t position) {
            const auto& e = sorted_[position];
            return std::array<std::int64_t, 4>{e.L, e.a, e.b, e.alpha};
        },
        neighbours_, row);
}

int Lookup::nearestIndex(int r, int g, int b, int a) {
    // A slot holds the colour's bytes, a mark and the answer in one word, so a probe touches one
    // cache line. Colours outside the byte range are not remembered.
    const bool bytes = (static_cast<unsigned>(r) | static_cast<unsigned>(g) | static_cast<unsigned>(b) |
                        static_cast<unsigned>(a)) <= 255;
    // OR-ing the values as unsigned stays at or below 255 only when each value is within 0 to 255,
    // since negatives become huge.
    const std::uint64_t key =
        std::uint64_t(r) << 24 | std::uint64_t(g) << 16 | std::uint64_t(b) << 8 | std::uint64_t(a);
    // The top 19 bits of the 64-bit product pick one of the 1 << 19 slots.
    const std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 45);
    // A hit also updates last_, so the next pixel's hint stays current.
    if (bytes && (slots_[slot] >> 32) == key && (slots_[slot] & 0x10000) != 0) {
        last_ = static_cast<int>(slots_[slot] & 0xFFFF);
        return last_;
    }

    // Out-of-range values are clamped for the conversion, though they are not remembered.
    const auto lab = oklab(static_cast<std::uint8_t>(std::clamp(r, 0, 255)),
                           static_cast<std::uint8_t>(std::clamp(g, 0, 255)),
                           static_cast<std::uint8_t>(std::clamp(b, 0, 255)));
    const std::int64_t L = std::llround(lab.L);
    const std::int64_t A = std::llround(lab.a);
    const std::int64_t B = std::llround(lab.b);
    const std::int64_t alpha = std::llround(a * alphaScale);
    const int count = static_cast<int>(sorted_.size());
    const auto distanceTo = [&](const Sorted& e) {
        const std::int64_t dL = e.L - L;
        const std::int64_t dA = e.a - A;
        const std::int64_t dB = e.b - B;
        const std::int64_t dAlpha = e.alpha - alpha;
        return dL * dL + dA * dA + dB * dB + dAlpha * dAlpha;
    };
    int answer = 0;
    if (last_ >= 0 && last_ < count) {
        // The last answer (neighbouring pixels are alike) stands in as the best so far; by the
        // triangle inequality only entries within twice its distance of it (4 × in squares) can
        // win or tie. Ties go to the entry an outward walk in lightness would meet first: the
        // smaller lightness gap, then the darker side, the later position there, the earlier above.
        const auto walkedBefore = [&](int p, int q) {
            const std::int64_t gapP = std::abs(sorted_[p].L - L);
            const std::int64_t gapQ = std::abs(sorted_[q].L - L);
            if (gapP != gapQ) return gapP < gapQ;
            const bool upP = sorted_[p].L >= L;
            if (upP != (sorted_[q].L >= L)) return !upP;
            return upP ? p < q : p > q;
        };
        int bestPosition = positionOf_[last_];
        std::int64_t best = distanceTo(sorted_[bestPosition]);
        // Four times the best squared distance is the reach the triangle inequality allows around
        // the hint.
        const std::int64_t reach = 4 * best;
        const Neighbour* near = neighbours_.data() + std::size_t(bestPosition) * std::size_t(count);
        for (int i = 0; i < count && near[i].distance <= reach; ++i) {
            const int position = near[i].index;
            const std::int64_t distance = distanceTo(sorted_[position]);
            // walkedBefore makes a tie resolve to the entry the outward walk below would meet
            // first. This way, the hinted search and the walk give the same answer.
            if (distance < best || (distance == best && walkedBefore(position, bestPosition))) {
                best = distance;
                bestPosition = position;
            }
        }
        answer = sorted_[bestPosition].index;
    } else {
        // The walk runs without a hint: starting from the first entry at or above the lightness,
        // it visits the side with the smaller gap first, and the lower side on equal gaps.
        int up = static_cast<int>(std::lower_bound(sorted_.begin(), sorted_.end(), L,
                                                   [](const Sorted& e, std::int64_t v) { return e.L < v; }) -
                                  sorted_.begin());
        int down = up - 1;
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        while (up < count || down >= 0) {
            const std::int64_t gapUp =
                up < count ? sorted_[up].L - L : std::numeric_limits<std::int64_t>::max();
            const std::int64_t gapDown =
                down >= 0 ? L - sorted_[down].L : std::numeric_limits<std::int64_t>::max();
            const bool goDown = gapDown <= gapUp;
            const std::int64_t gap = goDown ? gapDown : gapUp;
            // Stopping at equality is enough here, because a later entry at equal distance never
            // replaces the first one met.
            if (gap * gap >= best) break;
            const Sorted& e = sorted_[goDown ? down-- : up++];
            const std::int64_t distance = distanceTo(e);
            if (distance < best) {
                best = distance;
                answer = e.index;
            }
        }
    }
    // The answer is stored in the low 16 bits, below the mark bit 0x10000; a palette index always
    // fits.
    if (bytes) slots_[slot] = key << 32 | 0x10000 | static_cast<std::uint64_t>(answer);
    last_ = answer;
    return answer;
}

namespace {

// Quality runs from 0 to 100; chromaCoverage is the smallest share of hue-preserved samples over
// the hue bins that count.
struct Scores {
    double quality = 0;
    double chromaCoverage = 0;
};

double qualityOf(double errorSum, std::int64_t samples) {
    // At least one sample is assumed, so an empty image divides by 1. A mean error of 0 scores
    // 100, and the score never goes below 0.
    const double meanError = errorSum / static_cast<double>(std::max<std::int64_t>(1, samples));
    return std::max(0.0, 100 - 0.2490234375 * std::sqrt(meanError));
}

// The remap as one palette index per pixel, written into indices (count bytes: a palette has at
// most 256 entries), with its scores. Only the winning trial's indices become pixels. None as soon
// as the quality is sure to end below qualityFloor: the error sum only grows, and its final count
// of samples is known from the start.
std::optional<Scores> remapIndices(int width, int height, std::span<const std::uint8_t> pixels,
                                   std::span<const Entry> palette, std::span<const std::uint8_t> importance,
                                   double ditherStrength, std::vector<std::uint8_t>& indices,
                                   double qualityFloor = -std::numeric_limits<double>::infinity()) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    // Every fourth pixel processed is scored, so the final count is the pixel count divided by 4,
    // rounded up; for example, 10 pixels give samples at 0, 4 and 8, which is 3.
    const auto finalSamples = static_cast<std::int64_t>((count + 3) / 4);
    indices.resize(count);
    // The Lookup and its cache live per call, because its last-answer state must follow one pass
    // over the pixels.
    Lookup lookup(palette);
    // The palette's Oklab coordinates are converted once, for the error sums.
    std::vector<Oklab> paletteLab;
    paletteLab.reserve(palette.size());
    for (const auto& e : palette) {
        paletteLab.push_back(oklab(static_cast<std::uint8_t>(e.r), static_cast<std::uint8_t>(e.g),
                                   static_cast<std::uint8_t>(e.b)));
    }

    // Strength is clamped to 0 to 1; 0 turns off diffusion entirely, and no error rows are
    // allocated.
    const float strength = ditherStrength <= 0  ? 0.0f
                           : ditherStrength > 1 ? 1.0f
                                                : static_cast<float>(ditherStrength);
    std::vector<float> current;
    std::vector<float> next;
    if (strength > 0) {
        // Each error row has one spare pixel at each end, so diffusion past either edge needs no
        // checks; pixel x lives at x + 1.
        current.assign((std::size_t(width) + 2) * 4, 0.0f);
        next.assign(current.size(), 0.0f);
    }

    ScoreCache scored;
    std::array<std::int64_t, 12> hueCount{};
    std::array<std::int64_t, 12> huePreserved{};
    double errorSum = 0;
    std::int64_t samples = 0;
    std::uint64_t processed = 0;

    for (int y = 0; y < height; ++y) {
        if (y % 64 == 0) platform::checkCancellation();
        // Even rows run left to right and odd rows right to left, and step flips the diffusion
        // pattern to match.
        const bool forward = y % 2 == 0;
        const int step = forward ? 1 : -1;
        for (int i = 0; i < width; ++i) {
            const int x = forward ? i : width - 1 - i;
            const std::size_t pixel = std::size_t(y) * std::size_t(width) + std::size_t(x);
            const std::uint8_t* source = pixels.data() + pixel * 4;
            std::array<int, 4> wanted{source[0], source[1], source[2], source[3]};
            float* error = nullptr;
            if (strength > 0) {
                error = current.data() + (std::size_t(x) + 1) * 4;
                for (int c = 0; c < 4; ++c) {
                    // The carried error shifts the colour that is looked up; the result is clamped
                    // back to a byte.
                    wanted[c] = std::clamp(static_cast<int>(std::round(source[c] + error[c])), 0, 255);
                }
            }
            const int index = lookup.nearestIndex(wanted[0], wanted[1], wanted[2], wanted[3]);
            const Entry& chosen = palette[index];
            indices[pixel] = static_cast<std::uint8_t>(index);

            if (strength > 0) {
                // Diffusion scales from none at importance 80, the strongest edges, to the full
                // strength at 255; for example, importance 168 gives about half.
                float amount = strength * std::max(0.0f, (importance[pixel] - 80.0f) / 175.0f);
                const int jump = std::max({std::abs(wanted[0] - chosen.r), std::abs(wanted[1] - chosen.g),
                                           std::abs(wanted[2] - chosen.b)});
                // A large jump to the chosen entry spreads less error.
                if (jump > 48) amount *= 0.75f;
                if (amount > 0) {
                    const std::array<int, 4> chosenValues{chosen.r, chosen.g, chosen.b, chosen.a};
                    float* ahead = error + step * 4;
                    float* below = next.data() + (std::size_t(x) + 1) * 4;
                    for (int c = 0; c < 4; ++c) {
                        const float e = static_cast<float>(wanted[c] - chosenValues[c]) * amount;
                        // The Floyd–Steinberg split: 7/16 to the next pixel in walking direction,
                        // then 3/16 behind below, 5/16 directly below and 1/16 ahead below.
                        ahead[c] += e * (7.0f / 16);
                        below[c - step * 4] += e * (3.0f / 16);
                        below[c] += e * (5.0f / 16);
                        below[c + step * 4] += e * (1.0f / 16);
                    }
                }
            }

            // Checked at processed counts 0, 65,536, and so on. Dividing by the final sample count
            // gives the best quality still possible, because the error sum only grows.
            if (processed % 65'536 == 0 && qualityOf(errorSum, finalSamples) < qualityFloor)
                return std::nullopt;
            if (processed++ % 4 == 0) {
                // The score compares the original pixel, not the dithered colour that was looked
                // up, with the entry chosen.
                const ScoredColour& from = scored.of(source);
                const Oklab& to = paletteLab[index];
                const double dL = from.lab.L - to.L;
                const double da = from.lab.a - to.a;
                const double db = from.lab.b - to.b;
                // The squared Oklab error is weighted by importance, so flat areas count most, and
                // averaged over the three channels.
                errorSum += (importance[pixel] / 255.0) * (dL * dL + da * da + db * db) / 3;
                ++samples;
                if (from.hueBin >= 0) {
                    ++hueCount[from.hueBin];
                    // A hue is preserved when the chosen colour's projection onto the source's
                    // chroma direction reaches at least half the source's chroma.
                    if (2 * (from.lab.a * to.a + from.lab.b * to.b) >= from.chroma)
                        ++huePreserved[from.hueBin];
                }
            }
        }
        if (strength > 0) {
            // The row just used is cleared and becomes the next row's "below", while the
            // accumulated row below becomes current.
            std::fill(current.begin(), current.end(), 0.0f);
            current.swap(next);
        }
    }

    Scores scores;
    scores.quality = qualityOf(errorSum, samples);
    scores.chromaCoverage = 1;
    for (int bin = 0; bin < 12; ++bin) {
        // Only bins holding at least 1/5000 of all samples count; for example, 20 of 100,000. With
        // none, the coverage stays 1.
        if (hueCount[bin] > 0 && hueCount[bin] * 5000 >= samples) {
            scores.chromaCoverage =
                std::min(scores.chromaCoverage, static_cast<double>(huePreserved[bin]) / hueCount[bin]);
        }
    }
    return scores;
}

Result expanded(std::span<const std::uint8_t> indices, std::span<const Entry> palette, const Scores& scores) {
    Result result;
    result.pixels.resize(indices.size() * 4);
    std::uint8_t* target = result.pixels.data();
    for (const std::uint8_t index : indices) {
        const Entry& chosen = palette[index];
        target[0] = static_cast<std::uint8_t>(chosen.r);
        target[1] = static_cast<std::uint8_t>(chosen.g);
        target[2] = static_cast<std::uint8_t>(chosen.b);
        target[3] = static_cast<std::uint8_t>(chosen.a);
        target += 4;
    }
    result.quality = scores.quality;
    result.chromaCoverage = scores.chromaCoverage;
    return result;
}

}  // namespace

Result remap(int width, int height, std::span<const std::uint8_t> pixels, std::span<const Entry> palette,
             std::span<const std::uint8_t> importance, double ditherStrength) {
    std::vector<std::uint8_t> indices;
    // With no floor, remapIndices never stops early, since quality is never below 0, so the scores
    // are always present.
    const auto scores = remapIndices(width, height, pixels, palette, importance, ditherStrength, indices);
    return expanded(indices, palette, *scores);
}

}  // namespace detail

std::optional<Result> quantize(int width, int height, std::span<const std::uint8_t> pixels,
                               double minimumQuality, double minimumChromaCoverage, double ditherStrength,
                               WhenUnreached whenUnreached) {
    using namespace detail;
    if (width <= 0 || height <= 0) return std::nullopt;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    // A buffer shorter than width × height × 4 gives none; extra bytes are ignored.
    if (pixels.size() < count * 4) return std::nullopt;
    pixels = pixels.first(count * 4);

    const auto importance = importanceMap(width, height, pixels);
    platform::checkCancellation();
    const auto list = gatherColours(pixels, importance);
    platform::checkCancellation();
    std::vector<int> sizes;
    // Only candidate sizes below the number of gathered colours are tried. An image with no more
    // colours than the smallest candidate gives none.
    for (const int size : candidateSizes) {
        if (static_cast<std::size_t>(size) < list.size()) sizes.push_back(size);
    }
    if (sizes.empty()) return std::nullopt;

    // The pools are shared by every trial of every batch.
    BufferPool<Workspace> workspaces;
    BufferPool<std::vector<std::uint8_t>> indexBuffers;
    struct Trial {
        std::vector<Entry> palette;  // sRGB
        Scores scores;
        std::unique_ptr<std::vector<std::uint8_t>> indices;
    };
    const auto trial = [&](const int& size) -> std::optional<Trial> {
        auto work = workspaces.take();
        // The workspace is returned before remapping, so another trial can build while this one
        // remaps.
        std::vector<Entry> palette = build(list, size, kMeansRounds, *work);
        workspaces.give(std::move(work));
        for (auto& entry : palette) entry = toSRGB(entry);
        platform::checkCancellation();
        auto indices = indexBuffers.take();
        // When an unreached minimum gives nothing, a trial below minimumQuality is useless, so its
        // remap may stop early.
        const double floor = whenUnreached == WhenUnreached::nothing
                                 ? minimumQuality
                                 : -std::numeric_limits<double>::infinity();
        const auto scores =
            remapIndices(width, height, pixels, palette, importance, ditherStrength, *indices, floor);
        if (!scores) {
            indexBuffers.give(std::move(indices));
            return std::nullopt;
        }
        return Trial{std::move(palette), *scores, std::move(indices)};
    };
    // The batch width depends on the image's byte size; sizes are tried in their listed order, one
    // batch at a time.
    const std::size_t batch = static_cast<std::size_t>(batchWidth(static_cast<std::int64_t>(pixels.size())));
    std::optional<Trial> last;
    for (std::size_t start = 0; start < sizes.size(); start += batch) {
        const auto inputs = std::span<const int>(sizes).subspan(start, std::min(batch, sizes.size() - start));
        auto trials = ParallelTrials::run(inputs, trial);
        for (auto& made : trials) {
            // The first finished trial meeting both minimums is expanded and returned, without
            // waiting for later batches.
            if (made.scores.quality >= minimumQuality && made.scores.chromaCoverage >= minimumChromaCoverage)
                return expanded(*made.indices, made.palette, made.scores);
        }
        if (trials.empty()) continue;
        // Only the newest batch's last trial is kept, and every other index buffer goes back to
        // the pool for reuse.
        if (last) indexBuffers.give(std::move(last->indices));
        last = std::move(trials.back());
        trials.pop_back();
        for (auto& made : trials) indexBuffers.give(std::move(made.indices));
    }
    // With largestPalette, the kept trial is returned when more than 256 colours were gathered;
    // otherwise nothing is returned.
    if (whenUnreached == WhenUnreached::largestPalette && list.size() > 256 && last)
        return expanded(*last->indices, last->palette, last->scores);
    return std::nullopt;
}

}  // namespace zorvane::PaletteQuantizer
