#include "engine/images/conversion_support.h"

namespace zorvane {

void removeItemQuietly(const std::filesystem::path& url) {
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
}

std::vector<std::uint8_t> assembleEncodedPNG(const PNGEncoder::Encoding& encoding, int width, int height,
                                             std::span<const PNGChunk> kept) {
    std::vector<PNGChunk> chunks = PNGEncoder::headerChunks(encoding.header, width, height, kept);
    chunks.push_back({"IDAT", encoding.streams.front()});
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

}  // namespace zorvane
