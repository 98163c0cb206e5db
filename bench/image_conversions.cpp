// The image conversions: the photo test on a 24 MP picture, the preparation of a suggestion for a
// 12 MP photographic PNG and for 4,000-row TIFF pages (a scan that fits, and noise that the stripe
// estimate refuses), and copies of 12 MP pictures as WebP and PNG.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/bench_images.h"
#include "bench/scratch_folder.h"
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
    picture.data.assign(pixels.begin(), pixels.end());
    return picture;
}

// The stand-in photo with stronger grain: a camera's picture has a distinct colour for more than 3 %
// of its pixels.
std::vector<std::uint8_t> grainyPhotoPixels(int width, int height) {
    auto pixels = brimvaler_bench::photoPixels(width, height);
    std::mt19937 random(5);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        const int value = pixels[i] + static_cast<int>(random() % 25) - 12;
        pixels[i] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
    return pixels;
}

// Grey noise: no lossless coder makes it much smaller.
std::vector<std::uint8_t> noisePixels(int width, int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4, 255);
    std::mt19937 random(6);
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = static_cast<std::uint8_t>(random());
    return pixels;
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
        const auto photo = rgbaImage(4000, 3000, grainyPhotoPixels(4000, 3000));
        write(photoPNG(), image::types::png, photo);
        write(photoJPEG(), image::types::jpeg, photo);
        writeTIFF(scanTIFF(), greyImage(3000, 4000, brimvaler_bench::screenshotPixels(3000, 4000)));
        writeTIFF(noiseTIFF(), greyImage(3000, 4000, noisePixels(3000, 4000)));
    }
    fs::path photoPNG() const { return dir_ / "photo.png"; }
    // Not photo.jpg: that name would take the PNG's suggestion.
    fs::path photoJPEG() const { return dir_ / "camera.jpg"; }
    fs::path scanTIFF() const { return dir_ / "scan.tif"; }
    fs::path noiseTIFF() const { return dir_ / "noise.tif"; }

private:
    // The image layer writes TIFF pages only as copies of TIFF pages: ImageMagick makes these.
    void writeTIFF(const fs::path& path, const image::Image& picture) const {
        const fs::path png = dir_ / "page.png";
        write(png, image::types::png, picture);
        const std::string command =
            "convert '" + png.string() + "' -depth 8 -compress none '" + path.string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("convert failed");
        fs::remove(png);
    }

    brimvaler_bench::ScratchFolder dir_{"brimvaler-conversion-bench"};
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

// expected: whether the file gets a suggestion.
void Prepare(benchmark::State& state, fs::path (Fixture::*file)() const, ImageFormat format, bool expected) {
    const fs::path source = (fixture().*file)();
    for (auto _ : state) {
        const auto conversion =
            zorvane::InPlaceImageConversion::prepare(source, format, CompressionLevel::optimal);
        if (bool(conversion) != expected) {
            state.SkipWithError("not the expected answer");
            break;
        }
    }
}
BENCHMARK_CAPTURE(Prepare, PhotographicPNG12MP, &Fixture::photoPNG, ImageFormat::png, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The whole scan is encoded as PNG and fits.
BENCHMARK_CAPTURE(Prepare, TIFFScan4000Rows, &Fixture::scanTIFF, ImageFormat::tiff, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The stripes alone say the noise would not fit: no whole encode.
BENCHMARK_CAPTURE(Prepare, TIFFNoise4000RowsRefusedByTheStripes, &Fixture::noiseTIFF, ImageFormat::tiff,
                  false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
