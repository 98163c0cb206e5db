/*
 * Picks the smallest PNG encoding for one or more RGBA rasters that share one header.
 * analysePalette scans every raster once for opacity and up to 256 distinct colours.
 * candidateFamilies turns that scan into pixel formats with raw size estimates, and encode drops
 * any format estimated above twice the smallest. For each remaining format, every distinct raster
 * becomes a Candidate whose rows are filtered several ways and compressed under several strategies
 * on the worker pool, optionally followed by a zopfli pass. The format whose chunk overhead plus
 * total stream size is least wins, and headerChunks and hasCanonicalPalette build and check the
 * chunks around it using the same palette order.
 */
#include "engine/images/png/png_encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "engine/images/core/deflate.h"
#include "engine/images/core/parallel_trials.h"
#include "engine/images/palette/palette_quantizer.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/task_context.h"

namespace zorvane::PNGEncoder {
namespace {

using Strategy = Deflate::Strategy;

// encode compares this against the smallest family estimate; above it, compression drops to level
// 6 and each filtered variant gets only its first strategy.
constexpr std::int64_t kFullSearchLimit = 33'554'432;  // raw bytes up to which level 9 tries every strategy
// Passed to Deflate::zopfliZlibEach for every zopfli pass.
constexpr int kZopfliIterations = 5;

// Reads four bytes big-endian, so a pixel packs with red in the top byte and alpha in the lowest;
// canonicalKey, paletteCandidate and the tRNS code rely on that layout.
inline std::uint32_t packedAt(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Colour → palette index for at most 256 colours: open addressing over 1,024 slots.
class ColourIndex {
public:
    // The slot holding colour, or the empty slot where it would go.
    std::size_t slot(std::uint32_t colour) const {
        // Multiplies in 32-bit unsigned arithmetic and keeps the top 10 bits of the product,
        // giving a start slot from 0 to 1023; collisions then probe linearly with wraparound.
        std::size_t s = (colour * 0x9E3779B1u) >> 22;
        while (keys_[s] != 0 && static_cast<std::uint32_t>(keys_[s]) != colour) s = (s + 1) & (kSlots - 1);
        return s;
    }
    bool has(std::size_t s) const { return keys_[s] != 0; }
    std::uint8_t at(std::size_t s) const { return values_[s]; }
    void put(std::size_t s, std::uint32_t colour, std::uint8_t index) {
        // Bit 32 marks the slot as used, so colour 0 can be stored while a key of 0 still means
        // empty.
        keys_[s] = (std::uint64_t{1} << 32) | colour;
        values_[s] = index;
    }

private:
    // Must stay a power of two for the probe mask. At most 257 colours are ever looked up, so an
    // empty slot always exists and each probe loop ends.
    static constexpr std::size_t kSlots = 1024;
    std::array<std::uint64_t, kSlots> keys_{};
    std::array<std::uint8_t, kSlots> values_{};
};

struct Analysis {
    // True only when every alpha byte of every raster is 255.
    bool opaque = true;
    std::optional<std::vector<std::uint32_t>> palette;  // canonical order, at most 256 entries
    ColourIndex index;                                  // of the canonical palette
};

struct CanonicalKey {
    std::uint8_t alpha;
    double lightness;
    std::uint32_t colour;
    // Members compare in declaration order. The packed colour comes last, so distinct colours
    // never tie and the sort order is fully determined.
    auto operator<=>(const CanonicalKey&) const = default;
};

// Alpha comes from the lowest byte and lightness from the Oklab conversion of the three colour
// bytes.
CanonicalKey canonicalKey(std::uint32_t colour) {
    const auto lab = PaletteQuantizer::oklab(static_cast<std::uint8_t>(colour >> 24),
                                             static_cast<std::uint8_t>(colour >> 16),
                                             static_cast<std::uint8_t>(colour >> 8));
    return {static_cast<std::uint8_t>(colour), lab.L, colour};
}

// Ascending alpha, then Oklab lightness, then packed colour: transparent entries first, so the
// tRNS table can stop early.
void sortPalette(std::vector<std::uint32_t>& palette) {
    std::vector<CanonicalKey> keys;
    keys.reserve(palette.size());
    for (const auto colour : palette) keys.push_back(canonicalKey(colour));
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) palette[i] = keys[i].colour;
}

// One scan covers all rasters, so the resulting palette and opacity flag describe every frame and
// one header fits them all.
Analysis analysePalette(std::span<const PNGRaster* const> rasters) {
    Analysis analysis;
    std::vector<std::uint32_t> seen;
    bool overflow = false;
    std::uint8_t alphaAnd = 255;
    for (const PNGRaster* raster : rasters) {
        const std::uint8_t* p = raster->pixels.data();
        const std::size_t count = raster->pixels.size() / 4;
        std::size_t i = 0;
        // Distinct colours until a 257th appears; the last colour is remembered, as runs are common.
        std::uint32_t last = 0;
        bool haveLast = false;
        for (; i < count && !overflow; ++i) {
            const std::uint32_t colour = packedAt(p + 4 * i);
            // Alpha is ANDed over every pixel; the result stays 255 only if no pixel is even
            // slightly transparent.
            alphaAnd &= p[4 * i + 3];
            if (haveLast && colour == last) continue;
            last = colour;
            haveLast = true;
            const auto s = analysis.index.slot(colour);
            if (analysis.index.has(s)) continue;
            // A new colour after 256 known ones means no palette is possible. The outer loop
            // condition then skips colour collection for all later rasters too.
            if (seen.size() == 256) {
                overflow = true;
                break;
            }
            // Index 0 is a placeholder; the real indices are assigned after sorting.
            analysis.index.put(s, colour, 0);
            seen.push_back(colour);
        }
        // After an overflow the remaining pixels are still read for opacity, so the opaque flag
        // always covers every pixel.
        for (; i < count; ++i) alphaAnd &= p[4 * i + 3];
    }
    analysis.opaque = alphaAnd == 255;
    // Cleared because the collected indices were placeholders. On overflow it stays empty and the
    // palette stays absent.
    analysis.index = ColourIndex();
    if (!overflow) {
        sortPalette(seen);
        // The index is rebuilt in canonical order, so each colour maps to its position in the
        // sorted palette.
        for (std::size_t i = 0; i < seen.size(); ++i)
            analysis.index.put(analysis.index.slot(seen[i]), seen[i], static_cast<std::uint8_t>(i));
        analysis.palette = std::move(seen);
    }
    return analysis;
}

// Unfiltered rows of rowBytes each, with the IHDR colour type and depth. bytesPerPixel is the
// filter distance and stays 1 for sub-byte depths and palettes.
struct Candidate {
    std::uint8_t colourType = 6;
    int bitDepth = 8;
    std::optional<Bytes> paletteChunk;
    std::optional<Bytes> transparencyChunk;
    Bytes scanlines;
    std::size_t rowBytes = 0;
    std::size_t height = 0;
    std::size_t bytesPerPixel = 1;
    std::vector<Strategy> strategies;
};

enum class FamilyKind { packedGrey, grey, indexed, truecolour };

struct Family {
    FamilyKind kind;
    int depth = 8;  // packed grey and indexed
    std::int64_t estimate = 0;
};

// Rounds bits up to whole bytes: width 100 at depth 2 gives (200 + 7) / 8 = 25.
std::size_t packedRowBytes(int width, int depth) {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(depth) + 7) / 8;
}

// Smallest legal index depth: 3 entries give 2 bits, 17 entries give 8.
int indexedDepth(std::size_t entries) {
    return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

// The first depth of 1, 2, 4 at which every grey level (the red bytes) is exact, or none.
std::optional<int> lowestGreyDepth(std::span<const PNGRaster* const> rasters) {
    // Only the red byte is recorded, as this is used for greyscale sources only.
    std::array<bool, 256> used{};
    for (const PNGRaster* raster : rasters) {
        const std::uint8_t* p = raster->pixels.data();
        for (std::size_t i = 0; i < raster->pixels.size(); i += 4) used[p[i]] = true;
    }
    for (const int depth : {1, 2, 4}) {
        // Steps are 255, 85 and 17. Greys {0, 85, 170, 255} fail depth 1 because 85 is not a
        // multiple of 255, and pass depth 2.
        const int step = 255 / ((1 << depth) - 1);
        bool fits = true;
        for (int v = 0; v < 256 && fits; ++v) fits = !used[v] || v % step == 0;
        if (fits) return depth;
    }
    return std::nullopt;
}

// Samples of depth bits (1, 2, 4 or 8), most significant bits first, row by row.
template <class SampleOf>
void packRows(Candidate& candidate, const PNGRaster& raster, int depth, SampleOf sampleOf) {
    candidate.rowBytes = packedRowBytes(raster.width, depth);
    candidate.height = static_cast<std::size_t>(raster.height);
    // Zero-filled because sub-byte samples are ORed in, and any padding bits at a row's end must
    // stay zero.
    candidate.scanlines.assign(candidate.rowBytes * candidate.height, 0);
    // p runs on across rows, so pixels must be packed at width × 4 bytes per row with no gaps.
    const std::uint8_t* p = raster.pixels.data();
    for (std::size_t y = 0; y < candidate.height; ++y) {
        std::uint8_t* row = candidate.scanlines.data() + y * candidate.rowBytes;
        if (depth == 8) {
            for (int x = 0; x < raster.width; ++x, p += 4) row[x] = sampleOf(p);
            continue;
        }
        const int perByte = 8 / depth;
        for (int x = 0; x < raster.width; ++x, p += 4) {
            // Fills each byte from its high bits down. At depth 2, x = 5 lands in byte 1 with
            // shift 8 − 2 × 2 = 4.
            const int shift = 8 - depth * (x % perByte + 1);
            row[x / perByte] |= static_cast<std::uint8_t>(sampleOf(p) << shift);
        }
    }
}

Candidate packedGreyCandidate(const PNGRaster& raster, int depth) {
    Candidate candidate;
    candidate.colourType = 0;
    candidate.bitDepth = depth;
    candidate.strategies = {Strategy::standard, Strategy::runLength};
    const int step = 255 / ((1 << depth) - 1);
    packRows(candidate, raster, depth,
             [step](const std::uint8_t* p) { return static_cast<std::uint8_t>(p[0] / step); });
    return candidate;
}

// An 8-bit candidate made of some of each pixel's RGBA bytes, in the order given.
template <std::size_t N>
Candidate byteCandidate(const PNGRaster& raster, std::uint8_t colourType,
                        std::array<std::size_t, N> channels) {
    Candidate candidate;
    candidate.colourType = colourType;
    candidate.bytesPerPixel = N;
    // Byte-per-sample formats try the filtered strategy; packed and indexed ones try runLength
    // instead.
    candidate.strategies = {Strategy::standard, Strategy::filtered};
    candidate.rowBytes = static_cast<std::size_t>(raster.width) * N;
    candidate.height = static_cast<std::size_t>(raster.height);
    if constexpr (N == 4) {
        // An RGBA candidate is the pixel buffer itself, and channels is ignored.
        candidate.scanlines = raster.pixels;
    } else {
        const std::size_t pixels = raster.pixels.size() / 4;
        candidate.scanlines.resize(pixels * N);
        const std::uint8_t* p = raster.pixels.data();
        std::uint8_t* out = candidate.scanlines.data();
        for (std::size_t i = 0; i < pixels; ++i, p += 4, out += N) {
            for (std::size_t k = 0; k < N; ++k) out[k] = p[channels[k]];
        }
    }
    return candidate;
}

// Only the red byte of a greyscale source is read: red, green and blue are equal there.
Candidate greyCandidate(const PNGRaster& raster, bool opaque) {
    // PNG colour type 0 is grey and type 4 is grey with alpha.
    return opaque ? byteCandidate<1>(raster, 0, {0}) : byteCandidate<2>(raster, 4, {0, 3});
}

Candidate paletteCandidate(const PNGRaster& raster, const Analysis& analysis) {
    const auto& palette = *analysis.palette;
    Candidate candidate;
    candidate.colourType = 3;
    candidate.bitDepth = indexedDepth(palette.size());
    candidate.strategies = {Strategy::standard, Strategy::runLength};
    Bytes plte;
    Bytes trns;
    plte.reserve(palette.size() * 3);
    for (const auto colour : palette) {
        plte.insert(plte.end(),
                    {static_cast<std::uint8_t>(colour >> 24), static_cast<std::uint8_t>(colour >> 16),
                     static_cast<std::uint8_t>(colour >> 8)});
        // tRNS holds one alpha per entry. Trailing 255s are then trimmed, as missing entries count
        // as opaque. Canonical order puts opaque entries last, which makes the trim as long as
        // possible.
        trns.push_back(static_cast<std::uint8_t>(colour));
    }
    while (!trns.empty() && trns.back() == 255) trns.pop_back();
    candidate.paletteChunk = std::move(plte);
    if (!trns.empty()) candidate.transparencyChunk = std::move(trns);
    // Runs of one colour are common: the last lookup is remembered.
    std::uint32_t lastColour = 0;
    // The starting pair is colour 0 with its index. A first pixel of 0 matches lastColour and
    // still gets the correct index.
    std::uint8_t lastIndex = analysis.index.at(analysis.index.slot(0));
    packRows(candidate, raster, candidate.bitDepth, [&](const std::uint8_t* p) {
        const std::uint32_t colour = packedAt(p);
        if (colour != lastColour) {
            lastColour = colour;
            // Every pixel colour was seen by analysePalette, so each lookup lands on a filled
            // slot.
            lastIndex = analysis.index.at(analysis.index.slot(colour));
        }
        return lastIndex;
    });
    return candidate;
}

Candidate truecolourCandidate(const PNGRaster& raster, bool opaque) {
    // PNG colour type 2 is RGB and type 6 is RGBA.
    return opaque ? byteCandidate<3>(raster, 2, {0, 1, 2}) : byteCandidate<4>(raster, 6, {0, 1, 2, 3});
}

// All candidate builders read the shared Analysis, so every raster of a family gets the same
// colour type, depth and palette.
Candidate makeCandidate(const Family& family, const PNGRaster& raster, const Analysis& analysis) {
    switch (family.kind) {
        case FamilyKind::packedGrey:
            return packedGreyCandidate(raster, family.depth);
        case FamilyKind::grey:
            return greyCandidate(raster, analysis.opaque);
        case FamilyKind::indexed:
            return paletteCandidate(raster, analysis);
        case FamilyKind::truecolour:
            break;
    }
    return truecolourCandidate(raster, analysis.opaque);
}

// The families worth comparing, each with its raw size estimate, in preference order.
std::vector<Family> candidateFamilies(std::span<const PNGRaster* const> rasters, const Analysis& analysis) {
    // Raw size is row bytes times height, summed over all rasters, before filter bytes or
    // compression.
    const auto sum = [&](auto rowBytesOf) {
        std::int64_t total = 0;
        for (const PNGRaster* raster : rasters)
            total += static_cast<std::int64_t>(rowBytesOf(raster->width)) * raster->height;
        return total;
    };
    std::vector<Family> families;
    // Only the first raster's flag is read. Greyscale sources return here, so they are never
    // offered indexed or truecolour families.
    if (rasters.front()->greyscaleSource) {
        // Packed grey is offered only when opaque, as colour type 0 carries no alpha here.
        if (analysis.opaque) {
            if (const auto depth = lowestGreyDepth(rasters))
                families.push_back(
                    {FamilyKind::packedGrey, *depth, sum([&](int w) { return packedRowBytes(w, *depth); })});
        }
        const std::size_t perPixel = analysis.opaque ? 1 : 2;
        families.push_back(
            {FamilyKind::grey, 8, sum([&](int w) { return static_cast<std::size_t>(w) * perPixel; })});
        return families;
    }
    if (analysis.palette) {
        const auto& palette = *analysis.palette;
        const int depth = indexedDepth(palette.size());
        std::int64_t estimate = sum([&](int w) { return packedRowBytes(w, depth); });
        // Each chunk adds 12 bytes of length, type and CRC. For example, 3 colours at 100 × 10
        // give 250 + 12 + 9 = 271 without tRNS.
        estimate += 12 + static_cast<std::int64_t>(palette.size()) * 3;
        std::size_t trnsLength = palette.size();
        while (trnsLength > 0 && static_cast<std::uint8_t>(palette[trnsLength - 1]) == 255) --trnsLength;
        // Mirrors the trailing-opaque trim in paletteCandidate, so the estimate counts only the
        // tRNS bytes that will be written.
        if (trnsLength > 0) estimate += 12 + static_cast<std::int64_t>(trnsLength);
        families.push_back({FamilyKind::indexed, depth, estimate});
    }
    const std::size_t perPixel = analysis.opaque ? 3 : 4;
    families.push_back(
        {FamilyKind::truecolour, 8, sum([&](int w) { return static_cast<std::size_t>(w) * perPixel; })});
    return families;
}

inline int signedMagnitude(std::uint8_t v) {
    // Reads a byte as two's complement and returns its magnitude, so 255 scores 1 and 250 scores
    // 6.
    return v < 128 ? v : 256 - v;
}

// The PNG Paeth predictor, breaking ties in the order left, above, upper-left.
inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Filters one row with type into out; returns the sum of the filtered bytes read as signed.
std::uint64_t filterRow(int type, const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                        std::size_t bpp, std::uint8_t* out) {
    std::uint64_t sum = 0;
    // The first bpp bytes have no left neighbour, which counts as zero; min guards rows shorter
    // than one pixel.
    const std::size_t lead = std::min(bpp, n);
    switch (type) {
        case 0:
            for (std::size_t i = 0; i < n; ++i) out[i] = row[i];
            break;
        case 1:
            for (std::size_t i = 0; i < lead; ++i) out[i] = row[i];
            // Sub subtracts the byte one pixel to the left, and the subtraction wraps mod 256.
            for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < lead; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - (above[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
            break;
        default:
            // With the left and upper-left values both zero, the predictor reduces to the byte
            // above.
            for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            for (std::size_t i = bpp; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
            break;
    }
    // A lower sum means bytes nearer zero, the usual proxy for what deflate compresses best.
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint64_t>(signedMagnitude(out[i]));
    return sum;
}

enum class FilterChoice { adaptive, none, sub };

// The filtered image: a filter-type byte, then the filtered row, for every row. Each row is
// filtered from the unfiltered row above it, so bands of rows are filtered at once.
Bytes filterRows(const Candidate& candidate, FilterChoice choice) {
    const std::size_t n = candidate.rowBytes;
    const std::size_t bpp = candidate.bytesPerPixel;
    Bytes out((n + 1) * candidate.height);
    const Bytes zeroRow(n, 0);
    constexpr std::size_t kBandBytes = 262'144;
    // One band is about 256 KiB of output, at most 256 rows and at least one. A 1,000-byte row
    // gives 261, clamped to 256.
    const std::size_t bandRows = std::clamp<std::size_t>(kBandBytes / (n + 1), 1, 256);
    ParallelTrials::inPieces(candidate.height, bandRows, [&](std::size_t first, std::size_t end) {
        // Scratch buffers belong to each band, so bands running in parallel never share them.
        std::array<Bytes, 5> trial;
        if (choice == FilterChoice::adaptive) {
            for (auto& row : trial) row.resize(n);
        }
        for (std::size_t y = first; y < end; ++y) {
            const std::uint8_t* row = candidate.scanlines.data() + y * n;
            // Row 0 is filtered against zeros. Other rows use the raw row above, never its
            // filtered form, which keeps bands independent.
            const std::uint8_t* above = y == 0 ? zeroRow.data() : row - n;
            std::uint8_t* target = out.data() + y * (n + 1);
            if (choice != FilterChoice::adaptive) {
                const int type = choice == FilterChoice::none ? 0 : 1;
                target[0] = static_cast<std::uint8_t>(type);
                filterRow(type, row, above, n, bpp, target + 1);
                continue;
            }
            int best = 0;
            std::uint64_t bestSum = 0;
            for (int type = 0; type < 5; ++type) {
                const std::uint64_t sum = filterRow(type, row, above, n, bpp, trial[type].data());
                // The strict comparison keeps the lowest filter type on ties.
                if (type == 0 || sum < bestSum) {
                    best = type;
                    bestSum = sum;
                }
            }
            target[0] = static_cast<std::uint8_t>(best);
            std::memcpy(target + 1, trial[best].data(), n);
        }
    });
    return out;
}

// Defaults are full effort; encode lowers them for large inputs and turns zopfli on.
struct Settings {
    int level = 9;
    bool everyStrategy = true;
    bool zopfli = false;
};

struct TrialInput {
    std::size_t candidate;
    std::size_t variant;
    Strategy strategy;
};

struct TrialOutcome {
    std::size_t candidate;
    std::size_t variant;
    Bytes stream;
};

// A candidate's shortest zlib stream and the filtered bytes that gave it, for zopfli to try.
struct Compressed {
    Bytes stream;
    Bytes filtered;
};

std::vector<FilterChoice> filterChoices(const Candidate& candidate) {
    std::vector<FilterChoice> choices{FilterChoice::adaptive};
    // None is tried for sub-byte depths and palettes, and sub only for palettes.
    if (candidate.bitDepth < 8 || candidate.colourType == 3) choices.push_back(FilterChoice::none);
    if (candidate.colourType == 3) choices.push_back(FilterChoice::sub);
    return choices;
}

std::size_t trialCount(const Candidate& candidate, const Settings& settings) {
    // A palette candidate at full effort gives 3 filter choices × 2 strategies = 6 trials.
    return filterChoices(candidate).size() * (settings.everyStrategy ? candidate.strategies.size() : 1);
}

// Every trial of every candidate given runs at once on the worker pool, so small frames fill the
// cores together; each candidate still takes its shortest outcome in its own trial order. None
// in a candidate's place when nothing of it compressed.
std::vector<std::optional<Compressed>> compressCandidates(std::span<const Candidate> candidates,
                                                          const Settings& settings, Statistics& statistics) {
    // Every filtered variant of every candidate in the group stays in memory until all its trials
    // finish.
    std::vector<std::vector<Bytes>> variants(candidates.size());
    std::vector<TrialInput> trials;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const Candidate& candidate = candidates[c];
        for (const auto choice : filterChoices(candidate))
            variants[c].push_back(filterRows(candidate, choice));
        for (std::size_t v = 0; v < variants[c].size(); ++v) {
            for (const auto strategy : candidate.strategies) {
                trials.push_back({c, v, strategy});
                // With everyStrategy off, only each candidate's first strategy is tried.
                if (!settings.everyStrategy) break;
            }
        }
    }
    statistics.trials += static_cast<int>(trials.size());
    auto outcomes = ParallelTrials::run(trials, [&](const TrialInput& trial) -> std::optional<TrialOutcome> {
        auto stream = Deflate::compress(variants[trial.candidate][trial.variant], settings.level,
                                        trial.strategy, Deflate::Stop::betweenChunks);
        if (!stream) return std::nullopt;
        return TrialOutcome{trial.candidate, trial.variant, std::move(*stream)};
    });
    // Pointers into outcomes, which is not changed again while they are used.
    std::vector<TrialOutcome*> best(candidates.size(), nullptr);
    for (auto& outcome : outcomes) {
        TrialOutcome*& kept = best[outcome.candidate];
        // Strict comparison: among equal sizes, the outcome met first is kept.
        if (!kept || outcome.stream.size() < kept->stream.size()) kept = &outcome;
    }
    std::vector<std::optional<Compressed>> compressed(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (!best[c]) continue;
        compressed[c] = Compressed{std::move(best[c]->stream), {}};
        // Filtered bytes are kept only when zopfli will need them; otherwise they are freed along
        // with variants.
        if (settings.zopfli) compressed[c]->filtered = std::move(variants[c][best[c]->variant]);
    }
    return compressed;
}

// Each candidate's winning variant gets a zopfli pass, all at once; a pass replaces the zlib
// stream only when strictly shorter.
void zopfliPasses(std::vector<Compressed>& compressed, Statistics& statistics) {
    // Cancellation is checked before the long zopfli work starts.
    platform::checkCancellation();
    std::vector<Bytes> inputs;
    inputs.reserve(compressed.size());
    // Filtered bytes move out here, so they are empty afterwards.
    for (auto& candidate : compressed) inputs.push_back(std::move(candidate.filtered));
    const auto started = std::chrono::steady_clock::now();
    auto streams = Deflate::zopfliZlibEach(std::move(inputs), kZopfliIterations);
    statistics.zopfliTime += std::chrono::steady_clock::now() - started;
    for (std::size_t i = 0; i < compressed.size(); ++i) {
        if (streams[i] && streams[i]->size() < compressed[i].stream.size())
            compressed[i].stream = std::move(*streams[i]);
    }
}

// For each raster, the index of the first raster with the same size and pixels (itself when it is
// the first): equal rasters make equal candidates, and so equal streams.
std::vector<std::size_t> firstEqualRasters(std::span<const PNGRaster* const> rasters) {
    std::vector<std::size_t> first(rasters.size());
    // With one raster the zero-filled vector already says the raster is its own first.
    if (rasters.size() == 1) return first;
    std::unordered_multimap<std::size_t, std::size_t> byHash;
    for (std::size_t i = 0; i < rasters.size(); ++i) {
        const PNGRaster& raster = *rasters[i];
        const auto hash = std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(raster.pixels.data()), raster.pixels.size()));
        first[i] = i;
        const auto [from, to] = byHash.equal_range(hash);
        for (auto it = from; it != to; ++it) {
            const PNGRaster& earlier = *rasters[it->second];
            // A hash match alone is not proof, and equal bytes in a different shape make a
            // different image, so size and pixels are compared as well.
            if (earlier.width == raster.width && earlier.height == raster.height &&
                earlier.pixels == raster.pixels) {
                first[i] = it->second;
                break;
            }
        }
        // Only first occurrences are indexed; repeats point at them.
        if (first[i] == i) byHash.emplace(hash, i);
    }
    return first;
}

// The chunk's 12 framing bytes plus its payload, for PLTE and tRNS only.
std::int64_t chunkOverhead(const Candidate& candidate) {
    std::int64_t overhead = 0;
    if (candidate.paletteChunk) overhead += 12 + static_cast<std::int64_t>(candidate.paletteChunk->size());
    if (candidate.transparencyChunk)
        overhead += 12 + static_cast<std::int64_t>(candidate.transparencyChunk->size());
    return overhead;
}

}  // namespace

std::optional<Encoding> encode(std::span<const PNGRaster* const> rasters, CompressionEffort effort,
                               std::int64_t zopfliLimit, bool preferZopfli) {
    // Returns nothing for no rasters. It also returns nothing when every family fails to compress.
    if (rasters.empty()) return std::nullopt;
    const Analysis analysis = analysePalette(rasters);
    auto families = candidateFamilies(rasters, analysis);
    const std::int64_t leanest =
        std::min_element(families.begin(), families.end(), [](const Family& a, const Family& b) {
            return a.estimate < b.estimate;
        })->estimate;
    // The smallest family always survives. With estimates 271 and 3,000, truecolour exceeds 542
    // and is dropped.
    std::erase_if(families, [&](const Family& family) { return family.estimate > 2 * leanest; });

    Settings settings;
    if (leanest > kFullSearchLimit) {
        settings.level = 6;
        settings.everyStrategy = false;
    }
    // Zopfli runs only at maximum effort, and then when preferred or when the smallest estimate is
    // within zopfliLimit.
    settings.zopfli = effort == CompressionEffort::maximum && (preferZopfli || leanest <= zopfliLimit);

    std::optional<Encoding> best;
    Statistics statistics;
    const auto firstEqual = firstEqualRasters(rasters);
    // Groups are flushed once their trials reach this count, so each group keeps every processor
    // busy.
    const auto processors = static_cast<std::size_t>(std::max(1, platform::activeProcessorCount()));
    for (const auto& family : families) {
        Encoding encoding;
        // One entry per distinct raster; repeats take the stream of their first.
        std::vector<Compressed> compressed;
        std::vector<std::size_t> entry(rasters.size());
        // Candidates are compressed in groups whose trials fill the pool, the group's variants
        // held meanwhile.
        std::vector<Candidate> group;
        std::size_t groupTrials = 0;
        bool complete = true;
        const auto compressGroup = [&] {
            for (auto& made : compressCandidates(group, settings, statistics)) {
                if (!made) return false;
                compressed.push_back(std::move(*made));
            }
            group.clear();
            groupTrials = 0;
            return true;
        };
        for (std::size_t i = 0; i < rasters.size() && complete; ++i) {
            if (firstEqual[i] != i) {
                // firstEqual[i] < i here, so that entry is already set.
                entry[i] = entry[firstEqual[i]];
                continue;
            }
            platform::checkCancellation();
            Candidate candidate = makeCandidate(family, *rasters[i], analysis);
            // The header comes from the first raster only. The shared analysis makes it valid for
            // every frame.
            if (i == 0) {
                encoding.total += chunkOverhead(candidate);
                encoding.header = {candidate.colourType, candidate.bitDepth,
                                   std::move(candidate.paletteChunk), std::move(candidate.transparencyChunk)};
            }
            // The index this candidate's stream will have once its group is compressed and
            // appended.
            entry[i] = compressed.size() + group.size();
            groupTrials += trialCount(candidate, settings);
            group.push_back(std::move(candidate));
            if (groupTrials >= processors) complete = compressGroup();
        }
        if (complete && !group.empty()) complete = compressGroup();
        // A family is skipped entirely if any candidate produced no stream; its partial results
        // are discarded.
        if (!complete) continue;
        if (settings.zopfli) zopfliPasses(compressed, statistics);
        std::vector<std::size_t> lastUse(compressed.size());
        // Records the last raster using each entry, so that stream is moved there and copied for
        // earlier users.
        for (std::size_t i = 0; i < rasters.size(); ++i) lastUse[entry[i]] = i;
        for (std::size_t i = 0; i < rasters.size(); ++i) {
            Bytes& stream = compressed[entry[i]].stream;
            // Repeated rasters are counted once per use, since each gets its own stream in the
            // output.
            encoding.total += static_cast<std::int64_t>(stream.size());
            encoding.streams.push_back(lastUse[entry[i]] == i ? std::move(stream) : stream);
        }
        // Strict comparison: on equal totals the earlier family in preference order wins.
        if (!best || encoding.total < best->total) best = std::move(encoding);
    }
    // Statistics cover the trials and zopfli time of every family tried, not only the winner.
    if (best) best->statistics = statistics;
    return best;
}

std::optional<Encoding> encode(std::span<const PNGRaster> rasters, CompressionEffort effort,
                               std::int64_t zopfliLimit, bool preferZopfli) {
    // The pointers refer into rasters and are used only during the nested call.
    std::vector<const PNGRaster*> pointers;
    pointers.reserve(rasters.size());
    for (const auto& raster : rasters) pointers.push_back(&raster);
    return encode(std::span<const PNGRaster* const>(pointers), effort, zopfliLimit, preferZopfli);
}

// IHDR is width and height as big-endian 32-bit values, then bit depth, colour type, and three
// zero bytes for compression, filter and interlace.
std::vector<PNGChunk> headerChunks(const Header& header, int width, int height,
                                   std::span<const PNGChunk> kept) {
    Bytes ihdr;
    for (const int value : {width, height}) {
        const auto bytes = bigEndianUInt32Bytes(static_cast<std::uint32_t>(value));
        ihdr.insert(ihdr.end(), bytes.begin(), bytes.end());
    }
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(header.bitDepth), header.colourType, 0, 0, 0});
    std::vector<PNGChunk> chunks{{"IHDR", std::move(ihdr)}};
    const auto isColour = [](const PNGChunk& chunk) {
        return chunkTypeIn(PNGChunk::colourChunkTypes, chunk.type);
    };
    // Kept chunks whose type is in colourChunkTypes come before PLTE and tRNS, and all others
    // after; each group keeps its given order.
    for (const auto& chunk : kept) {
        if (isColour(chunk)) chunks.push_back(chunk);
    }
    if (header.paletteChunk) chunks.push_back({"PLTE", *header.paletteChunk});
    if (header.transparencyChunk) chunks.push_back({"tRNS", *header.transparencyChunk});
    for (const auto& chunk : kept) {
        if (!isColour(chunk)) chunks.push_back(chunk);
    }
    return chunks;
}

