// The byte-level work under every Office and iWork document: Snappy on .iwa object streams, listing
// a ZIP archive of the most members the reader accepts, and re-deflating archive members.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include "engine/documents/document_zip_writer.h"
#include "engine/formats/documents/document_zip.h"
#include "engine/formats/documents/iwork_archive.h"
#include "platform/fs/regular_file.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Text-like bytes: words of a small vocabulary with numbers between, as XML and object streams are.
Bytes documentLike(std::size_t n) {
    static const char* words[] = {"<a:t>", "</a:t>", "slide ", "table ", "the ", "of ", "\n", "keynote "};
    // The fixed seed makes every run produce the same bytes, so compression ratios and timings
    // stay comparable between runs.
    std::mt19937 random(9);
    Bytes bytes;
    // Each loop pass adds at most 11 bytes (an 8-byte word plus 3 digits), so the final overshoot
    // stays within this reserve and the vector never reallocates.
    bytes.reserve(n + 16);
    while (bytes.size() < n) {
        const std::string_view word = words[random() % 8];
        bytes.insert(bytes.end(), word.begin(), word.end());
        for (int digits = static_cast<int>(random() % 4); digits > 0; --digits)
            bytes.push_back(static_cast<std::uint8_t>('0' + random() % 10));
    }
    // The last word can run past n, and this truncation makes the result exactly n bytes long.
    bytes.resize(n);
    return bytes;
}

// A stored-only archive: each member's local header and data, the central directory, the end
// record.
Bytes storedArchive(const std::vector<std::pair<std::string, Bytes>>& members) {
    Bytes out;
    Bytes directory;
    for (const auto& [name, data] : members) {
        const auto crc = zorvane::DocumentZIP::crc32(data);
        // This is the local header's own offset, taken before anything for this member is written;
        // the central entry stores it.
        const auto offset = out.size();
        // The local header and the central entry share most fields, so one pass writes both,
        // adding central-only fields where `central` is true.
        for (Bytes* record : {&out, &directory}) {
            const bool central = record == &directory;
            zorvane::appendLittleEndian(central ? 0x02014B50 : 0x04034B50, 4, *record);
            if (central) zorvane::appendLittleEndian(0x031E, 2, *record);
            // These are version needed 20, then flags, method 0 (stored), time and date, all zero.
            for (const std::uint64_t field : {20, 0, 0, 0, 0}) zorvane::appendLittleEndian(field, 2, *record);
            zorvane::appendLittleEndian(crc, 4, *record);
            // Compressed and uncompressed sizes are equal because members are stored. Four-byte
            // fields mean every size and offset must stay below 4 GiB.
            zorvane::appendLittleEndian(data.size(), 4, *record);
            zorvane::appendLittleEndian(data.size(), 4, *record);
            zorvane::appendLittleEndian(name.size(), 2, *record);
            zorvane::appendLittleEndian(0, 2, *record);
            if (central) {
                // Comment length, disk number and internal attributes are all zero.
                for (const std::uint64_t field : {0, 0, 0}) zorvane::appendLittleEndian(field, 2, *record);
                // These are the external attributes.
                zorvane::appendLittleEndian(0x81A40000, 4, *record);
                zorvane::appendLittleEndian(offset, 4, *record);
            }
            record->insert(record->end(), name.begin(), name.end());
        }
        // Member data follows only the local header and never enters the central directory.
        out.insert(out.end(), data.begin(), data.end());
    }
    const auto directoryOffset = out.size();
    out.insert(out.end(), directory.begin(), directory.end());
    // The end record holds its signature, four zero bytes for the two disk numbers, two entry
    // counts, the directory size and offset, and a zero comment length.
    zorvane::appendLittleEndian(0x06054B50, 4, out);
    zorvane::appendLittleEndian(0, 4, out);
    // The count is a 2-byte field, so at most 65,535 members fit; 19,999 does.
    zorvane::appendLittleEndian(members.size(), 2, out);
    zorvane::appendLittleEndian(members.size(), 2, out);
    zorvane::appendLittleEndian(directory.size(), 4, out);
    zorvane::appendLittleEndian(directoryOffset, 4, out);
    zorvane::appendLittleEndian(0, 2, out);
    return out;
}

fs::path scratchPath(std::string_view name) {
    // The process id keeps concurrent benchmark processes from writing to the same scratch file.
    return fs::temp_directory_path() /
           ("brimvaler-bench-" + std::to_string(::getpid()) + "-" + std::string(name));
}

const Bytes& snappyStream() {
    // This 64 MiB stream is built once on first use, before either Snappy timing loop starts.
    static const Bytes stream = documentLike(64 << 20);
    return stream;
}

void SnappyCompress(benchmark::State& state) {
    const Bytes& stream = snappyStream();
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::IWorkArchive::compress(stream));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(SnappyCompress)->Unit(benchmark::kMillisecond);

void SnappyDecompress(benchmark::State& state) {
    // Compressing once before the loop means only decompression is timed.
    const Bytes iwa = zorvane::IWorkArchive::compress(snappyStream());
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::IWorkArchive::decompress(iwa));
    // Throughput counts uncompressed bytes, so both Snappy rates share one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snappyStream().size()));
}
BENCHMARK(SnappyDecompress)->Unit(benchmark::kMillisecond);

std::vector<std::pair<std::string, Bytes>> manyMembers() {
    std::vector<std::pair<std::string, Bytes>> members;
    for (int i = 0; i < 19'999; ++i)
        members.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", Bytes(64, 'x'));
    return members;
}

void ParseArchiveOf19999Members(benchmark::State& state) {
    // The archive is built outside the loop, so only parsing is timed.
    const Bytes archive = storedArchive(manyMembers());
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::DocumentZIP::parse(archive));
    state.counters["members"] = 19'999;
}
BENCHMARK(ParseArchiveOf19999Members)->Unit(benchmark::kMillisecond);

// The same archive read from a file: one positioned read per local header.
void OpenArchiveOf19999Members(benchmark::State& state) {
    const auto path = scratchPath("members.zip");
    const Bytes archive = storedArchive(manyMembers());
    {
        // The inner scope closes the descriptor before the timed opens read the file.
        platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        platform::fs::writeAllAt(fd.get(), archive.data(), archive.size(), 0);
    }
    for (auto _ : state) benchmark::DoNotOptimize(zorvane::DocumentZIP::open(path));
    fs::remove(path);
}
BENCHMARK(OpenArchiveOf19999Members)->Unit(benchmark::kMillisecond);

// Re-deflating stored members of 256 KiB (the largest that zopfli takes at maximum effort).
void Redeflate(benchmark::State& state) {
    // The argument comes from Arg(0) and Arg(1) below, giving one run at each effort.
    const bool maximumEffort = state.range(0) != 0;
    std::vector<std::pair<std::string, Bytes>> members;
    for (int i = 0; i < 8; ++i)
        members.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", documentLike(262'144));
    const auto archive = zorvane::DocumentZIP::parse(storedArchive(members));
    const auto path = scratchPath("redeflated.zip");
    for (auto _ : state) zorvane::DocumentZIPWriter::write(archive, path, {}, true, maximumEffort, {});
    fs::remove(path);
    // Each iteration writes 8 members of 262,144 bytes, which is 2,097,152 input bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * members.size() * 262'144));
    state.SetLabel(maximumEffort ? "maximum effort" : "standard effort");
}
// UseRealTime reports wall-clock time, and the byte rate is computed from it rather than from CPU
// time.
BENCHMARK(Redeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
