// The JPEG codec's kernels: the lossless pass and the lossy road on a 24 MP photo (megapixels per
// second and bytes saved), and the quality estimate and metadata trimming on a 20 MB file.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/scratch_folder.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/jpeg/jpeg_metadata.h"
#include "engine/images/jpeg/jpeg_quality.h"
#include "platform/fs/bounded_read.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr double photoPixels = 6000.0 * 4000.0;

// The fixtures, made once: a 24 MP photo-like picture at quality 92, and a 20 MB one at quality
// 100 with Exif.
class Photos {
public:
    Photos() {
        using brimvaler_bench::runFixtureCommand;
        runFixtureCommand(
            "convert -seed 11 -size 1500x1000 plasma:fractal -attenuate 0.2 +noise Gaussian "
            "-resize 6000x4000! -quality 92 '" +
            photo().string() + "'");
        runFixtureCommand("convert -seed 12 -size 6000x4000 xc: +noise Random -quality 100 '" +
                          large().string() + "'");
        runFixtureCommand(
            "exiftool -q -overwrite_original -Make=Maker -GPSLatitude=48.1 -GPSLatitudeRef=N '" +
            large().string() + "'");
        photoBytes = platform::fs::readFileUpTo(photo(), std::size_t{1} << 30);
        largeBytes = platform::fs::readFileUpTo(large(), std::size_t{1} << 30);
    }
    fs::path photo() const { return folder / "photo.jpg"; }
    fs::path large() const { return folder / "large.jpg"; }
    fs::path output() const { return folder / "out.jpg"; }

    const brimvaler_bench::ScratchFolder folder{"brimvaler-jpeg-bench"};
    Bytes photoBytes;
    Bytes largeBytes;
};

Photos& photos() {
    static Photos instance;
    return instance;
}

void LosslessPass(benchmark::State& state) {
    const Bytes& input = photos().photoBytes;
    std::size_t saved = 0;
    for (auto _ : state) {
        const auto out = zorvane::optimizeJPEGLosslessly(input);
        if (!out) state.SkipWithError("the lossless pass failed");
        saved = out ? input.size() - out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.counters["MP/s"] =
        benchmark::Counter(photoPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytesSaved"] = static_cast<double>(saved);
}
BENCHMARK(LosslessPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void LossyRoad(benchmark::State& state) {
    const auto& p = photos();
    std::size_t saved = 0;
    for (auto _ : state) {
        const auto output = zorvane::JPEGCodec().encode(
            p.photo(), p.output(), zorvane::CompressionLevel::optimal,
            zorvane::MetadataPolicy::forLevel(zorvane::CompressionLevel::optimal));
        benchmark::DoNotOptimize(output);
        saved = p.photoBytes.size() - static_cast<std::size_t>(fs::file_size(p.output()));
    }
    state.counters["MP/s"] =
        benchmark::Counter(photoPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytesSaved"] = static_cast<double>(saved);
}
BENCHMARK(LossyRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void EstimateQuality(benchmark::State& state) {
    const Bytes& input = photos().largeBytes;
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::estimateJPEGQuality(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(EstimateQuality);

void StripMetadata(benchmark::State& state) {
    const Bytes& input = photos().largeBytes;
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::stripJPEGMetadata(true, false, false, input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(StripMetadata)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
