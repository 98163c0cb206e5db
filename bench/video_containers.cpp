// The byte toolkits under the native video paths: splitting a movie payload of the largest size the
// reader takes, finding the movie of a large file by its box headers alone, and checking AV1 packets.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/iso_base_media.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zorvane::ISOBaseMedia::Atom;

void append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// A movie payload just under 32 MiB: tracks of sample tables, as a long film's movie box is.
Bytes largeMoviePayload() {
    Bytes trak;
    append(trak, Atom{"tkhd", Bytes(84, 0)}.encoded());
    append(trak, Atom{"mdia",
                      Atom{"minf", Atom{"stbl", Atom{"stsz", Bytes(4096, 1)}.encoded()}.encoded()}.encoded()}
                     .encoded());
    const Bytes box = Atom{"trak", trak}.encoded();
    Bytes payload;
    while (payload.size() + box.size() <= zorvane::ISOBaseMedia::maximumMovieLength - 8) append(payload, box);
    return payload;
}

void parseLargeMovie(benchmark::State& state) {
    const Bytes payload = largeMoviePayload();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorvane::ISOBaseMedia::parseAtoms(payload));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(parseLargeMovie)->Unit(benchmark::kMillisecond);

void readMovieOfASparseFile(benchmark::State& state) {
    brimvaler_bench::ScratchFolder folder("brimvaler-bench-iso");
    const fs::path path = folder / "large.mp4";
    // 2 GiB of media data in one box with a 64-bit size, then a small movie.
    constexpr std::uint64_t media = 2ull << 30;
    Bytes head = Atom{"ftyp", Bytes(16, 'i')}.encoded();
    append(head, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'});
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(media >> shift));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), file);
    std::fclose(file);
    fs::resize_file(path, 24 + media);
    const Bytes movie = Atom{"moov", Bytes(4096, 0)}.encoded();
    file = std::fopen(path.c_str(), "ab");
    std::fwrite(movie.data(), 1, movie.size(), file);
    std::fclose(file);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorvane::ISOBaseMedia::readMovie(path));
    }
}
BENCHMARK(readMovieOfASparseFile)->Unit(benchmark::kMicrosecond);

// A temporal delimiter, an HDR10+ record and a frame of 2 KiB, as an HDR10+ AV1 packet carries them.
Bytes hdrPacket() {
    Bytes packet{0x12, 0x00};
    Bytes record{0x2A, 24, 0x04, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04, 0x01};
    record.resize(2 + 23, 0x11);
    record.push_back(0x80);
    append(packet, record);
    append(packet, Bytes{0x32, 0x80, 0x10});
    packet.resize(packet.size() + 2048, 0x55);
    return packet;
}

void validateAV1Packets(benchmark::State& state) {
    const std::vector<Bytes> packets(10'000, hdrPacket());
    for (auto _ : state) {
        for (const auto& packet : packets)
            benchmark::DoNotOptimize(zorvane::AV1Metadata::validate(packet, false));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(validateAV1Packets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
