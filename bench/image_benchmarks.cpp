// Megapixels per second of decoding through the image layer and of the inspector, which decodes
// every frame: a 24 MP JPEG, a 12 MP PNG and a 100-frame GIF.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/scratch_folder.h"
#include "engine/images/core/image_size_reader.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_source.h"

namespace {

namespace fs = std::filesystem;
using brimvaler_bench::runFixtureCommand;
using brimvaler_bench::ScratchFolder;

class Fixtures {
public:
    Fixtures() {
        // The 1500×1000 noisy swirl is resized to 6000×4000, which gives the 24 MP used below.
        runFixtureCommand("convert -size 1500x1000 gradient:red-blue -swirl 180 -attenuate 0.3 +noise Gaussian "
            "-resize 6000x4000! -quality 90 '" +
            jpeg().string() + "'");
        // One 500×500 frame plus 99 duplicates makes 100 frames, 25 MP in total.
        runFixtureCommand("convert -size 500x500 gradient:red-blue -swirl 90 +dither -colors 64 -duplicate 99 -delay 10 "
            "-loop 0 '" +
            gif().string() + "'");
        writePNG();
    }
    fs::path jpeg() const { return dir_ / "photo.jpg"; }
    fs::path png() const { return dir_ / "screen.png"; }
    fs::path gif() const { return dir_ / "animation.gif"; }

private:
    // 4000 × 3000 RGB with smooth areas and some noise, written by the PNG destination.
    void writePNG() const {
        platform::image::Image image;
        image.width = 4000;
        image.height = 3000;
        image.componentsPerPixel = 3;
        // The row stride is 4000 pixels × 3 components = 12,000 bytes, and 3000 rows make the
        // 36,000,000 bytes below.
        image.bytesPerRow = 12000;
        image.data.resize(36000000);
        std::uint32_t seed = 7;
        for (std::size_t y = 0; y < 3000; ++y) {
            for (std::size_t x = 0; x < 4000; ++x) {
                // This linear congruential step supplies the noise, seeded at 7 so the PNG is
                // identical on every run.
                seed = seed * 1664525 + 1013904223;
                std::uint8_t* p = image.data.data() + y * 12000 + x * 3;
                // Dividing by 16 and 12 keeps both ramps below 256: x ≤ 3999 gives 249, and y ≤
                // 2999 gives 249.
                p[0] = static_cast<std::uint8_t>(x / 16);
                p[1] = static_cast<std::uint8_t>(y / 12);
                // Only pixels where (x+y) is divisible by 7 take the top byte of the seed. All
                // others stay at 128, which keeps most areas smooth.
                p[2] = static_cast<std::uint8_t>((x + y) % 7 == 0 ? seed >> 24 : 128);
            }
        }
        auto destination = platform::image::ImageDestination::create(png(), platform::image::types::png, 1);
        // Any failed step throws, and the exception escapes from the first benchmark that calls
        // fixtures().
        if (!destination || !destination->addImage(image, {}) || !destination->finalize()) {
            throw std::runtime_error("png");
        }
    }
    ScratchFolder dir_{"brimvaler-image-bench"};
};

const Fixtures& fixtures() {
    // The fixtures are built once, on first use, so their generation cost never enters a timing
    // loop.
    static const Fixtures shared;
    return shared;
}

void reportMegapixels(benchmark::State& state, double megapixelsPerIteration) {
    // kIsRate divides the total megapixels by elapsed time, which yields megapixels per second.
    state.counters["MP/s"] = benchmark::Counter(
        megapixelsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void decodeAll(benchmark::State& state, const fs::path& path, double megapixels) {
    for (auto _ : state) {
        auto source =
            platform::image::ImageSource::createWithFile(path, {.byteLimit = std::uint64_t{4} << 30});
        // On failure the iteration still completes, and the null check in the loop condition skips
        // decoding.
        if (!source) state.SkipWithError("no source");
        // Every frame is decoded, so the GIF costs 100 decodes per iteration.
        for (std::size_t i = 0; source && i < source->count(); ++i)
            benchmark::DoNotOptimize(source->decodeFrame(i));
    }
    reportMegapixels(state, megapixels);
}

void inspect(benchmark::State& state, const fs::path& path, double megapixels) {
    const zorvane::ImageIOInspector inspector;
    for (auto _ : state) benchmark::DoNotOptimize(inspector.inspect(path));
    reportMegapixels(state, megapixels);
}

void DecodeJPEG24MP(benchmark::State& state) {
    decodeAll(state, fixtures().jpeg(), 24);
}
void DecodePNG12MP(benchmark::State& state) {
    decodeAll(state, fixtures().png(), 12);
}
void DecodeGIF100Frames(benchmark::State& state) {
    // The 25 comes from 100 frames × 500 × 500 pixels.
    decodeAll(state, fixtures().gif(), 25);
}
void InspectJPEG24MP(benchmark::State& state) {
    inspect(state, fixtures().jpeg(), 24);
}
void InspectPNG12MP(benchmark::State& state) {
    inspect(state, fixtures().png(), 12);
}
void InspectGIF100Frames(benchmark::State& state) {
    inspect(state, fixtures().gif(), 25);
}

BENCHMARK(DecodeJPEG24MP)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodePNG12MP)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeGIF100Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(InspectJPEG24MP)->Unit(benchmark::kMillisecond);
BENCHMARK(InspectPNG12MP)->Unit(benchmark::kMillisecond);
BENCHMARK(InspectGIF100Frames)->Unit(benchmark::kMillisecond);

}  // namespace
