#include "engine/images/core/deflate.h"

#include <zlib.h>
#include <zopfli/deflate.h>
#include <zopfli/util.h>
#include <zopfli/zopfli.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/runtime/task_context.h"

namespace zorvane::Deflate {
namespace {

int zlibStrategy(Strategy strategy) {
    switch (strategy) {
        case Strategy::standard:
            return Z_DEFAULT_STRATEGY;
        case Strategy::filtered:
            return Z_FILTERED;
        case Strategy::runLength:
            return Z_RLE;
    }
    return Z_DEFAULT_STRATEGY;
}

constexpr auto max32 = std::numeric_limits<uInt>::max();

// Zopfli grows its output with malloc/realloc; this owns whatever it has made so far.
struct ZopfliBuffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    ~ZopfliBuffer() { std::free(data); }
    void append(unsigned char value) { ZOPFLI_APPEND_DATA(value, &data, &size); }
};

}  // namespace

std::optional<Bytes> compress(std::span<const std::uint8_t> data, std::int32_t level, Strategy strategy) {
    if (data.empty() || data.size() > max32) return std::nullopt;
    z_stream stream{};
    // The macro passes the real zlib version text and record size.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 9, zlibStrategy(strategy)) != Z_OK) return std::nullopt;
    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    if (bound > max32) {
        deflateEnd(&stream);
        return std::nullopt;
    }
    Bytes out(bound);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<Bytes> zopfliZlib(std::span<const std::uint8_t> data, std::int32_t iterations) {
    if (data.empty() || data.size() > max32) return std::nullopt;
    ZopfliOptions options;
    ZopfliInitOptions(&options);
    options.numiterations = iterations;

    // ZopfliZlibCompress written out, so a stop is seen between master blocks.
    ZopfliBuffer out;
    const unsigned checksum =
        static_cast<unsigned>(adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
    unsigned header = 256 * 120 + 3 * 64;
    header += 31 - header % 31;
    out.append(static_cast<unsigned char>(header / 256));
    out.append(static_cast<unsigned char>(header % 256));

    unsigned char bitPointer = 0;
    const std::size_t size = data.size();
    std::size_t start = 0;
    do {
        platform::checkCancellation();
        const bool last = start + ZOPFLI_MASTER_BLOCK_SIZE >= size;
        const std::size_t end = last ? size : start + ZOPFLI_MASTER_BLOCK_SIZE;
        ZopfliDeflatePart(&options, 2, last ? 1 : 0, data.data(), start, end, &bitPointer, &out.data,
                          &out.size);
        start = end;
    } while (start < size);

    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<unsigned char>(checksum >> shift));
    if (out.data == nullptr || out.size == 0) return std::nullopt;
    return Bytes(out.data, out.data + out.size);
}

std::optional<Bytes> inflate(std::span<const std::uint8_t> data, std::int64_t expectedCount) {
    if (data.empty() || expectedCount <= 0) return std::nullopt;
    if (static_cast<std::uint64_t>(expectedCount) > max32 || data.size() > max32) return std::nullopt;
    Bytes out(static_cast<std::size_t>(expectedCount));
    uLongf length = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &length, data.data(), static_cast<uLong>(data.size())) != Z_OK)
        return std::nullopt;
    if (length != out.size()) return std::nullopt;
    return out;
}

}  // namespace zorvane::Deflate
