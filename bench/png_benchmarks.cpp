// The PNG kernels: the encoder's search on a photo and a screenshot, deflate and inflate, and
// raster decoding.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "bench/bench_images.h"
#include "engine/images/core/deflate.h"
#include "engine/images/png/png_encoder.h"
#include "engine/images/png/png_raster.h"
#include "platform/runtime/work_priority.h"

namespace {

// The engine works on background threads (batch scheduling, a higher nice value), and so do the
// worker pool's helpers; the benchmark's own thread joins them, or on a loaded machine it would
// favour whatever work stays on it.
const bool inBackground = (platform::runAsBackgroundWork(), true);

using zorvane::CompressionEffort;
using zorvane::PNGRaster;
namespace Deflate = zorvane::Deflate;
namespace PNGEncoder = zorvane::PNGEncoder;

// A 12 MP photo stand-in and a 4K screenshot stand-in.
const PNGRaster& photo() {
    static const PNGRaster raster{4000, 3000, brimvaler_bench::photoPixels(4000, 3000), false, false};
    return raster;
}

const PNGRaster& screenshot() {
    static const PNGRaster raster{3840, 2160, brimvaler_bench::screenshotPixels(3840, 2160), false, false};
    return raster;
}

const PNGRaster& image(int which) {
    return which == 0 ? photo() : screenshot();
}

// Args: image (0 photo, 1 screenshot), effort (0 standard, 1 maximum), hard (zopfli preferred).
void PNGEncoderEncode(benchmark::State& state) {
    const PNGRaster& raster = image(static_cast<int>(state.range(0)));
    const CompressionEffort effort =
        state.range(1) ? CompressionEffort::maximum : CompressionEffort::standard;
    const bool hard = state.range(2) != 0;
    state.SetLabel(std::string(state.range(0) ? "screenshot" : "photo") + (hard ? " hard" : ""));
    int trials = 0;
    std::chrono::steady_clock::duration zopfli{};
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto encoding =
            PNGEncoder::encode(std::span<const PNGRaster>(&raster, 1), effort, hard ? 0 : 2'097'152, hard);
        total += std::chrono::steady_clock::now() - started;
        benchmark::DoNotOptimize(encoding);
        trials = encoding->statistics.trials;
        zopfli += encoding->statistics.zopfliTime;
    }
    const double megapixels = raster.width * static_cast<double>(raster.height) / 1e6;
    state.counters["MP/s"] =
        benchmark::Counter(megapixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["trials"] = trials;
    state.counters["zopfli share"] =
        total.count() > 0 ? static_cast<double>(zopfli.count()) / static_cast<double>(total.count()) : 0;
}
BENCHMARK(PNGEncoderEncode)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Sixteen distinct 480 × 320 frames cut from the photo stand-in, as an APNG's changed rectangles.
const std::vector<PNGRaster>& animationFrames() {
    static const std::vector<PNGRaster> frames = [] {
        std::vector<PNGRaster> made;
        const PNGRaster& source = photo();
        for (int i = 0; i < 16; ++i) {
            PNGRaster frame{480, 320, {}, false, false};
            const int left = 200 * i;
            const int top = 150 * (i % 4);
            for (int y = 0; y < frame.height; ++y) {
                const auto row = source.pixels.begin() + (std::ptrdiff_t(top + y) * source.width + left) * 4;
                frame.pixels.insert(frame.pixels.end(), row, row + frame.width * 4);
            }
            made.push_back(std::move(frame));
        }
        return made;
    }();
    return frames;
}

// Args: effort (0 standard, 1 maximum), hard (zopfli preferred). All frames in one call, as the
// APNG writer makes it.
void PNGEncoderEncodeAnimation(benchmark::State& state) {
    const auto& frames = animationFrames();
    const CompressionEffort effort =
        state.range(0) ? CompressionEffort::maximum : CompressionEffort::standard;
    const bool hard = state.range(1) != 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto encoding =
            PNGEncoder::encode(std::span<const PNGRaster>(frames), effort, hard ? 0 : 2'097'152, hard);
        bytes = encoding->total;
        benchmark::DoNotOptimize(encoding);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PNGEncoderEncodeAnimation)
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Args: level, strategy (0 standard, 1 filtered, 2 run-length).
void DeflateCompress(benchmark::State& state) {
    const auto& bytes = photo().pixels;
    const std::span<const std::uint8_t> data(bytes.data(), 16 << 20);
    const auto strategy = Deflate::allStrategies[state.range(1)];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Deflate::compress(data, static_cast<std::int32_t>(state.range(0)), strategy));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(DeflateCompress)
    ->Args({6, 0})
    ->Args({9, 0})
    ->Args({9, 1})
    ->Args({9, 2})
    ->Unit(benchmark::kMillisecond);

// Arg: mebibytes of the screenshot stand-in (zopfli works on master blocks of a million bytes).
void DeflateZopfli(benchmark::State& state) {
    const auto& bytes = screenshot().pixels;
    const std::span<const std::uint8_t> data(bytes.data(), static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) benchmark::DoNotOptimize(Deflate::zopfliZlib(data, 5));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(DeflateZopfli)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void DeflateInflate(benchmark::State& state) {
    const auto& bytes = photo().pixels;
    const std::span<const std::uint8_t> data(bytes.data(), 16 << 20);
    const auto stream = *Deflate::compress(data, 6, Deflate::Strategy::standard);
    for (auto _ : state)
        benchmark::DoNotOptimize(Deflate::inflate(stream, static_cast<std::int64_t>(data.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(DeflateInflate)->Unit(benchmark::kMillisecond);

// Args: image (0 photo, 1 screenshot), as the encoder wrote it.
void PNGRasterDecode(benchmark::State& state) {
    const PNGRaster& raster = image(static_cast<int>(state.range(0)));
    const auto encoding =
        PNGEncoder::encode(std::span<const PNGRaster>(&raster, 1), CompressionEffort::standard, 0, false);
    auto chunks = PNGEncoder::headerChunks(encoding->header, raster.width, raster.height, {});
    chunks.push_back({"IDAT", encoding->streams[0]});
    chunks.push_back({"IEND", {}});
    for (auto _ : state) benchmark::DoNotOptimize(PNGRaster::decode(chunks, false));
    const double megapixels = raster.width * static_cast<double>(raster.height) / 1e6;
    state.counters["MP/s"] =
        benchmark::Counter(megapixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PNGRasterDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
