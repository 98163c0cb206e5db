// The Office compressor through the batch driver, as a user runs it: one DOCX of 50 photos made at
// bench time (2000 × 1500 WebP pictures at quality 95, stored as word processors store pictures;
// WebP because the standard registry has a codec for it), compressed at optimal without committing,
// on 8 and on 2 processors. Reports wall time and the driver's peak resident memory; the flow holds
// every candidate until it writes the document. A second DOCX holds two PNG pictures padded to
// 511 MiB each (deflated about 250:1): its peak shows whether members are read only when the jobs
// have room for them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_folder.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/private_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 50;
constexpr int kWidth = 2000;
constexpr int kHeight = 1500;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A photo without trigonometry: gradients with noise, written as PPM for cwebp.
void writePhoto(const fs::path& ppm, std::uint32_t seed) {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    std::string row(static_cast<std::size_t>(kWidth) * 3, '\0');
    std::uint32_t noise = seed * 2654435761u + 1;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                row[static_cast<std::size_t>(x) * 3 + c] = static_cast<char>(
                    ((x * (c + 2)) / 16 + y / 12 + static_cast<int>(seed) * 7 + (noise >> 29)) & 0xFF);
            }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

// A DOCX made at bench time from the media a filler writes into word/media of a staging folder.
class Document {
public:
    template <class Fill>
    Document(const std::string& name, const std::string& extension, const std::string& zipOptions,
             const Fill& fill)
        : name_(name) {
        const auto staging = folder_.path() / "staging";
        fs::create_directories(staging / "word/media");
        fs::create_directories(staging / "_rels");
        fill(staging / "word/media", folder_.path());
        std::ofstream(staging / "[Content_Types].xml")
            << R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="urn:t">)"
            << R"(<Default Extension=")" << extension << R"(" ContentType="image/)" << extension << R"("/>)"
            << R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
            << R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-)"
            << R"(officedocument.wordprocessingml.document.main+xml"/></Types>)";
        std::ofstream(staging / "_rels/.rels")
            << R"(<?xml version="1.0"?><Relationships xmlns="urn:r"><Relationship Id="r" )"
            << R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
            << R"(Target="word/document.xml"/></Relationships>)";
        std::ofstream(staging / "word/document.xml")
            << R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"/>)";
        run("cd '" + staging.string() + "' && zip -q -r " + zipOptions + " '" + path().string() + "' .");
        platform::fs::removeTree(staging);
    }
    fs::path path() const { return folder_.path() / name_; }

private:
    platform::fs::PrivateFolder folder_{fs::temp_directory_path(), "brimvaler-bench-"};
    std::string name_;
};

Document photoDocument() {
    return Document("photos.docx", "webp", "-n .webp", [](const fs::path& media, const fs::path& folder) {
        for (int i = 0; i < kPhotos; ++i) {
            const auto ppm = folder / "photo.ppm";
            writePhoto(ppm, static_cast<std::uint32_t>(i));
            run("cwebp -quiet -q 95 -o '" + (media / ("image" + std::to_string(i) + ".webp")).string() + "' '" +
                ppm.string() + "'");
        }
        fs::remove(folder / "photo.ppm");
    });
}

// Two photos as PNG, each followed by zero bytes up to 511 MiB: what the decoders never read, and
// what deflate shrinks to almost nothing.
Document paddedDocument() {
    return Document("padded.docx", "png", "-9", [](const fs::path& media, const fs::path& folder) {
        for (int i = 0; i < 2; ++i) {
            const auto ppm = folder / "photo.ppm";
            writePhoto(ppm, static_cast<std::uint32_t>(i));
            const auto png = media / ("image" + std::to_string(i) + ".png");
            run("convert '" + ppm.string() + "' '" + png.string() + "'");
            fs::resize_file(png, std::uint64_t{511} << 20);
        }
        fs::remove(folder / "photo.ppm");
    });
}

// Runs the batch driver on the document on the first `processors` processors; returns its peak
// resident memory in bytes.
double runDriver(const fs::path& document, int processors) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    std::vector<std::string> arguments{brimvaler_bench::batchDriver().string(), "--dry-run", "--level",
                                       "optimal", document.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The driver takes its width from its affinity, which the child inherits.
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    sched_setaffinity(0, sizeof set, &set);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    sched_setaffinity(0, sizeof saved, &saved);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("cannot start the batch driver");
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the batch driver failed");
    return static_cast<double>(usage.ru_maxrss) * 1024;
}

void CompressDocxOf50Photos(benchmark::State& state) {
    static const Document document = photoDocument();
    double peak = 0;
    for (auto _ : state) peak = runDriver(document.path(), static_cast<int>(state.range(0)));
    state.counters["peak RSS MB"] = peak / 1e6;
    state.counters["document MB"] = static_cast<double>(fs::file_size(document.path())) / 1e6;
}
BENCHMARK(CompressDocxOf50Photos)
    ->Arg(8)
    ->Arg(2)
    ->ArgName("processors")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void CompressDocxOfTwoPaddedPictures(benchmark::State& state) {
    static const Document document = paddedDocument();
    double peak = 0;
    for (auto _ : state) peak = runDriver(document.path(), static_cast<int>(state.range(0)));
    state.counters["peak RSS MB"] = peak / 1e6;
    state.counters["document MB"] = static_cast<double>(fs::file_size(document.path())) / 1e6;
}
BENCHMARK(CompressDocxOfTwoPaddedPictures)
    ->Arg(8)
    ->ArgName("processors")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
