// The Office compressor through the batch driver, as a user runs it, on documents made at bench
// time. A DOCX of 50 photos (2000 × 1500 WebP pictures at quality 95, stored as word processors
// store pictures; WebP because the standard registry has a codec for it), compressed at optimal
// without committing, on 8 and on 2 processors: wall time and the driver's peak resident memory;
// the flow holds every candidate until it writes the document. A second DOCX holds two PNG pictures
// padded to 511 MiB each (deflated about 250:1): its peak shows whether members are read only when
// the jobs have room for them.
//
// Three documents of the kinds users keep (a long report of photos and screenshots, a deck of big
// screenshots and photos, a workbook with a large sheet and a few pictures), every member deflated
// as office suites write them, each measured twice: the whole Office compression through the
// driver (wall and CPU time), and the same pictures recompressed alone through the same codecs at
// the same efforts and width in a child process (the codecs' own work). The ratio of the two is
// what everything around the codecs costs.
//
//   office_batch --make FOLDER     writes the three documents and their pictures into FOLDER
//   office_batch --codecs FOLDER   recompresses the pictures in FOLDER as the documents' jobs would

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/vocabulary/codec_registry.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/private_folder.h"
#include "platform/runtime/processor_count.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 50;
constexpr int kWidth = 2000;
constexpr int kHeight = 1500;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A photo without trigonometry: gradients with noise, written as PPM for cwebp and convert.
void writePhoto(const fs::path& ppm, std::uint32_t seed, int width = kWidth, int height = kHeight) {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    std::string row(static_cast<std::size_t>(width) * 3, '\0');
    std::uint32_t noise = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                row[static_cast<std::size_t>(x) * 3 + c] = static_cast<char>(
                    ((x * (c + 2)) / 16 + y / 12 + static_cast<int>(seed) * 7 + (noise >> 29)) & 0xFF);
            }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

// A screenshot: flat panels, a title bar, lines of dark glyph-sized marks, a few coloured buttons
// and a line chart; what PNG screenshots of applications hold.
void writeScreenshot(const fs::path& ppm, std::uint32_t seed, int width, int height) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0xFF);
    const auto fill = [&](int x0, int y0, int x1, int y1, std::uint32_t rgb) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
                p[0] = static_cast<std::uint8_t>(rgb >> 16);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb);
            }
    };
    const std::uint32_t accent = 0x204080u + (seed % 7) * 0x101810u;
    fill(0, 0, width, 48, accent);
    fill(0, 48, width / 5, height, 0xF0F0F3);
    for (int y = 70; y + 20 < height; y += 26) {
        // A sidebar entry, then a line of text in the main panel.
        if (y < height / 2) fill(16, y + 4, 16 + 40 + static_cast<int>(random() % 120), y + 14, 0x505060);
        int x = width / 5 + 24;
        const int end = width - 24 - static_cast<int>(random() % (width / 3));
        while (x < end) {
            const int word = 6 + static_cast<int>(random() % 60);
            // Glyphs with grey edges, as anti-aliased text has.
            for (int g = x; g < std::min(end, x + word); g += 7) {
                fill(g, y + 3 + static_cast<int>(random() % 3), g + 5, y + 15, 0x202020);
                fill(g + 5, y + 5, g + 6, y + 15, 0x808080 + (random() % 64) * 0x010101);
                fill(g - 1, y + 4 + static_cast<int>(random() % 8), g, y + 9,
                     0xA0A0A0 + (random() % 64) * 0x010101);
            }
            x += word + 8;
        }
        if (random() % 9 == 0) fill(width / 5 + 24, y, width / 5 + 140, y + 22, accent + 0x204020);
    }
    // A photo in the upper right corner.
    std::uint32_t noise = seed * 2654435761u + 1;
    for (int y = 60; y < height / 2 - 20; ++y)
        for (int x = width * 3 / 4; x < width - 20; ++x) {
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                p[c] = static_cast<std::uint8_t>((x * (c + 2)) / 16 + y / 12 + (noise >> 29));
            }
        }
    // A chart in the lower right quarter.
    const int cx = width / 2, cy = height / 2, cw = width / 2 - 40, ch = height / 2 - 40;
    fill(cx, cy, cx + cw, cy + ch, 0xFAFAFF);
    int value = ch / 2;
    for (int x = 0; x < cw; ++x) {
        value = std::clamp(value + static_cast<int>(random() % 7) - 3, 4, ch - 4);
        fill(cx + x, cy + value, cx + x + 1, cy + value + 3, 0xD04020);
    }
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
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
            run("cwebp -quiet -q 95 -o '" + (media / ("image" + std::to_string(i) + ".webp")).string() +
                "' '" + ppm.string() + "'");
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

