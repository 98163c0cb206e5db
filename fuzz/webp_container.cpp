// The WebP container: the chunks of a still file, the metadata each level keeps (EXIF through the
// sanitiser), and that metadata wrapped around an image as the codec writes its output, which
// must read back to the same metadata (grouped by type: the writer puts the profile first).

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "engine/formats/images/png_error.h"
#include "engine/images/webp/webp_container.h"

namespace {

// A still file holding one "VP8L" chunk: the container never looks inside the bitstream.
constexpr std::array<std::uint8_t, 26> encoded = {'R', 'I', 'F', 'F', 18, 0, 0, 0,    'W', 'E', 'B', 'P', 'V',
                                                  'P', '8', 'L', 5,   0,  0, 0, 0x2F, 0,   0,   0,   0,   0};

// The chunks of one type, in order.
std::vector<zorvane::WebPContainer::Chunk> ofType(const std::vector<zorvane::WebPContainer::Chunk>& chunks,
                                                  std::string_view type) {
    std::vector<zorvane::WebPContainer::Chunk> found;
    for (const auto& chunk : chunks) {
        if (chunk.type == type) found.push_back(chunk);
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zorvane::WebPContainer;
    std::vector<WebPContainer::Chunk> chunks;
    try {
        chunks = WebPContainer::parse(std::span(data, size));
    } catch (const WebPContainer::Failure&) {
        return 0;
    }
    for (const auto level : zorvane::CompressionLevel::allCases) {
        const auto policy = zorvane::MetadataPolicy::forLevel(level);
        std::vector<WebPContainer::Chunk> kept;
        try {
            kept = WebPContainer::metadataChunks(chunks, policy);
        } catch (const zorvane::PNGError&) {
            continue;
        }
        std::vector<std::uint8_t> file;
        try {
            file = WebPContainer::assembleStill(encoded, kept, 1, 1, false);
        } catch (const WebPContainer::Failure&) {
            continue;
        }
        const auto read = WebPContainer::metadataChunks(WebPContainer::parse(file), policy);
        for (const std::string_view type : {"ICCP", "EXIF", "XMP "}) {
            if (ofType(read, type) != ofType(kept, type)) std::abort();
        }
    }
    return 0;
}
