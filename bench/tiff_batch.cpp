// The TIFF codec on a 50 MP page through the batch driver, at standard and at maximum effort
// (a dry run: the candidate is written and proved, the original stays).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/scratch_folder.h"

namespace {

// 8,660 × 5,774 RGB: a scan-like page, smooth with a little noise, uncompressed.
class Page {
public:
    Page() {
        brimvaler_bench::runFixtureCommand(
            "convert -seed 3 -size 866x577 plasma:fractal -attenuate 0.1 +noise Gaussian "
            "-resize 8660x5774! -depth 8 -compress none '" +
            path().string() + "'");
    }
    std::filesystem::path path() const { return folder_ / "page.tif"; }

private:
    brimvaler_bench::ScratchFolder folder_{"brimvaler-tiff-bench"};
};

void TIFFCodecThroughTheBatchDriver(benchmark::State& state) {
    static Page page;
    const std::string effort = state.range(0) ? "maximum" : "standard";
    const std::string command = brimvaler_bench::batchDriver().string() + " --dry-run --effort " + effort +
                                " '" + page.path().string() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("the batch driver failed");
    }
    state.SetLabel(effort);
    state.counters["MP/s"] =
        benchmark::Counter(8660.0 * 5774.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(TIFFCodecThroughTheBatchDriver)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
