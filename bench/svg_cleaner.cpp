// SVG kernels: cleaning throughput on editor-style drawings of 1, 8 and 32 MiB (it should stay
// flat as files grow), the structure log, and drawing for the comparison.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_validation.h"

namespace {

namespace fs = std::filesystem;

// An editor-style drawing of about the given size: editor namespaces and attributes, a named view,
// comments, indentation, groups of paths and some text.
std::vector<std::uint8_t> editorStyleDrawing(std::size_t bytes) {
    // The prolog, the editor comment, the root element with its editor namespaces, and a named
    // view come first; shapes are added after them until the size is reached.
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
        "<!-- Created with a node editor -->\n"
        "<svg\n   width=\"512\"\n   height=\"512\"\n   viewBox=\"0 0 512 512\"\n   version=\"1.1\"\n"
        "   inkscape:version=\"1.2.2\"\n   sodipodi:docname=\"drawing.svg\"\n"
        "   xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\"\n"
        "   xmlns:sodipodi=\"http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd\"\n"
        "   xmlns=\"http://www.w3.org/2000/svg\">\n"
        "  <sodipodi:namedview id=\"namedview7\" pagecolor=\"#ffffff\" inkscape:zoom=\"1.5\" />\n";
    // The loop can pass the target by one shape block, and the closing tag follows, so the extra
    // 4096 bytes keep the string from growing again near the end.
    text.reserve(bytes + 4096);
    // The size is checked before each shape, so the result is never shorter than bytes: for 1 MiB,
    // shapes are added until the text holds at least 1,048,576 bytes.
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        // i % 800000 + 100000 lies between 100000 and 899999, so every fill is '#' and six digits;
        // n makes each id and label unique.
        text += "  <!-- shape " + n + " -->\n  <g\n     inkscape:label=\"Layer " + n + "\"\n     id=\"g" + n +
                "\">\n    <path\n       style=\"fill:#" + std::to_string(100000 + i % 800000) +
                ";stroke:none\"\n       d=\"M " + std::to_string(i % 500) + ",10 L 20," +
                std::to_string(i % 400) + " C 30,40 50,60 70,80 z\"\n       id=\"path" + n +
                "\" />\n    <text x=\"10\" y=\"20\">  label " + n + "  </text>\n  </g>\n";
    }
    text += "</svg>\n";
    return {text.begin(), text.end()};
}

void CleanEditorStyleSVG(benchmark::State& state) {
    // The argument is in MiB: Arg(8) gives 8 << 20 = 8,388,608 bytes, built once outside the timed
    // loop.
    const auto bytes = editorStyleDrawing(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::SVGCleaner::clean(bytes));
    // Bytes processed gives a throughput figure, so the 1, 8 and 32 MiB runs can be compared
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(CleanEditorStyleSVG)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void SVGStructureLog(benchmark::State& state) {
    const auto bytes = editorStyleDrawing(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::SVGInspector::readStructure(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(SVGStructureLog)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void RenderSVG(benchmark::State& state) {
    // Here the argument is in KiB: Arg(16) gives 16,384 bytes.
    const auto bytes = editorStyleDrawing(static_cast<std::size_t>(state.range(0)) << 10);
    const brimvaler_bench::ScratchFolder folder("brimvaler-bench");
    const auto path = folder / "drawing.svg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // render reads it by path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::SVGInspector::render(path));
}
BENCHMARK(RenderSVG)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
