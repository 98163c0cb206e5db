// Audio conversion: a generated 5-minute 44.1 kHz stereo FLAC encoded to an M4A and its copy checked,
// and the passthrough extraction of a 5-minute MP4's AAC sound with its check, each as seconds of
// audio per second of wall time.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>

#include "bench/scratch_folder.h"
#include "engine/audio/audio_export.h"

namespace {

namespace fs = std::filesystem;
constexpr double sourceSeconds = 300;

brimvaler_bench::ScratchFolder& scratch() {
    static brimvaler_bench::ScratchFolder folder("brimvaler-bench-audio-export");
    return folder;
}

// Made once; empty when ffmpeg failed.
fs::path fixture(const std::string& name, const std::string& options) {
    const auto path = scratch() / name;
    if (fs::exists(path)) return path;
    try {
        brimvaler_bench::runFixtureCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=300 -f "
            "lavfi "
            "-i anoisesrc=sample_rate=44100:amplitude=0.05:duration=300 " +
            options + " " + path.string());
    } catch (const std::exception&) {
        return {};
    }
    return path;
}

void measure(
    benchmark::State& state, const fs::path& source,
    const std::function<zorvane::AudioExport::ExpectedAudio(const fs::path&, const fs::path&)>& write) {
    if (source.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    const auto candidate = scratch() / "candidate.m4a";
    for (auto _ : state) {
        fs::remove(candidate);
        const auto expected = write(source, candidate);
        zorvane::AudioExport::validate(candidate, expected);
    }
    state.counters["audio s/s"] = benchmark::Counter(sourceSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void flacToM4A(benchmark::State& state) {
    measure(state, fixture("song.flac", "-filter_complex amix=inputs=2 -ac 2"), zorvane::AudioExport::encode);
}
BENCHMARK(flacToM4A)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void extractAAC(benchmark::State& state) {
    measure(state,
            fixture("clip.mp4",
                    "-f lavfi -i color=black:size=64x48:rate=5:duration=300 -filter_complex "
                    "amix=inputs=2 -ac 2 -c:a aac -b:a 160k -c:v libx264 -pix_fmt yuv420p"),
            zorvane::AudioExport::extractTrack);
}
BENCHMARK(extractAAC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
