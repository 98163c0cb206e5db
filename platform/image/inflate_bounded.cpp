#include "platform/image/inflate_bounded.h"

#include <zlib.h>

#include <algorithm>

namespace platform::image::detail {

std::optional<std::vector<std::uint8_t>> inflateBounded(std::span<const std::uint8_t> compressed,
                                                        std::uint64_t cap) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> out;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
    int status = Z_OK;
    while (status == Z_OK) {
        if (out.size() >= cap) break;
        const std::size_t before = out.size();
        const auto grow = static_cast<std::size_t>(std::min<std::uint64_t>(cap - before, 1 << 16));
        out.resize(before + grow);
        stream.next_out = out.data() + before;
        stream.avail_out = static_cast<uInt>(grow);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(before + (grow - stream.avail_out));
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace platform::image::detail
