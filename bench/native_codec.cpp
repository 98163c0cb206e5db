// The native video path's costs: frames per second of the packet transcoder per codec, level and
// size, and the validation signature of a ten-second VP9 file (one decode pass).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/scratch_folder.h"
#include "engine/video-containers/native_webm_codec.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video-containers/webm_ids.h"

namespace {

namespace fs = std::filesystem;
using zorvane::CompressionLevel;
using zorvane::WebMDocument;

constexpr std::array<const char*, 3> codecNames{"vp8", "vp9", "av1"};
constexpr std::array<const char*, 3> codecOptions{"-c:v libvpx -auto-alt-ref 0", "-c:v libvpx-vp9",
                                                  "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0"};
constexpr std::array<std::array<int, 3>, 2> sizes{{{320, 240, 5}, {1024, 768, 3}}};  // width, height, frames

brimvaler_bench::ScratchFolder& folder() {
    static brimvaler_bench::ScratchFolder scratch("brimvaler-bench-native-codec");
    return scratch;
}

// A noisy test pattern, so that the encoders have real work; made once per clip.
fs::path clip(const std::string& name, const std::string& video, int width, int height, double seconds,
              int frames) {
    const fs::path path = folder() / (name + ".webm");
    if (fs::exists(path)) return path;
    const std::string command =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=10:duration=" + std::to_string(seconds) +
        " -vf noise=alls=12:allf=t -frames:v " + std::to_string(frames) + " " + video + " -f webm '" +
        path.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return path;
}

void transcode(benchmark::State& state) {
    const auto codec = static_cast<std::size_t>(state.range(0));
    const auto level = CompressionLevel(static_cast<CompressionLevel::Value>(state.range(1)));
    const auto& [width, height, frames] = sizes[static_cast<std::size_t>(state.range(2))];
    const fs::path path = clip(std::string(codecNames[codec]) + std::to_string(width), codecOptions[codec],
                               width, height, 1, frames);
    const auto document = WebMDocument::parse(path);
    std::vector<WebMDocument::Block> blocks;
    for (const auto& element : document.top) {
        if (element.id != zorvane::WebMID::cluster) continue;
        const auto cluster = document.readCluster(element);
        for (const auto& child : cluster.children) {
            if (auto block = document.readBlock(child, cluster.timecode)) blocks.push_back(*block);
        }
    }
    std::int64_t encoded = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        zorvane::NativeWebMCodec native(document, true, level);
        bytes = 0;
        for (const auto& block : blocks) {
            const auto packet = native.transcode(document.bytes(block.packet), block.key);
            bytes += packet.size();
            ++encoded;
        }
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(encoded), benchmark::Counter::kIsRate);
    // The encoded size of one pass, to weigh a faster setting against what it costs in bytes.
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(std::string(codecNames[codec]) + " " + std::string(level.rawValue()) + " " +
                   std::to_string(width) + "x" + std::to_string(height));
}
BENCHMARK(transcode)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void signatureOfTenSeconds(benchmark::State& state) {
    const fs::path path =
        clip("vp9-10s", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8", 320, 240, 10, 100);
    for (auto _ : state) benchmark::DoNotOptimize(WebMDocument::signature(path));
}
BENCHMARK(signatureOfTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
