// The image conversions: the photo test on a 24 MP picture, the preparation of a suggestion for a
// 12 MP photographic PNG and for a 4,000-row TIFF scan (where the stripe estimate decides), and
// copies of 12 MP pictures as WebP and PNG.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/bench_images.h"
#include "engine/images/image_conversion_candidates.h"
#include "engine/images/image_conversion_preparation.h"
#include "engine/images/image_export.h"
#include "platform/image/image_destination.h"
#include "platform/image/image_source.h"

namespace {

namespace fs = std::filesystem;
namespace image = platform::image;
using zorvane::CompressionLevel;
using zorvane::ExportFormat;
using zorvane::ImageFormat;

image::Image rgbaImage(int width, int height, std::vector<std::uint8_t> pixels) {
    image::Image picture;
    picture.width = width;
    picture.height = height;
    picture.componentsPerPixel = 4;
    picture.alphaInfo = image::AlphaInfo::last;
    picture.bytesPerRow = std::size_t(width) * 4;
    picture.data = std::move(pixels);
    return picture;
}

image::Image greyImage(int width, int height, const std::vector<std::uint8_t>& rgba) {
    image::Image picture;
    picture.width = width;
    picture.height = height;
    picture.componentsPerPixel = 1;
    picture.colorSpace = image::ColorSpace::genericGray();
    picture.bytesPerRow = std::size_t(width);
    picture.data.reserve(rgba.size() / 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) picture.data.push_back(rgba[i]);
    return picture;
}

void write(const fs::path& path, const char* type, const image::Image& picture) {
    auto destination = image::ImageDestination::create(path, type, 1);
    if (!destination || !destination->addImage(picture, {}) || !destination->finalize()) {
        throw std::runtime_error("could not write " + path.string());
    }
}

// The source files, made once.
class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "brimvaler-conversion-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        const auto photo = rgbaImage(4000, 3000, brimvaler_bench::photoPixels(4000, 3000));
        write(photoPNG(), image::types::png, photo);
        write(photoJPEG(), image::types::jpeg, photo);
        write(scanTIFF(), image::types::tiff,
              greyImage(3000, 4000, brimvaler_bench::screenshotPixels(3000, 4000)));
    }
    ~Fixture() { fs::remove_all(dir_); }
    fs::path photoPNG() const { return dir_ / "photo.png"; }
    fs::path photoJPEG() const { return dir_ / "photo.jpg"; }
    fs::path scanTIFF() const { return dir_ / "scan.tif"; }

private:
    fs::path dir_;
};

const Fixture& fixture() {
    static const Fixture made;
    return made;
}

void LooksLikePhoto24MP(benchmark::State& state) {
    const auto picture = rgbaImage(6000, 4000, brimvaler_bench::photoPixels(6000, 4000));
    // The source only answers whether auxiliary images come along.
    const auto source = image::ImageSource::createWithFile(fixture().photoPNG(), {});
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::looksLikePhoto(picture, *source));
}
BENCHMARK(LooksLikePhoto24MP)->Unit(benchmark::kMillisecond);

void PreparePhotographicPNG12MP(benchmark::State& state) {
    for (auto _ : state) {
        auto conversion = zorvane::InPlaceImageConversion::prepare(fixture().photoPNG(), ImageFormat::png,
                                                                   CompressionLevel::optimal);
        benchmark::DoNotOptimize(conversion);
    }
}
BENCHMARK(PreparePhotographicPNG12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrepareTIFFScan4000Rows(benchmark::State& state) {
    for (auto _ : state) {
        auto conversion = zorvane::InPlaceImageConversion::prepare(fixture().scanTIFF(), ImageFormat::tiff,
                                                                   CompressionLevel::optimal);
        benchmark::DoNotOptimize(conversion);
    }
}
BENCHMARK(PrepareTIFFScan4000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExportCopy12MP(benchmark::State& state, fs::path (Fixture::*file)() const, ExportFormat target) {
    const fs::path source = (fixture().*file)();
    for (auto _ : state) {
        const auto outcome = zorvane::exportImageCopy(source, target);
        if (outcome.result.kind() != zorvane::CompressionOutcome::Result::Case::converted) {
            state.SkipWithError("the copy failed");
            break;
        }
        state.PauseTiming();
        fs::remove(outcome.result.destination());
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(ExportCopy12MP, PNGToWebP, &Fixture::photoPNG, ExportFormat::webp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(ExportCopy12MP, JPEGToPNG, &Fixture::photoJPEG, ExportFormat::png)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
