#pragma once

// Colour work on palettes happens in Oklab scaled to integers: the quantiser measures distances
// there and the PNG encoder orders its palettes by Oklab lightness.
//
// The quantiser reduces an 8-bit RGBA image to at most 256 colours for the GIF and PNG encoders:
// every pixel is weighted by an importance map that protects flat areas, palettes of several sizes
// are built at once by a weighted median split refined with k-means rounds, the image is remapped
// with serpentine error diffusion, and each remapped image is scored by a perceptual error
// (quality) and by how well hues survive (chroma coverage).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zorvane::PaletteQuantizer {

// Oklab L, a and b, each multiplied by 8192 (L spans 0 … 8192; a and b are signed).
struct Oklab {
    double L = 0;
    double a = 0;
    double b = 0;
};

// sRGB byte to linear light, 256 entries, built once per process on first use.
const std::array<double, 256>& linearisationTable();

// The Oklab coordinates of sRGB bytes, scaled by 8192 and not rounded (callers round where they
// need integers).
Oklab oklab(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

struct Result {
    std::vector<std::uint8_t> pixels;  // RGBA like the input, every pixel one palette colour
    double quality = 0;                // 0 … 100
    double chromaCoverage = 0;         // 0 … 1
};

// What quantize gives when no palette size reaches both minima.
enum class WhenUnreached {
    largestPalette,  // the 256-colour result, when the image has more than 256 sampled colours
    nothing,         // none; a trial ends as soon as its quality cannot reach the minimum
};

// The smallest palette size whose remapped image reaches both minima, else as whenUnreached says,
// else none (also for an empty image). A ditherStrength of 0 or less dithers nothing, above 1
// counts as 1. Safe to call from several threads at once; blocks while its trials run on the
// worker pool, and a stop of the current task between trials throws platform::Cancelled.
std::optional<Result> quantize(int width, int height, std::span<const std::uint8_t> pixels,
                               double minimumQuality, double minimumChromaCoverage, double ditherStrength,
                               WhenUnreached whenUnreached = WhenUnreached::largestPalette);

// The stages of quantize, for tests and benchmarks.
namespace detail {

// A colour with its weight: in colour lists and palettes under construction the channels are Oklab
// L, a, b and alpha, each on the 8192 scale; once a palette is converted back they hold sRGB bytes.
struct Entry {
    std::int32_t r = 0;
    std::int32_t g = 0;
    std::int32_t b = 0;
    std::int32_t a = 0;
    std::int64_t weight = 0;

    bool operator==(const Entry&) const = default;
};

// The palette sizes tried, smallest first.
inline constexpr std::array<int, 8> candidateSizes{24, 32, 48, 64, 96, 128, 192, 256};

// One weight per pixel, 255 in flat areas falling to 80 where the filtered second differences
// reach 96; empty for an empty image.
std::vector<std::uint8_t> importanceMap(int width, int height, std::span<const std::uint8_t> pixels);

// Every step-th pixel is sampled so that about 8,000,000 samples remain.
std::int64_t samplingStep(std::int64_t pixelCount);

// The sampled colours, merged, ascending by packed colour (R<<24 | G<<16 | B<<8 | A), with their
// summed importance capped at a tenth of the total.
std::vector<Entry> gatherColours(std::span<const std::uint8_t> pixels,
                                 std::span<const std::uint8_t> importance);

// How many trials run at once for an image of byteCount bytes of RGBA.
int batchWidth(std::int64_t byteCount);

// The weighted median split of a list into at most k boxes, one palette entry per box.
std::vector<Entry> splitBoxes(std::vector<Entry> list, int k);

// rounds k-means rounds of a palette over a list.
void reassign(std::vector<Entry>& palette, std::span<const Entry> list, int rounds);

// One row of a palette's neighbour lists: an entry and its squared distance from the row's own.
struct Neighbour {
    std::int64_t distance;
    int index;
};

// The first palette entry (lowest index) at the smallest squared distance over the four channels:
// with a hint, among the hint's neighbours that could be as close; without, by walking outwards
// from the target's first channel in a copy of the palette sorted by it.
class NearestSearch {
public:
    NearestSearch() = default;
    explicit NearestSearch(std::span<const Entry> palette);
    // Searches another palette, keeping the buffers.
    void assign(std::span<const Entry> palette);
    // The palette index and the squared distance. A hint (a palette index, or -1) changes nothing
    // but the time: the closer it lies to the target, the fewer entries are measured.
    std::pair<int, std::int32_t> find(const Entry& target, int hint = -1) const;

private:
    using Channels = std::array<std::int32_t, 4>;
    std::vector<Channels> entries_;
    std::vector<int> order_;             // sorted position to palette index
    std::vector<int> position_;          // palette index to sorted position
    std::vector<Neighbour> neighbours_;  // per entry, every entry by squared distance from it
    std::vector<std::pair<std::int64_t, int>> row_;
};

// Split, k-means, error reweighting, split and k-means again.
std::vector<Entry> buildPalette(std::span<const Entry> list, int k, int rounds);

// A palette in Oklab back to sRGB bytes.
Entry toSRGB(const Entry& entry);

// The remapped image of a palette (sRGB entries) and its scores.
Result remap(int width, int height, std::span<const std::uint8_t> pixels, std::span<const Entry> palette,
             std::span<const std::uint8_t> importance, double ditherStrength);

// The nearest palette entry of an RGBA colour, in the squared distance over Oklab L, a, b and
// alpha on the 8192 scale, each rounded; among equals, the one an outward walk from the colour's
// lightness meets first. After the first colour only the last answer's near neighbours are
// measured. Answers are remembered in a fixed table of 2^19 slots, so a repeated colour costs one
// probe.
class Lookup {
public:
    explicit Lookup(std::span<const Entry> palette);
    int nearestIndex(int r, int g, int b, int a);

private:
    struct Sorted {
        std::int64_t L, a, b, alpha;
        int index;
    };
    std::vector<Sorted> sorted_;
    std::vector<int> positionOf_;        // palette index to sorted position
    std::vector<Neighbour> neighbours_;  // per sorted position, every position nearest first
    std::vector<std::uint64_t> slots_;
    int last_ = -1;  // the last answer, a bound for the next search
};

}  // namespace detail
}  // namespace zorvane::PaletteQuantizer
