// The media layer's read side: describing a 2 GiB movie from its boxes, reading stored samples, and
// decoding 1080p H.264 through the reader.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/media/reader.h"
#include "engine/video/video_validation.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

bool ffmpeg(const std::string& arguments) {
    return std::system(("ffmpeg -nostdin -v error -y " + arguments).c_str()) == 0;
}

Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A small movie whose media data is followed by a 2 GiB sparse free box before its movie box, so
// the chunk offsets stay right and the file is 2 GiB long.
fs::path sparseMovie(const brimvaler_bench::ScratchFolder& folder) {
    const auto clip = folder / "clip.mp4";
    if (!ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p " +
                clip.string())) {
        return {};
    }
    const Bytes bytes = readAll(clip);
    std::size_t at = 0, movie = 0;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        if (std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) == "moov") movie = at;
        if (size < 8) break;
        at += size;
    }
    const auto path = folder / "large.mp4";
    constexpr std::uint64_t gap = 2ull << 30;
    Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(movie));
    for (const char c : std::string("\0\0\0\1free", 8)) head.push_back(static_cast<std::uint8_t>(c));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(gap >> shift));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), file);
    std::fclose(file);
    fs::resize_file(path, head.size() + gap - 16);
    file = std::fopen(path.c_str(), "ab");
    std::fwrite(bytes.data() + movie, 1, bytes.size() - movie, file);
    std::fclose(file);
    return path;
}

void inspectSparseMovie(benchmark::State& state) {
    brimvaler_bench::ScratchFolder folder("brimvaler-bench-media");
    const auto path = sparseMovie(folder);
    if (path.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::VideoInspector::inspect(path));
}
BENCHMARK(inspectSparseMovie)->Unit(benchmark::kMillisecond);

// Two seconds of 1080p H.264 at a high rate, made once.
const fs::path& fullHDClip() {
    static brimvaler_bench::ScratchFolder folder("brimvaler-bench-media");
    static const fs::path path = [] {
        const auto clip = folder / "1080p.mp4";
        return ffmpeg(
                   "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 -c:v libx264 -preset ultrafast "
                   "-crf 12 -pix_fmt yuv420p " +
                   clip.string())
                   ? clip
                   : fs::path();
    }();
    return path;
}

void readStoredSamples(benchmark::State& state) {
    if (fullHDClip().empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    const auto asset = zorvane::media::Asset::open(fullHDClip());
    std::int64_t bytes = 0;
    for (auto _ : state) {
        zorvane::media::Reader reader(asset);
        auto& output = reader.addPassthroughOutput(*asset.tracks("vide").at(0));
        reader.startReading();
        while (const auto sample = output.copyNextSample())
            bytes += static_cast<std::int64_t>(sample->data.size());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(readStoredSamples)->Unit(benchmark::kMillisecond);

void decode1080p(benchmark::State& state) {
    if (fullHDClip().empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    const auto asset = zorvane::media::Asset::open(fullHDClip());
    std::int64_t frames = 0;
    for (auto _ : state) {
        zorvane::media::Reader reader(asset);
        auto& output =
            reader.addVideoOutput(*asset.tracks("vide").at(0), platform::media::PixelFormat::yuv420Planar8);
        reader.startReading();
        while (output.copyNextSample()) ++frames;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
