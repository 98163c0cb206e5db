// The PNG chunk stream: split, join again, and split the joined stream to the same chunks.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<zorvane::PNGChunk> chunks;
    try {
        chunks = zorvane::PNGChunk::parse(std::span(data, size));
    } catch (const zorvane::PNGError&) {
        return 0;
    }
    // What was split must join into a stream that splits the same way.
    if (zorvane::PNGChunk::parse(zorvane::PNGChunk::assemble(chunks)) != chunks) std::abort();
    return 0;
}
