// image_memory [WIDTH HEIGHT [KIND]]: the memory an image codec's work or a converted copy really takes,
// against what the image memory budget reserves for it. Each codec runs at each level with maximum
// effort, and each conversion once, in a child process of its own; the child's peak resident memory
// above what it held before is the work's peak. Printed per run as one JSON object per line: the
// peak, the reservation, and the peak per byte of decoded RGBA (w × h × 4 × frames) once the fixed
// 32 MiB are taken off, which is the cost factor to compare with the budget's.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench_images.h"
#include "bench/image_files.h"
#include "bench/scratch_folder.h"
#include "engine/images/core/image_file_write.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/gif/gif_codec.h"
#include "engine/images/gif/gif_frame_builder.h"
#include "engine/images/heic_codec.h"
#include "engine/images/image_conversion_preparation.h"
#include "engine/images/image_export.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/png/png_codec.h"
#include "engine/images/png/png_encoder.h"
#include "engine/images/tiff/tiff_codec.h"
#include "engine/images/webp/webp_codec.h"
#include "platform/image/image.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_properties.h"

namespace {

namespace fs = std::filesystem;
using zorvane::CompressionLevel;

int kWidth = 3000;
int kHeight = 2000;

platform::image::Image photo(bool alpha) {
    platform::image::Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.alphaInfo = alpha ? platform::image::AlphaInfo::last : platform::image::AlphaInfo::skipLast;
    image.bytesPerRow = std::size_t(kWidth) * 4;
    const auto photo = brimvaler_bench::photoPixels(kWidth, kHeight, 9);
    image.data.assign(photo.begin(), photo.end());
    if (alpha) {
        for (std::size_t i = 0; i < image.data.size(); i += 4) {
            const auto x = (i / 4) % kWidth;
            image.data[i + 3] = static_cast<std::uint8_t>(40 + 215 * x / kWidth);
        }
    }
    return image;
}

// kB from /proc/self/status.
long statusValue(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    }
    return 0;
}

// kB of VmRSS of a process, 0 when it is gone.
long residentOf(const fs::path& status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// kB held by this process and the children it runs (an encode in a helper process of its own).
long residentWithChildren() {
    long total = statusValue("VmRSS:");
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, ppid;
        if (stat >> pid >> name >> state >> ppid && ppid == parent)
            total += residentOf(entry.path() / "status");
    }
    return total;
}

