// The TIFF codec on a 50 MP page through the batch driver, at standard and at maximum effort
// (a dry run: the candidate is written and proved, the original stays).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

class Page {
public:
    Page() {
        std::string pattern = (fs::temp_directory_path() / "brimvaler-tiff-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        // 8,660 × 5,774 RGB: a scan-like page, smooth with a little noise, uncompressed.
        const std::string command =
            "convert -seed 3 -size 866x577 plasma:fractal -attenuate 0.1 +noise Gaussian "
            "-resize 8660x5774! -depth 8 -compress none '" +
            path().string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    }
    ~Page() { fs::remove_all(dir_); }
    fs::path path() const { return dir_ / "page.tif"; }

private:
    fs::path dir_;
};

void TIFFCodecThroughTheBatchDriver(benchmark::State& state) {
    static Page page;
    const std::string effort = state.range(0) ? "maximum" : "standard";
    const std::string command = std::string(BRIMVALER_BATCH_DRIVER) + " --dry-run --effort " + effort + " '" +
                                page.path().string() + "' >/dev/null";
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
