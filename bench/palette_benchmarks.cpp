// The palette quantiser on a 12 MP photo (per trial, in total, and its peak heap beside the batch
// width) and the GIF writer's LZW coder.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/bench_images.h"
#include "engine/images/gif/gif_frame_builder.h"
#include "engine/images/palette/palette_quantizer.h"

namespace {

// Heap bytes in use and their peak since the last reset, counted by the replaced operator new.
std::atomic<std::int64_t> heapInUse{0};
std::atomic<std::int64_t> heapPeak{0};

void noteAllocation(std::int64_t bytes) {
    const std::int64_t now = heapInUse.fetch_add(bytes) + bytes;
    std::int64_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size + 16);
    if (!block) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    noteAllocation(static_cast<std::int64_t>(size));
    return static_cast<char*>(block) + 16;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    void* block = static_cast<char*>(pointer) - 16;
    heapInUse.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
    std::free(block);
}
#pragma GCC diagnostic pop
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

namespace PaletteQuantizer = zorvane::PaletteQuantizer;
namespace GIFFrameBuilder = zorvane::GIFFrameBuilder;

const std::vector<std::uint8_t>& photo12() {
    static const auto pixels = brimvaler_bench::photoPixels(4000, 3000);
    return pixels;
}

// Args: minimum quality (the 256 trial alone passes 0 … the first batch passes at 0).
void QuantizerTotal(benchmark::State& state) {
    const auto& pixels = photo12();
    const double minimum = static_cast<double>(state.range(0));
    double quality = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapInUse.load();
        heapPeak.store(before);
        const auto result = PaletteQuantizer::quantize(4000, 3000, pixels, minimum, 0.5, 0.75);
        peak = heapPeak.load() - before;
        quality = result ? result->quality : -1;
        benchmark::DoNotOptimize(result);
    }
    state.counters["quality"] = quality;
    state.counters["peak MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["batch width"] = PaletteQuantizer::detail::batchWidth(std::int64_t(pixels.size()));
}
BENCHMARK(QuantizerTotal)
    ->Arg(0)
    ->Arg(92)
    ->Arg(101)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A 1600 × 1200 photo whose colours spread over every hue (light, tint and shade vary apart) with
// sensor-like noise: far more distinct colours than the 12 MP photo, as real photos have.
const std::vector<std::uint8_t>& colourfulPhoto() {
    static const auto pixels = [] {
        std::vector<std::uint8_t> made(std::size_t(1600) * 1200 * 4);
        std::mt19937 random(5);
        std::uint8_t* p = made.data();
        for (int y = 0; y < 1200; ++y) {
            for (int x = 0; x < 1600; ++x, p += 4) {
                const double u = x / 1600.0;
                const double v = y / 1200.0;
                const double field[3] = {std::sin(7 * u + 3 * v), std::sin(5 * v - 4 * u + 1), std::cos(9 * u * v + 2 * u)};
                for (int c = 0; c < 3; ++c) {
                    const double value = 128 + 110 * field[c] + static_cast<int>(random() % 13) - 6;
                    p[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
                }
                p[3] = 255;
            }
        }
        return made;
    }();
    return pixels;
}

// Every trial on the colourful photo (no size reaches a quality over 100); the checksum of the
// output shows a faster build still writes the same pixels.
void QuantizerColourful(benchmark::State& state) {
    const auto& pixels = colourfulPhoto();
    std::uint32_t checksum = 2166136261u;
    for (auto _ : state) {
        const auto result = PaletteQuantizer::quantize(1600, 1200, pixels, 101, 0.5, 0.75);
        checksum = 2166136261u;
        if (result) {
            for (const auto byte : result->pixels) checksum = (checksum ^ byte) * 16777619u;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["checksum"] = checksum;
}
BENCHMARK(QuantizerColourful)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One trial of size k on the photo, its stages timed apart.
void QuantizerTrial(benchmark::State& state) {
    namespace detail = PaletteQuantizer::detail;
    const auto& pixels = photo12();
    const auto importance = detail::importanceMap(4000, 3000, pixels);
    const auto list = detail::gatherColours(pixels, importance);
    const int k = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto palette = detail::buildPalette(list, k, 10);
        for (auto& entry : palette) entry = detail::toSRGB(entry);
        benchmark::DoNotOptimize(detail::remap(4000, 3000, pixels, palette, importance, 0.75));
    }
    state.counters["colours"] = static_cast<double>(list.size());
}
BENCHMARK(QuantizerTrial)->Arg(24)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);

void QuantizerStages(benchmark::State& state) {
    namespace detail = PaletteQuantizer::detail;
    const auto& pixels = photo12();
    for (auto _ : state) {
        const auto importance = detail::importanceMap(4000, 3000, pixels);
        benchmark::DoNotOptimize(detail::gatherColours(pixels, importance));
    }
}
BENCHMARK(QuantizerStages)->Unit(benchmark::kMillisecond)->Iterations(1);

// Args: 0 random indices over 256 colours, 1 an image-like run structure over 64 colours.
void LZWEncode(benchmark::State& state) {
    std::vector<std::uint8_t> indices(16 << 20);
    std::mt19937 random(3);
    if (state.range(0) == 0) {
        for (auto& index : indices) index = static_cast<std::uint8_t>(random());
    } else {
        std::uint8_t colour = 0;
        for (auto& index : indices) {
            if (random() % 8 == 0) colour = static_cast<std::uint8_t>(random() % 64);
            index = colour;
        }
    }
    const int codeSize = state.range(0) == 0 ? 8 : 6;
    for (auto _ : state) benchmark::DoNotOptimize(GIFFrameBuilder::encodeLZW(indices, codeSize));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(indices.size()));
}
BENCHMARK(LZWEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
