// The check of the engine's own marker at the end of a file, for every kind: the trailer's
// structure in each format and the record in it.

#include <cstdint>
#include <span>

#include "engine/files/generation_marker.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zorvane::GenerationMarker;
    static fuzzing::PrivateFile file("input");
    const auto& path = file.write(std::span(data, size));
    for (const auto kind : GenerationMarker::Kind::allCases) (void)GenerationMarker::verify(kind, path);
    return 0;
}
