// Audio recompression: a generated 60-second 48 kHz stereo AAC M4A re-encoded at optimal, and the
// check of its candidate, as seconds of audio per second of wall time.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench/scratch_folder.h"
#include "engine/audio/audio_compressor.h"

namespace {

namespace fs = std::filesystem;
// This is the generated song's length in seconds. It turns iterations into seconds of audio
// processed per second.
constexpr double songSeconds = 60;

// Makes the fixture song once per process in a scratch folder. It returns an empty path when the
// command reports failure, so both benchmarks skip instead of timing nothing.
const fs::path& song() {
    static brimvaler_bench::ScratchFolder folder("brimvaler-bench-audio");
    static const fs::path path = [] {
        const auto made = folder / "song.m4a";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -f "
            "lavfi "
            "-i anoisesrc=sample_rate=48000:amplitude=0.05:duration=60 -filter_complex amix=inputs=2 -ac 2 "
            "-c:a aac -b:a 256k " +
            made.string();
        // Any non-zero status from std::system leaves the path empty.
        return std::system(command.c_str()) == 0 ? made : fs::path();
    }();
    return path;
}

void recompress(benchmark::State& state) {
    if (song().empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    // The candidate sits beside the song and is removed before each run, so every compression
    // writes a fresh file.
    const auto candidate = song().parent_path() / "candidate.m4a";
    for (auto _ : state) {
        fs::remove(candidate);
        zorvane::AudioCompressor().compress(song(), candidate, zorvane::CompressionLevel::optimal,
                                            zorvane::CompressionEffort::standard);
    }
    // kIsRate divides by elapsed time. For example, 3 iterations over 2 s report 60 × 3 / 2 = 90
    // audio s/s.
    state.counters["audio s/s"] = benchmark::Counter(songSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
// UseRealTime measures the rate against wall time rather than this thread's CPU time.
BENCHMARK(recompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void validate(benchmark::State& state) {
    if (song().empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    const auto candidate = song().parent_path() / "checked.m4a";
    // The candidate is made once before the loop, so only validateCandidate is timed.
    fs::remove(candidate);
    zorvane::AudioCompressor().compress(song(), candidate, zorvane::CompressionLevel::optimal,
                                        zorvane::CompressionEffort::standard);
    for (auto _ : state) zorvane::AudioCompressor::validateCandidate(song(), candidate);
    state.counters["audio s/s"] = benchmark::Counter(songSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(validate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main for these two benchmarks.
BENCHMARK_MAIN();
