// stop_latency [ROUNDS [DELAY]]: how long a stop takes to end a running hard encode. A photo-like PNG with
// alpha (the zlib trials and zopfli) and a HEIC (x265) are encoded at the hard level with maximum
// effort on a task that is stopped after a delay spread over the encode; the time from the stop to
// the task's end is printed per round (one JSON object per line), then the median and the maximum
// per kind. With DELAY, every stop comes that many seconds after its encode began.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_images.h"
#include "bench/image_files.h"
#include "bench/scratch_folder.h"
#include "engine/images/heic_codec.h"
#include "engine/images/png/png_codec.h"
#include "platform/image/image.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_properties.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The photo with an alpha channel that fades across it and a soft hole, as a cut-out has.
platform::image::Image photoWithAlpha(int width, int height) {
    platform::image::Image image;
    image.width = width;
    image.height = height;
    image.alphaInfo = platform::image::AlphaInfo::last;
    image.bytesPerRow = std::size_t(width) * 4;
    const auto photo = brimvaler_bench::photoPixels(width, height, 5);
    image.data.assign(photo.begin(), photo.end());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx = x - width / 2.0;
            const double dy = y - height / 2.0;
            const double hole = std::min(1.0, std::sqrt(dx * dx + dy * dy) / (0.25 * height));
            image.data[(std::size_t(y) * width + x) * 4 + 3] =
                static_cast<std::uint8_t>(255 * hole * (0.3 + 0.7 * x / double(width)));
        }
    }
    return image;
}

struct Round {
    double delay = 0;
    double latency = 0;     // seconds from the stop to the task's end
    bool finished = false;  // the encode was over before the stop came
};

Round stopAfter(const zorvane::ImageCodecBase& codec, const fs::path& source, const fs::path& destination,
                double delay) {
    fs::remove(destination);
    const auto task = platform::Task::detached([&] {
        codec.encode(source, destination, zorvane::CompressionLevel::hard,
                     zorvane::MetadataPolicy::forLevel(zorvane::CompressionLevel::hard),
                     zorvane::CompressionEffort::maximum);
    });
    Round round{delay};
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    round.finished = task.isFinished();
    const auto stopped = Clock::now();
    task.cancel();
    try {
        task.wait();
    } catch (const platform::Cancelled&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    round.latency = std::chrono::duration<double>(Clock::now() - stopped).count();
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const double fixedDelay = argc > 2 ? std::atof(argv[2]) : 0;
    brimvaler_bench::ScratchFolder dir("stop-latency");
    const auto png = dir / "cut-out.png";
    const auto heic = dir / "photo.heic";
    brimvaler_bench::writeImage(png, platform::image::types::png, photoWithAlpha(3000, 2000), std::nullopt);
    auto photo = photoWithAlpha(4000, 3000);
    photo.alphaInfo = platform::image::AlphaInfo::skipLast;
    brimvaler_bench::writeImage(heic, platform::image::types::heic, photo, 0.9);

    const zorvane::PNGCodec pngCodec;
    const zorvane::HEICCodec heicCodec;
    struct Kind {
        const char* name;
        const zorvane::ImageCodecBase& codec;
        fs::path source;
    };
    for (const Kind& kind : {Kind{"png-hard-alpha", pngCodec, png}, Kind{"heic-hard", heicCodec, heic}}) {
        std::vector<double> latencies;
        for (int i = 0; i < rounds; ++i) {
            // Spread over the first seconds of the encode, where every stage lies.
            const double delay = fixedDelay > 0 ? fixedDelay : 0.25 + 4.0 * i / rounds;
            const auto round =
                stopAfter(kind.codec, kind.source, dir / ("out-" + std::string(kind.name)), delay);
            std::printf("{\"kind\":\"%s\",\"delay\":%.2f,\"latency\":%.3f,\"finishedFirst\":%s}\n", kind.name,
                        round.delay, round.latency, round.finished ? "true" : "false");
            if (!round.finished) latencies.push_back(round.latency);
        }
        std::sort(latencies.begin(), latencies.end());
        const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        const double maximum = latencies.empty() ? 0 : latencies.back();
        std::printf("{\"kind\":\"%s\",\"stops\":%zu,\"medianLatency\":%.3f,\"maximumLatency\":%.3f}\n",
                    kind.name, latencies.size(), median, maximum);
        std::fflush(stdout);
    }
    return 0;
}