bool hasCanonicalPalette(std::span<const PNGChunk> chunks) {
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().data.size() < 13 ||
        chunks.front().data[9] != 3) {
        return false;
    }
    const auto find = [&](std::string_view type) {
        const auto it =
            std::find_if(chunks.begin(), chunks.end(), [&](const PNGChunk& c) { return c.type == type; });
        return it == chunks.end() ? nullptr : &*it;
    };
    const PNGChunk* plte = find("PLTE");
    if (!plte || plte->data.empty() || plte->data.size() % 3 != 0) return false;
    const PNGChunk* trns = find("tRNS");
    std::vector<std::uint32_t> entries;
    entries.reserve(plte->data.size() / 3);
    for (std::size_t i = 0; i < plte->data.size() / 3; ++i) {
        // A palette entry with no tRNS byte counts as fully opaque, as it would in decoding.
        const std::uint8_t alpha = trns && i < trns->data.size() ? trns->data[i] : 255;
        entries.push_back((std::uint32_t{plte->data[3 * i]} << 24) |
                          (std::uint32_t{plte->data[3 * i + 1]} << 16) |
                          (std::uint32_t{plte->data[3 * i + 2]} << 8) | alpha);
    }
    auto sorted = entries;
    sortPalette(sorted);
    // True only when entries are distinct and already in the order sortPalette produces, which is
    // the order paletteCandidate writes.
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end() && sorted == entries;
}

}  // namespace zorvane::PNGEncoder
