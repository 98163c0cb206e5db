// image_memory [WIDTH HEIGHT [KIND]]: the memory an image codec's work really takes, against what the image
// memory budget reserves for it. Each codec runs at each level with maximum effort in a child process of its
// own; the child's peak resident memory above what it held before is the work's peak. Printed per
// run as one JSON object per line: the peak, the reservation, and the peak per byte of decoded RGBA
// (w × h × 4) once the fixed 32 MiB are taken off, which is the cost factor to compare with the
// budget's.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/bench_images.h"
#include "bench/image_files.h"
#include "bench/scratch_folder.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/heic_codec.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/png/png_codec.h"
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
    image.data = brimvaler_bench::photoPixels(kWidth, kHeight, 9);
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

// The peak in bytes above what the process held when the work began, measured in a child.
long peakOf(const zorvane::ImageCodecBase& codec, const fs::path& source, const fs::path& destination,
            CompressionLevel level) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusValue("VmRSS:");
        long peak = -1;
        try {
            codec.encode(source, destination, level, zorvane::MetadataPolicy::forLevel(level),
                         zorvane::CompressionEffort::maximum);
            peak = (statusValue("VmHWM:") - before) * 1024;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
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

}  // namespace

// image_memory [WIDTH HEIGHT [KIND]]: the fixtures' size (3000 × 2000) and one kind only.
int main(int argc, char** argv) {
    if (argc > 2) {
        kWidth = std::atoi(argv[1]);
        kHeight = std::atoi(argv[2]);
    }
    const std::string only = argc > 3 ? argv[3] : "";
    brimvaler_bench::ScratchFolder dir("image-memory");
    brimvaler_bench::writeImage(dir / "alpha.png", platform::image::types::png, photo(true), std::nullopt);
    brimvaler_bench::writeImage(dir / "opaque.png", platform::image::types::png, photo(false), std::nullopt);
    brimvaler_bench::writeImage(dir / "photo.jpg", platform::image::types::jpeg, photo(false), 0.92);
    brimvaler_bench::writeImage(dir / "photo.heic", platform::image::types::heic, photo(false), 0.9);

    const zorvane::PNGCodec png;
    const zorvane::JPEGCodec jpeg;
    const zorvane::HEICCodec heic;
    struct Case {
        const char* name;
        const zorvane::ImageCodecBase& codec;
        const char* file;
    };
    const Case cases[] = {{"png-alpha", png, "alpha.png"},
                          {"png-opaque", png, "opaque.png"},
                          {"jpeg", jpeg, "photo.jpg"},
                          {"heic", heic, "photo.heic"}};
    const double x = double(kWidth) * kHeight * 4;
    for (const auto& c : cases) {
        if (!only.empty() && only != c.name) continue;
        for (const auto level :
             {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}) {
            const auto source = dir / c.file;
            const long peak = peakOf(c.codec, source, dir / ("out-" + std::string(c.file)), level);
            const auto reserved = zorvane::ImageMemoryBudget::permits().estimate(source, std::nullopt, level);
            std::printf(
                "{\"kind\":\"%s\",\"level\":\"%s\",\"peakMB\":%.1f,\"reservedMB\":%.1f,\"peakPerByte\":%.2f}"
                "\n",
                c.name, CompressionLevel(level).rawValue().data(), peak / 1048576.0,
                reserved.value_or(0) / 1048576.0, (peak - 33554432.0) / x);
            std::fflush(stdout);
        }
    }
    return 0;
}
