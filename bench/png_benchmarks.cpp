// The PNG kernels: the encoder's search on a photo and a screenshot, deflate and inflate, and
// raster decoding.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "engine/images/core/deflate.h"
#include "engine/images/png/png_encoder.h"
#include "engine/images/png/png_raster.h"

namespace {

using zorvane::CompressionEffort;
using zorvane::PNGRaster;
namespace Deflate = zorvane::Deflate;
namespace PNGEncoder = zorvane::PNGEncoder;

// A 12 MP photo stand-in: smooth light and colour fields with sensor-like noise, over 256 colours.
const PNGRaster& photo() {
    static const PNGRaster raster = [] {
        PNGRaster r;
        r.width = 4000;
        r.height = 3000;
        r.pixels.resize(std::size_t{4000} * 3000 * 4);
        std::mt19937 random(12);
        std::uint8_t* p = r.pixels.data();
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x, p += 4) {
                const double u = x / 4000.0;
                const double v = y / 3000.0;
                const double light = 0.5 + 0.35 * std::sin(6 * u + 2 * v) * std::cos(4 * v);
                const auto channel = [&](double tint) {
                    const double value = 255 * light * tint + static_cast<int>(random() % 9) - 4;
                    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
                };
                p[0] = channel(0.9 + 0.1 * u);
                p[1] = channel(0.8);
                p[2] = channel(0.6 + 0.3 * v);
                p[3] = 255;
            }
        }
        return r;
    }();
    return raster;
}

// A 4K screenshot stand-in: flat panels, a toolbar and rows of glyph-like marks in a few colours.
const PNGRaster& screenshot() {
    static const PNGRaster raster = [] {
        PNGRaster r;
        r.width = 3840;
        r.height = 2160;
        r.pixels.resize(std::size_t{3840} * 2160 * 4);
        std::mt19937 random(4);
        const std::uint8_t ink[4][3] = {{30, 30, 30}, {20, 90, 200}, {120, 120, 120}, {200, 40, 40}};
        std::uint8_t* p = r.pixels.data();
        for (int y = 0; y < r.height; ++y) {
            const int line = y / 36;
            const std::uint32_t lineSeed = static_cast<std::uint32_t>(line) * 2654435761u;
            for (int x = 0; x < r.width; ++x, p += 4) {
                std::uint8_t c[3] = {246, 246, 248};
                if (y < 120) {
                    c[0] = c[1] = static_cast<std::uint8_t>(220 + y / 12);
                    c[2] = 230;
                } else if (x < 600) {
                    c[0] = 232, c[1] = 236, c[2] = 240;
                }
                const int glyph = x / 18;
                const std::uint32_t hash = (lineSeed ^ static_cast<std::uint32_t>(glyph) * 40503u) >> 7;
                const int gx = x % 18;
                const int gy = y % 36;
                if (y >= 120 && gy > 8 && gy < 30 && gx > 2 && gx < 15 && (hash % 7) != 0 &&
                    ((hash >> (gx + gy % 5)) & 1)) {
                    const auto* k = ink[(hash >> 3) % 4];
                    c[0] = k[0], c[1] = k[1], c[2] = k[2];
                }
                p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
            }
        }
        static_cast<void>(random);
        return r;
    }();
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

void DeflateZopfli(benchmark::State& state) {
    const auto& bytes = screenshot().pixels;
    const std::span<const std::uint8_t> data(bytes.data(), 1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(Deflate::zopfliZlib(data, 5));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(DeflateZopfli)->Unit(benchmark::kMillisecond)->Iterations(1);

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
