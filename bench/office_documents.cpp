// Inspecting Office documents: a DOCX of about 500 MB made at bench time (deflated XML parts, stored
// pictures), whose inspection inflates, hashes and parses every member, and parsing one XML part of
// the largest size the reader takes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/formats/documents/office_xml.h"
#include "engine/documents/office_validation.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Forty XML parts and forty pictures: 40 × (about 4 MiB + 8 MiB) is roughly 480 MiB, or about 503
// MB, before zipping.
constexpr int kParts = 40;
// 8 << 20 is 8 MiB, a multiple of 8, so the eight-byte fill loop in the constructor covers every
// byte of each picture.
constexpr std::size_t kPictureSize = 8 << 20;

// A word-processing part of about size bytes: paragraphs of four start tags and 80 words each, well
// within the element limit.
Bytes wordPart(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"the ", "document ", "of ", "slide ", "table ", "keynote ", "42 ", "and "};
    std::mt19937 random(seed);
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="urn:w"><w:body>)";
    const std::string close = "</w:body></w:document>";
    // A paragraph is added only while at least 400 bytes of room remain before the closing tags,
    // so the part ends close to size.
    while (text.size() + close.size() + 400 < size) {
        text += "<w:p><w:r><w:rPr/><w:t>";
        // The fixed seed gives the same text on every run, and random() % 8 picks one of the eight
        // words.
        for (int i = 0; i < 80; ++i) text += words[random() % 8];
        text += "</w:t></w:r></w:p>";
    }
    text += close;
    return Bytes(text.begin(), text.end());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    // Creates word/, word/media/ and _rels/ under staging on first use, so the open below finds
    // its folder.
    fs::create_directories(path.parent_path());
    // O_TRUNC lets a rerun overwrite a leftover file, and mode 0600 limits it to the running user.
    platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot write " + path.string());
    platform::fs::writeAllAt(fd.get(), bytes.data(), bytes.size(), 0);
}

// The bench's scratch folder and its large document, made once and removed at exit.
class LargeDocument {
public:
    LargeDocument() {
        const auto staging = folder_ / "staging";
        for (int i = 0; i < kParts; ++i) {
            const std::string part = "word/part" + std::to_string(i) + ".xml";
            // Seeding with i gives each of the forty parts different text.
            const Bytes xml = wordPart(4 << 20, static_cast<std::uint32_t>(i));
            writeFile(staging / part, xml);
            // Filled with 64-bit Mersenne Twister output, which deflate cannot shrink, so storing
            // pictures (zip -n .png) costs no ratio.
            Bytes picture(kPictureSize);
            std::mt19937_64 random(static_cast<std::uint64_t>(i));
            for (std::size_t at = 0; at + 8 <= picture.size(); at += 8) {
                const std::uint64_t value = random();
                std::memcpy(picture.data() + at, &value, 8);
            }
            writeFile(staging / ("word/media/image" + std::to_string(i) + ".png"), picture);
            // Counts only the parts and pictures, not the two small tables written below, for the
            // throughput figure.
            uncompressed_ += xml.size() + picture.size();
        }
        const std::string types =
            R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="urn:t">)"
            R"(<Default Extension="png" ContentType="image/png"/><Default Extension="xml" ContentType="application/xml"/>)"
            R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
            R"(<Override PartName="/word/part0.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
        // The table gives defaults for png, xml and rels and marks part0 as the main document that
        // the root relationship below targets.
        writeFile(staging / "[Content_Types].xml", Bytes(types.begin(), types.end()));
        const std::string rels =
            R"(<?xml version="1.0"?><Relationships xmlns="urn:r"><Relationship Id="r" )"
            R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
            R"(Target="word/part0.xml"/></Relationships>)";
        writeFile(staging / "_rels/.rels", Bytes(rels.begin(), rels.end()));
        // zip(1) deflates the XML and stores the pictures, as word processors do.
        brimvaler_bench::runFixtureCommand("cd '" + staging.string() + "' && zip -q -r -n .png '" +
                                           path().string() + "' .");
        // Once staging is removed, only large.docx stays in the scratch folder.
        platform::fs::removeTree(staging);
    }

    fs::path path() const { return folder_ / "large.docx"; }
    std::uint64_t uncompressed() const { return uncompressed_; }

private:
    // Declared before uncompressed_ and built before the constructor body runs, so the constructor
    // can write into it.
    brimvaler_bench::ScratchFolder folder_{"brimvaler-bench"};
    std::uint64_t uncompressed_ = 0;
};

void InspectLargeDocx(benchmark::State& state) {
    // Static, so the document is built on the first call, outside the timed loop, and shared by
    // every iteration.
    static const LargeDocument document;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            zorvane::OfficeInspector::inspect(document.path(), zorvane::OfficeFormat::docx));
    // For example, 3 iterations × about 503 MB is reported as about 1.5 GB of member content.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.uncompressed()));
    // The compressed size on disk, shown beside the uncompressed throughput.
    state.counters["file MB"] = static_cast<double>(fs::file_size(document.path())) / 1e6;
}
// Three fixed iterations on wall-clock time, since each run inflates hundreds of megabytes.
BENCHMARK(InspectLargeDocx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ParseXmlPartOf8MiB(benchmark::State& state) {
    // Seed 1 here and in the check below gives both the same input, so their times compare
    // directly.
    const Bytes part = wordPart(zorvane::OfficeXML::maximumBytes, 1);
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::OfficeXML::parse(part));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(ParseXmlPartOf8MiB)->Unit(benchmark::kMillisecond);

// The same part only checked, as inspection checks every part but the content-type table.
void CheckXmlPartOf8MiB(benchmark::State& state) {
    const Bytes part = wordPart(zorvane::OfficeXML::maximumBytes, 1);
    for (auto _ : state) zorvane::OfficeXML::check(part);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(CheckXmlPartOf8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main for this benchmark program.
BENCHMARK_MAIN();
