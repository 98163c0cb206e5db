// Kernels the engine runs for every file: the content digest that proves an original unchanged
// (four times per commit) and content detection.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/files/file_version.h"
#include "engine/vocabulary/media_format.h"

namespace {

namespace fs = std::filesystem;

// A file of random bytes in the temporary folder, removed at the end.
class ScratchFile {
public:
    explicit ScratchFile(std::size_t bytes) {
        std::vector<char> chunk(1 << 20);
        std::mt19937_64 random(7);
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t done = 0; done < bytes; done += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>(random());
            out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - done)));
        }
    }
    const fs::path& path() const { return path_; }

private:
    brimvaler_bench::ScratchFolder folder_{"brimvaler-bench"};
    fs::path path_ = folder_ / "random.bin";
};

void ContentDigest(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
    ScratchFile file(bytes);
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::contentDigest(file.path()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(ContentDigest)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

void ContentDigestWithExcludedRange(benchmark::State& state) {
    const std::size_t bytes = 64 << 20;
    ScratchFile file(bytes);
    const zorvane::ByteRange trailer{bytes - 120, bytes};
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::contentDigest(file.path(), trailer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(ContentDigestWithExcludedRange)->Unit(benchmark::kMillisecond);

void DetectInBytes(benchmark::State& state) {
    // The slowest road through detection: no image, audio or video signature, no PDF marker, an
    // SVG behind a long comment.
    std::string text = "<?xml version=\"1.0\"?>\n<!--" + std::string(900, 'x') + "-->\n<svg/>";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::MediaFormat::detectInBytes(bytes));
}
BENCHMARK(DetectInBytes);

}  // namespace

BENCHMARK_MAIN();
