// The remux alone, without the proof and the commit that the conversion adds around it: one JSON
// line with the wall time, the bytes written and the peak resident memory.
//
//   video_export MOVIE

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "bench/scratch_folder.h"
#include "engine/video/export/video_export.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: video_export MOVIE\n");
        return 2;
    }
    const brimvaler_bench::ScratchFolder folder("video-export");
    const auto output = folder / "remux.mp4";
    const auto start = std::chrono::steady_clock::now();
    try {
        zorvane::VideoExport::remux(std::filesystem::absolute(argv[1]), output);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "remux failed: %s\n", error.what());
        return 1;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "{\"tool\":\"VideoExport::remux\",\"bytesBefore\":%lld,\"bytesAfter\":%lld,\"wallSeconds\":%.3f,"
        "\"peakResidentBytes\":%lld}\n",
        static_cast<long long>(std::filesystem::file_size(argv[1])),
        static_cast<long long>(std::filesystem::file_size(output)), wall.count(),
        static_cast<long long>(usage.ru_maxrss) * 1024);
    return 0;
}
