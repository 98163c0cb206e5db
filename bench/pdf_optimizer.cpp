// The PDF optimiser on whole documents built here: wall time, peak RSS and the budget's peaks.
// A 50-page scanned PDF, 2,000 pages sharing one logo (deduplication reads it on every visit), one
// 12,000 x 9,000 JPEG (decoded scaled), 24 pages of photographs (with the page check the file
// replacer runs: 1 when the pages of the result pass it at the level), and the resampler on its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/documents/pdf_validation.h"
#include "native/pdf/brimvaler_pdf.h"
#include "native/pdf/pdf_resampler.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::pdf::PDFBuilder;

// A scan or photo without trigonometry: gradients with noise, fast enough for 108 megapixels.
std::string quickSamples(int width, int height, int components, std::uint32_t seed) {
    std::string samples(static_cast<std::size_t>(width) * height * components, '\0');
    std::uint32_t noise = seed * 2654435761u + 1;
    char* out = samples.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                noise = noise * 1664525u + 1013904223u;
                *out++ = static_cast<char>(((x * (c + 2)) / 16 + y / 12 + (noise >> 28)) & 0xFF);
            }
    return samples;
}

// A baseline JPEG, at libjpeg's default quality unless given, as a scanner would write it.
class Quality final : public Pl_DCT::CompressConfig {
public:
    explicit Quality(int quality) : quality_(quality) {}
    void apply(jpeg_compress_struct* compressor) override { jpeg_set_quality(compressor, quality_, TRUE); }

private:
    int quality_;
};

std::string jpegOf(const std::string& samples, int width, int height, int components, int quality = 75) {
    Pl_Buffer output("bench");
    Quality config(quality);
    Pl_DCT encoder("bench", &output, static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height),
                   components, components == 1 ? JCS_GRAYSCALE : JCS_RGB, &config);
    encoder.write(reinterpret_cast<const unsigned char*>(samples.data()), samples.size());
    encoder.finish();
    std::shared_ptr<Buffer> bytes = output.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

class BenchPDF {
public:
    explicit BenchPDF(const std::function<void(PDFBuilder&)>& build) {
        PDFBuilder builder;
        build(builder);
        testing_support::pdf::writeAsIs(builder.qpdf(), input());
    }
    fs::path input() const { return dir_ / "in.pdf"; }
    fs::path output() const { return dir_ / "out.pdf"; }

private:
    brimvaler_bench::ScratchFolder dir_{"brimvaler-bench"};
};

// Starts the kernel's record of the peak resident set afresh, so the setup does not count.
void resetPeakResidentSet() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak resident set since the last reset, in MiB.
double peakResidentSet() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

void optimizeAtOptimal(benchmark::State& state, const BenchPDF& pdf) {
    brimvaler_pdf_budget budget{};
    resetPeakResidentSet();
    for (auto _ : state) {
        budget = {};
        char message[1024] = {};
        if (brimvaler_pdf_optimize_with_budget(pdf.input().c_str(), pdf.output().c_str(), 2, 0, &budget,
                                               message, sizeof message) != 1)
            state.SkipWithError(message);
    }
    state.counters["peak_rss_MiB"] = peakResidentSet();
    state.counters["peak_decoded_MiB"] = static_cast<double>(budget.peak_decoded_bytes) / (1 << 20);
    state.counters["peak_cache_MiB"] = static_cast<double>(budget.peak_cache_bytes) / (1 << 20);
    state.counters["skipped"] = static_cast<double>(budget.skipped_over_budget);
    state.counters["cache_resets"] = static_cast<double>(budget.cache_resets);
    state.counters["input_MiB"] = static_cast<double>(fs::file_size(pdf.input())) / (1 << 20);
    state.counters["output_MiB"] = static_cast<double>(fs::file_size(pdf.output())) / (1 << 20);
}