// What one child process took.
struct Usage {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakBytes = 0;
};

double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Runs arguments on the first `processors` processors, its standard output going to output.
Usage runOn(std::vector<std::string> arguments, int processors, const fs::path& output = "/dev/null") {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child takes its width from its affinity, which it inherits.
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
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t child = 0;
    const double start = now();
    const int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    sched_setaffinity(0, sizeof saved, &saved);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed");
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {now() - start, seconds(usage.ru_utime) + seconds(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) * 1024};
}

// Runs the batch driver on the document at optimal without committing.
Usage runDriver(const fs::path& document, int processors, const fs::path& output = "/dev/null") {
    return runOn(
        {brimvaler_bench::batchDriver().string(), "--dry-run", "--level", "optimal", document.string()},
        processors, output);
}

void CompressDocxOf50Photos(benchmark::State& state) {
    static const Document document = photoDocument();
    double peak = 0;
    for (auto _ : state) peak = runDriver(document.path(), static_cast<int>(state.range(0))).peakBytes;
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
    for (auto _ : state) peak = runDriver(document.path(), static_cast<int>(state.range(0))).peakBytes;
    state.counters["peak RSS MB"] = peak / 1e6;
    state.counters["document MB"] = static_cast<double>(fs::file_size(document.path())) / 1e6;
}
BENCHMARK(CompressDocxOfTwoPaddedPictures)
    ->Arg(8)
    ->ArgName("processors")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- Documents like the corpus's ----

// One picture of a document: its member name and how it is drawn.
struct Picture {
    std::string member;
    enum class Kind { photo, screenshot } kind;
    int width;
    int height;
};

// An Office Open XML document: its main part, its other XML parts and its pictures.
struct Layout {
    std::string file;                                        // e.g. "report.docx"
    std::string mainPart;                                    // e.g. "word/document.xml"
    std::string mainContentType;                             // the main part's content type
    std::vector<std::pair<std::string, std::string>> parts;  // name, text
    std::vector<Picture> pictures;
};

std::string wordText(std::mt19937& random, int words) {
    static const char* vocabulary[] = {"the ",    "quarterly ", "report ",  "of ",     "revenue ", "and ",
                                       "growth ", "in ",        "figure ",  "shows ",  "42 ",      "market ",
                                       "team ",   "project ",   "results ", "during ", "review ",  "2026 "};
    std::string text;
    for (int i = 0; i < words; ++i) text += vocabulary[random() % (sizeof vocabulary / sizeof *vocabulary)];
    return text;
}

// A word-processing body of about bytes, with a drawing reference after every few paragraphs.
std::string reportBody(std::size_t bytes, int pictures) {
    std::mt19937 random(7);
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      R"(<w:document xmlns:w="urn:w" xmlns:r="urn:r" xmlns:a="urn:a"><w:body>)";
    int picture = 0;
    while (xml.size() < bytes) {
        xml +=
            R"(<w:p><w:pPr><w:pStyle w:val="Body"/><w:spacing w:after="120"/></w:pPr><w:r><w:rPr><w:lang w:val="en-GB"/></w:rPr><w:t xml:space="preserve">)";
        xml += wordText(random, 60);
        xml += "</w:t></w:r></w:p>";
        if (random() % 40 == 0 && picture < pictures)
            xml += R"(<w:p><w:r><w:drawing><a:blip r:embed="rId)" + std::to_string(100 + picture++) +
                   R"("/></w:drawing></w:r></w:p>)";
    }
    return xml + "</w:body></w:document>";
}

// A sheet of rows × 12 cells: numbers, formulas and shared-string references.
std::string sheetBody(int rows) {
    std::mt19937 random(11);
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      R"(<worksheet xmlns="urn:s"><sheetData>)";
    static const char* columns = "ABCDEFGHIJKL";
    for (int row = 1; row <= rows; ++row) {
        xml += "<row r=\"" + std::to_string(row) + "\" spans=\"1:12\">";
        for (int c = 0; c < 12; ++c) {
            const std::string ref = std::string(1, columns[c]) + std::to_string(row);
            if (c == 0)
                xml += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(random() % 5000) + "</v></c>";
            else if (c == 11)
                xml += "<c r=\"" + ref + "\" s=\"3\"><f>SUM(B" + std::to_string(row) + ":K" +
                       std::to_string(row) + ")</f><v>" + std::to_string(random() % 100000) + "</v></c>";
            else
                xml += "<c r=\"" + ref + "\" s=\"2\"><v>" + std::to_string(random() % 100000) + "." +
                       std::to_string(random() % 100) + "</v></c>";
        }
        xml += "</row>";
    }
    return xml + "</sheetData></worksheet>";
}

