// Time per frame of the animated WebP conversion on a 100-frame 500 × 500 GIF whose frames all
// differ (a textured picture morphing into its turned copy), so every frame is encoded whole.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/scratch_folder.h"
#include "engine/images/animated_webp_conversion.h"

namespace {

namespace fs = std::filesystem;

class Fixture {
public:
    Fixture() {
        brimvaler_bench::runFixtureCommand(
            "convert -size 500x500 gradient:red-blue -swirl 90 \\( +clone -rotate 180 \\) -morph 98 +dither "
            "-colors 64 -delay 10 -loop 0 '" +
            gif().string() + "'");
    }
    fs::path gif() const { return dir_ / "animation.gif"; }

private:
    brimvaler_bench::ScratchFolder dir_{"brimvaler-webp-bench"};
};

void AnimatedWebPFromGIF100Frames(benchmark::State& state) {
    static const Fixture fixture;
    constexpr int frames = 100;
    for (auto _ : state) {
        const auto outcome = zorvane::exportAnimatedWebPFromGIF(fixture.gif());
        state.PauseTiming();
        const auto& destination = outcome.result.destination();
        if (destination.empty()) throw std::runtime_error("no copy");
        fs::remove(destination);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["secondsPerFrame"] = benchmark::Counter(
        double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(AnimatedWebPFromGIF100Frames)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