// The peak in bytes above what the process held when work began, measured in a child: its own
// resident peak, or, where it runs children, the largest sum of its own and its children's
// resident memory seen every 2 ms.
long peakOf(const std::function<void()>& work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Heap the fixtures freed would be taken again by the work without a new page: given
        // back first, the work's every page counts.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusValue("VmRSS:");
        std::atomic<bool> done{false};
        std::atomic<long> sampled{0};
        std::thread sampler([&] {
            while (!done) {
                sampled = std::max(sampled.load(), residentWithChildren());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        long peak = -1;
        try {
            work();
            peak = (std::max(statusValue("VmHWM:"), sampled.load()) - before) * 1024;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        done = true;
        sampler.join();
        static_cast<void>(::write(pipeFds[1], &peak, sizeof peak));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    long peak = -1;
    static_cast<void>(::read(pipeFds[0], &peak, sizeof peak));
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return peak;
}

std::set<fs::path> listing(const fs::path& folder) {
    std::set<fs::path> items;
    for (const auto& entry : fs::directory_iterator(folder)) items.insert(entry.path());
    return items;
}

void print(const std::string& name, const char* level, long peak, std::optional<std::int64_t> reserved,
           double x) {
    std::printf(
        "{\"kind\":\"%s\",\"level\":\"%s\",\"peakMB\":%.1f,\"reservedMB\":%.1f,\"peakPerByte\":%.2f,"
        "\"fits\":%s}\n",
        name.c_str(), level, peak / 1048576.0, reserved.value_or(0) / 1048576.0, (peak - 33554432.0) / x,
        peak <= reserved.value_or(0) ? "true" : "false");
    std::fflush(stdout);
}

// An animation of frames of the photo with a block crossing it, in 3-3-2 colours so a GIF holds
// every frame whole.
std::vector<std::vector<std::uint8_t>> animationFrames(int width, int height, int frames) {
    const auto scene = brimvaler_bench::photoPixels(width, height, 3);
    std::vector<std::vector<std::uint8_t>> canvases;
    for (int f = 0; f < frames; ++f) {
        auto canvas = scene;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = canvas.data() + (std::size_t(y) * width + x) * 4;
                const bool block = x >= f * 40 && x < f * 40 + 200 && y >= height / 3 && y < height / 3 + 200;
                p[0] = block ? 250 : p[0] & 0xE0;
                p[1] = block ? 30 : p[1] & 0xE0;
                p[2] = block ? 30 : p[2] & 0xC0;
            }
        }
        canvases.push_back(std::move(canvas));
    }
    return canvases;
}

std::vector<std::uint8_t> gifOf(int width, int height,
                                const std::vector<std::vector<std::uint8_t>>& canvases) {
    std::vector<zorvane::GIFFrameBuilder::OutputFrame> stored;
    for (const auto& canvas : canvases) {
        stored.push_back(
            zorvane::GIFFrameBuilder::makeFrame({0, 0, width, height}, canvas, std::nullopt, 1, width, 4));
    }
    return zorvane::GIFFrameBuilder::write(width, height, 0, stored);
}

std::vector<std::uint8_t> apngOf(int width, int height,
                                 const std::vector<std::vector<std::uint8_t>>& canvases) {
    std::vector<zorvane::PNGEncoder::AnimationFrame> frames;
    for (const auto& canvas : canvases)
        frames.push_back({{width, height, canvas, false, false}, 0, 0, 1, 10});
    return zorvane::PNGEncoder::encodeAnimation(width, height, 0, frames, std::nullopt, {},
                                                zorvane::CompressionEffort::standard, 0, false)
        .value();
}

}  // namespace

// image_memory [WIDTH HEIGHT [KIND]]: the fixtures' size (3000 × 2000) and one kind only (a codec
// case's name, or a conversion's, as "png-to-jpeg").
int main(int argc, char** argv) {
    if (argc > 2) {
        kWidth = std::atoi(argv[1]);
        kHeight = std::atoi(argv[2]);
    }
    const std::string only = argc > 3 ? argv[3] : "";
    brimvaler_bench::ScratchFolder dir("image-memory");
    const auto opaque = photo(false);
    brimvaler_bench::writeImage(dir / "alpha.png", platform::image::types::png, photo(true), std::nullopt);
    brimvaler_bench::writeImage(dir / "opaque.png", platform::image::types::png, opaque, std::nullopt);
    // Above every level's target quality, so each level decodes and encodes; the low one is only
    // optimised losslessly.
    brimvaler_bench::writeImage(dir / "photo.jpg", platform::image::types::jpeg, opaque, 1.0);
    brimvaler_bench::writeImage(dir / "low.jpg", platform::image::types::jpeg, opaque, 0.3);
    brimvaler_bench::writeImage(dir / "photo.heic", platform::image::types::heic, opaque, 0.9);
    // The image layer writes TIFF pages only as copies of TIFF pages: ImageMagick makes this one.
    platform::image::Image screen = opaque;
    const auto shot = brimvaler_bench::screenshotPixels(kWidth, kHeight);
    screen.data.assign(shot.begin(), shot.end());
    brimvaler_bench::writeImage(dir / "screen.png", platform::image::types::png, screen, std::nullopt);
    for (const auto& [from, to] :
         {std::pair{"opaque.png", "photo.tif"}, std::pair{"screen.png", "screen.tif"}}) {
        const std::string convert =
            "convert '" + (dir / from).string() + "' -depth 8 -compress none '" + (dir / to).string() + "'";
        if (std::system(convert.c_str()) != 0) throw std::runtime_error("convert failed");
    }
    zorvane::writeImageFile(dir / "photo.webp",
                            zorvane::WebPCodec::encodeSimple(kWidth, kHeight, opaque.data, {95, false}));
    zorvane::writeImageFile(dir / "lossless.webp",
                            zorvane::WebPCodec::encodeSimple(kWidth, kHeight, opaque.data, {100, true}));
    // Animations: eight frames of a quarter of the picture each.
    const int frameWidth = kWidth / 2, frameHeight = kHeight / 2, frameCount = 8;
    const auto canvases = animationFrames(frameWidth, frameHeight, frameCount);
    zorvane::writeImageFile(dir / "anim.gif", gifOf(frameWidth, frameHeight, canvases));
    zorvane::writeImageFile(dir / "anim.png", apngOf(frameWidth, frameHeight, canvases));

    const zorvane::PNGCodec png;
    const zorvane::JPEGCodec jpeg;
    const zorvane::HEICCodec heic;
    const zorvane::WebPCodec webp;
    const zorvane::TIFFCodec tiff;
    const zorvane::GIFCodec gif;
    const double still = double(kWidth) * kHeight * 4;
    const double animation = double(frameWidth) * frameHeight * 4 * frameCount;
    struct Case {
        const char* name;
        const zorvane::ImageCodecBase& codec;
        const char* file;
        double decoded;
    };
    const Case cases[] = {{"png-alpha", png, "alpha.png", still},
                          {"png-opaque", png, "opaque.png", still},
                          {"jpeg", jpeg, "photo.jpg", still},
                          {"jpeg-lossless", jpeg, "low.jpg", still},
                          {"heic", heic, "photo.heic", still},
                          {"webp-lossy", webp, "photo.webp", still},
                          {"webp-lossless", webp, "lossless.webp", still},
                          {"tiff", tiff, "photo.tif", still},
                          {"gif", gif, "anim.gif", animation},
                          {"apng", png, "anim.png", animation}};
    for (const auto& c : cases) {
        if (!only.empty() && only != c.name) continue;
        for (const auto level :
             {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}) {
            const auto source = dir / c.file;
            const auto destination = dir / ("out-" + std::string(c.file));
            fs::remove(destination);
            const long peak = peakOf([&] {
                const auto output =
                    c.codec.encode(source, destination, level, zorvane::MetadataPolicy::forLevel(level),
                                   zorvane::CompressionEffort::maximum);
                // A declined file measures nothing of the encoder's work.
                if (!output.isWrote()) std::fprintf(stderr, "%s: declined\n", c.name);
            });
            const auto reserved = zorvane::ImageMemoryBudget::permits().estimate(source, std::nullopt, level);
            print(c.name, CompressionLevel(level).rawValue().data(), peak, reserved, c.decoded);
        }
    }

    // The suggestions of a conversion the service makes for a PNG photo (a JPEG) and a TIFF
    // screenshot (a lossless PNG) under the file's permit, beside its compression.
    struct Suggestion {
        const char* name;
        const char* file;
        zorvane::ImageFormat format;
    };
    const Suggestion suggestions[] = {{"png-suggestion", "opaque.png", zorvane::ImageFormat::png},
                                      {"tiff-suggestion", "screen.tif", zorvane::ImageFormat::tiff}};
    for (const auto& c : suggestions) {
        if (!only.empty() && only != c.name) continue;
        for (const auto level :
             {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}) {
            const auto source = dir / c.file;
            const long peak = peakOf([&] {
                if (!zorvane::prepareImageConversion(source, c.format, level))
                    std::fprintf(stderr, "%s: no suggestion\n", c.name);
            });
            const auto reserved = zorvane::ImageMemoryBudget::permits().estimate(source, std::nullopt, level);
            print(c.name, CompressionLevel(level).rawValue().data(), peak, reserved, still);
        }
    }

    // Converted copies, written beside their sources and removed after each run.
    struct Conversion {
        const char* name;
        const char* file;
        zorvane::ExportFormat target;
        double decoded;
    };
    const Conversion conversions[] = {{"png-to-jpeg", "opaque.png", zorvane::ExportFormat::jpeg, still},
                                      {"png-to-heic", "opaque.png", zorvane::ExportFormat::heic, still},
                                      {"png-to-webp", "alpha.png", zorvane::ExportFormat::webp, still},
                                      {"jpeg-to-png", "photo.jpg", zorvane::ExportFormat::png, still},
                                      {"heic-to-jpeg", "photo.heic", zorvane::ExportFormat::jpeg, still},
                                      {"tiff-to-heic", "photo.tif", zorvane::ExportFormat::heic, still},
                                      {"webp-to-png", "photo.webp", zorvane::ExportFormat::png, still},
                                      {"gif-to-apng", "anim.gif", zorvane::ExportFormat::apng, animation},
                                      {"gif-to-webp", "anim.gif", zorvane::ExportFormat::webp, animation},
                                      {"apng-to-webp", "anim.png", zorvane::ExportFormat::webp, animation}};
    for (const auto& c : conversions) {
        if (!only.empty() && only != c.name) continue;
        const auto source = dir / c.file;
        const auto before = listing(dir / "");
        const long peak = peakOf([&] {
            const auto outcome = zorvane::exportImageCopy(source, c.target);
            if (const auto& error = outcome.result.error())
                throw std::runtime_error(std::string(c.name) + ": " + error->what());
        });
        for (const auto& item : listing(dir / "")) {
            if (!before.contains(item)) fs::remove(item);
        }
        const auto reserved = zorvane::ImageMemoryBudget::permits().estimate(
            source, zorvane::ImageMemoryBudget::outputKind(c.target));
        print(c.name, "none", peak, reserved, c.decoded);
    }
    return 0;
}
