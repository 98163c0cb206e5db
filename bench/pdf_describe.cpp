// Describing a PDF, per page: structure from qpdf, text and a 24 x 24 render from poppler. PDFs of
// 10 and 2,000 text pages are built here, each page with a few lines of Helvetica.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/scratch_folder.h"
#include "engine/documents/pdf_validation.h"
#include "tests/support/pdf/pdf_fixture.h"

namespace {

namespace fs = std::filesystem;

class TextPDF {
public:
    explicit TextPDF(int pages) {
        testing_support::pdf::PDFBuilder builder;
        for (int n = 1; n <= pages; ++n) {
            std::string content;
            for (int line = 0; line < 40; ++line) {
                content += testing_support::pdf::PDFBuilder::textContent(
                    "Page " + std::to_string(n) + ", line " + std::to_string(line) +
                        ": the quick brown fox jumps over the lazy dog",
                    72, 740 - 16 * line, 11);
            }
            builder.addPage(content);
        }
        builder.write(path());
    }
    fs::path path() const { return dir_ / "text.pdf"; }

private:
    brimvaler_bench::ScratchFolder dir_{"brimvaler-bench"};
};

void DescribePDF(benchmark::State& state) {
    const auto pages = static_cast<int>(state.range(0));
    const TextPDF pdf(pages);
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::PDFInspector::describe(pdf.path()));
    // Seconds per page.
    state.counters["page"] = benchmark::Counter(
        pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(DescribePDF)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