std::string sharedStrings(int count) {
    std::mt19937 random(13);
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><sst xmlns="urn:s" count=")" +
                      std::to_string(count) + "\">";
    for (int i = 0; i < count; ++i) xml += "<si><t>" + wordText(random, 4) + std::to_string(i) + "</t></si>";
    return xml + "</sst>";
}

std::vector<Picture> pictures(const std::string& folder, Picture::Kind kind, const std::string& extension,
                              int count, int width, int height, int first) {
    std::vector<Picture> list;
    for (int i = 0; i < count; ++i)
        list.push_back({folder + "image" + std::to_string(first + i) + "." + extension, kind, width, height});
    return list;
}

template <class... Lists>
std::vector<Picture> joined(const Lists&... lists) {
    std::vector<Picture> all;
    (all.insert(all.end(), lists.begin(), lists.end()), ...);
    return all;
}

// A long report: photos, screenshots and a few small diagrams in a large body.
Layout reportLayout() {
    using K = Picture::Kind;
    return {"report.docx",
            "word/document.xml",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
            {{"word/document.xml", reportBody(6 << 20, 46)},
             {"word/styles.xml", "<?xml version=\"1.0\"?><w:styles xmlns:w=\"urn:w\">" +
                                     std::string(200'000, ' ') + "</w:styles>"}},
            joined(pictures("word/media/", K::photo, "jpeg", 24, 2400, 1600, 1),
                   pictures("word/media/", K::screenshot, "png", 16, 1600, 1000, 30),
                   pictures("word/media/", K::screenshot, "png", 6, 600, 400, 60))};
}

// A deck: thirty slides over big screenshots and photos.
Layout deckLayout() {
    using K = Picture::Kind;
    Layout layout{"deck.pptx",
                  "ppt/presentation.xml",
                  "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
                  {{"ppt/presentation.xml", R"(<?xml version="1.0"?><p:presentation xmlns:p="urn:p"/>)"}},
                  joined(pictures("ppt/media/", K::screenshot, "png", 12, 2560, 1440, 1),
                         pictures("ppt/media/", K::photo, "jpeg", 8, 3000, 2000, 20))};
    std::mt19937 random(3);
    for (int i = 1; i <= 30; ++i)
        layout.parts.push_back(
            {"ppt/slides/slide" + std::to_string(i) + ".xml",
             R"(<?xml version="1.0"?><p:sld xmlns:p="urn:p" xmlns:a="urn:a"><p:cSld><p:spTree>)" +
                 std::string("<p:sp><a:t>") + wordText(random, 400) +
                 "</a:t></p:sp></p:spTree></p:cSld></p:sld>"});
    return layout;
}

// A workbook: one large sheet, its strings and three pictures.
Layout workbookLayout() {
    using K = Picture::Kind;
    return {"workbook.xlsx",
            "xl/workbook.xml",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
            {{"xl/workbook.xml", R"(<?xml version="1.0"?><workbook xmlns="urn:s"/>)"},
             {"xl/worksheets/sheet1.xml", sheetBody(200'000)},
             {"xl/sharedStrings.xml", sharedStrings(5000)}},
            joined(pictures("xl/media/", K::screenshot, "png", 2, 1000, 700, 1),
                   pictures("xl/media/", K::photo, "jpeg", 1, 2400, 1600, 3))};
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Writes the document into folder, and each of its pictures into folder/pictures-<file> as well,
// under its member's file name.
void makeDocument(const Layout& layout, const fs::path& folder) {
    const auto staging = folder / ("staging-" + layout.file);
    const auto pictureFolder = folder / ("pictures-" + layout.file);
    fs::create_directories(pictureFolder);
    std::string types =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="urn:t">)"
        R"(<Default Extension="png" ContentType="image/png"/>)"
        R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)";
    types +=
        "<Override PartName=\"/" + layout.mainPart + "\" ContentType=\"" + layout.mainContentType + "\"/>";
    writeText(staging / "[Content_Types].xml", types + "</Types>");
    writeText(staging / "_rels/.rels",
              R"(<?xml version="1.0"?><Relationships xmlns="urn:r"><Relationship Id="r" )"
              R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
              R"(Target=")" +
                  layout.mainPart + R"("/></Relationships>)");
    for (const auto& [name, text] : layout.parts) writeText(staging / name, text);
    std::uint32_t seed = 1;
    const auto ppm = folder / "picture.ppm";
    for (const auto& picture : layout.pictures) {
        const fs::path member = staging / picture.member;
        fs::create_directories(member.parent_path());
        if (picture.kind == Picture::Kind::photo) {
            writePhoto(ppm, seed++, picture.width, picture.height);
            run("convert '" + ppm.string() + "' -quality 92 '" + member.string() + "'");
        } else {
            writeScreenshot(ppm, seed++, picture.width, picture.height);
            // With an opaque alpha channel, as screenshot tools save them.
            run("convert '" + ppm.string() + "' 'PNG32:" + member.string() + "'");
        }
        fs::copy_file(member, pictureFolder / member.filename());
    }
    fs::remove(ppm);
    // Office suites deflate every member, pictures included; the content types come first.
    run("cd '" + staging.string() + "' && zip -q -X '" + (folder / layout.file).string() +
        "' '[Content_Types].xml' && zip -q -X -D -r '" + (folder / layout.file).string() +
        "' . -x '[Content_Types].xml'");
    platform::fs::removeTree(staging);
}

// The three documents and their pictures, made once in a scratch folder.
struct Corpus {
    brimvaler_bench::ScratchFolder folder{"brimvaler-office-corpus"};
    Corpus() {
        for (const auto& layout : {reportLayout(), deckLayout(), workbookLayout()})
            makeDocument(layout, folder / "");
    }
};

const Corpus& corpus() {
    static const Corpus made;
    return made;
}

std::uint64_t newBytesOf(const fs::path& report) {
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("\"newBytes\":");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 11));
}

// The whole Office compression of one document beside its pictures recompressed alone.
void CompressCorpusDocument(benchmark::State& state, const std::string& file) {
    const auto& made = corpus();
    const auto document = made.folder / file;
    const auto report = made.folder / (file + ".json");
    const int processors = static_cast<int>(state.range(0));
    Usage office;
    Usage codecs;
    for (auto _ : state) {
        office = runDriver(document, processors, report);
        codecs = runOn({fs::read_symlink("/proc/self/exe").string(), "--codecs",
                        (made.folder / ("pictures-" + file)).string()},
                       processors);
        state.SetIterationTime(office.wallSeconds);
    }
    state.counters["MB before"] = static_cast<double>(fs::file_size(document)) / 1e6;
    state.counters["MB after"] = static_cast<double>(newBytesOf(report)) / 1e6;
    state.counters["CPU s"] = office.cpuSeconds;
    state.counters["codecs s"] = codecs.wallSeconds;
    state.counters["codecs CPU s"] = codecs.cpuSeconds;
    state.counters["wall ratio"] = office.wallSeconds / codecs.wallSeconds;
    state.counters["CPU ratio"] = office.cpuSeconds / codecs.cpuSeconds;
    state.counters["peak RSS MB"] = office.peakBytes / 1e6;
}
// Each document once, with eight and with four processors, timed by its own clock.
void corpusRuns(benchmark::internal::Benchmark* runs) {
    runs->Arg(8)->Arg(4)->ArgName("processors")->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
}
BENCHMARK_CAPTURE(CompressCorpusDocument, Report, std::string("report.docx"))->Apply(corpusRuns);
BENCHMARK_CAPTURE(CompressCorpusDocument, Deck, std::string("deck.pptx"))->Apply(corpusRuns);
BENCHMARK_CAPTURE(CompressCorpusDocument, Workbook, std::string("workbook.xlsx"))->Apply(corpusRuns);

// The pictures of a folder recompressed as a document's image jobs are: the same codecs, level
// optimal, maximum effort except standard for PNG pictures over a million pixels, at most as many
// at once as there are processors.
int recompressPictures(const fs::path& folder) {
    using namespace zorvane;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    const brimvaler_bench::ScratchFolder out("brimvaler-codecs");
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < files.size();) {
            const auto& file = files[i];
            const bool png = file.extension() == ".png";
            const auto format = png ? ImageFormat::png : ImageFormat::jpeg;
            // The picture's pixel count from its header is what the jobs go by.
            std::uint64_t pixels = 0;
            if (png) {
                std::ifstream in(file, std::ios::binary);
                unsigned char header[24] = {};
                in.read(reinterpret_cast<char*>(header), 24);
                const auto be = [&](int at) {
                    return std::uint64_t{header[at]} << 24 | std::uint64_t{header[at + 1]} << 16 |
                           std::uint64_t{header[at + 2]} << 8 | header[at + 3];
                };
                pixels = be(16) * be(20);
            }
            const auto effort =
                png && pixels > 1'000'000 ? CompressionEffort::standard : CompressionEffort::maximum;
            try {
                CodecRegistry::standard().codec(format)->encode(file, out / file.filename().string(),
                                                                CompressionLevel::optimal, MetadataPolicy{},
                                                                effort);
            } catch (const std::exception& error) {
                std::cerr << file << ": " << error.what() << "\n";
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, platform::activeProcessorCount()); ++i) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--codecs") == 0) return recompressPictures(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
        for (const auto& layout : {reportLayout(), deckLayout(), workbookLayout()})
            makeDocument(layout, argv[2]);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