void ScannedPages(benchmark::State& state) {
    // A4 grey scans at 150 dpi, each its own JPEG.
    const BenchPDF pdf([](PDFBuilder& b) {
        for (int n = 0; n < 50; ++n) {
            const std::string scan = jpegOf(quickSamples(1240, 1754, 1, n + 1), 1240, 1754, 1);
            auto image = testing_support::pdf::addImage(b, 1240, 1754, "/DeviceGray", scan, "/DCTDecode");
            testing_support::pdf::addXObject(
                b.addPage(testing_support::pdf::drawXObject("/Scan", 595, 842), "[0 0 595 842]"), "/Scan",
                image);
        }
    });
    optimizeAtOptimal(state, pdf);
}
BENCHMARK(ScannedPages)->Unit(benchmark::kMillisecond)->Iterations(1);

void SharedLogo(benchmark::State& state) {
    const BenchPDF pdf([](PDFBuilder& b) {
        auto logo = testing_support::pdf::addImage(b, 300, 100, "/DeviceRGB", quickSamples(300, 100, 3, 7));
        for (int n = 0; n < 2000; ++n) {
            const std::string content = testing_support::pdf::drawXObject("/Logo", 150, 50, 40, 760) +
                                        PDFBuilder::textContent("Page " + std::to_string(n + 1));
            testing_support::pdf::addXObject(b.addPage(content), "/Logo", logo);
        }
    });
    optimizeAtOptimal(state, pdf);
}
BENCHMARK(SharedLogo)->Unit(benchmark::kMillisecond)->Iterations(1);

void HugeJPEG(benchmark::State& state) {
    const BenchPDF pdf([](PDFBuilder& b) {
        const std::string photo = jpegOf(quickSamples(12000, 9000, 3, 3), 12000, 9000, 3);
        auto image = testing_support::pdf::addImage(b, 12000, 9000, "/DeviceRGB", photo, "/DCTDecode");
        testing_support::pdf::addXObject(b.addPage(testing_support::pdf::drawXObject("/Im", 600, 450)), "/Im",
                                         image);
    });
    optimizeAtOptimal(state, pdf);
}
BENCHMARK(HugeJPEG)->Unit(benchmark::kMillisecond)->Iterations(1);

// Photographs as cameras and layout programs put them in documents: every other one a JPEG at high
// quality, the others Flate, each drawn at a third of its size.
void Photographs(benchmark::State& state) {
    const BenchPDF pdf([](PDFBuilder& b) {
        for (int n = 0; n < 24; ++n) {
            const std::string samples = quickSamples(2400, 1600, 3, static_cast<std::uint32_t>(n + 11));
            auto image = n % 2 == 0 ? testing_support::pdf::addImage(b, 2400, 1600, "/DeviceRGB",
                                                                     jpegOf(samples, 2400, 1600, 3, 92), "/DCTDecode")
                                    : testing_support::pdf::addImage(b, 2400, 1600, "/DeviceRGB", samples);
            const std::string content = testing_support::pdf::drawXObject("/Photo", 576, 384, 18, 300) +
                                        PDFBuilder::textContent("Photograph " + std::to_string(n + 1));
            testing_support::pdf::addXObject(b.addPage(content), "/Photo", image);
        }
    });
    optimizeAtOptimal(state, pdf);
    const auto original = zorvane::PDFInspector::describe(pdf.input());
    const auto candidate = zorvane::PDFInspector::describe(pdf.output());
    const auto difference = zorvane::PDFInspector::compare(candidate, zorvane::CompressionLevel::optimal, original);
    state.counters["pages_pass_check"] = difference ? 0 : 1;
    if (difference) state.SetLabel(*difference);
}
BENCHMARK(Photographs)->Unit(benchmark::kMillisecond)->Iterations(1);

void Resample(benchmark::State& state) {
    const int components = static_cast<int>(state.range(0));
    const std::string samples = quickSamples(4000, 3000, components, 5);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                             samples.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(brimvaler_pdf::resample(view, 4000, 3000, 400, 300, components));
    // Source megapixels per second.
    state.counters["MP"] = benchmark::Counter(12.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Resample)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
