#include "engine/images/core/deflate.h"

#include <zlib.h>
#include <zopfli/deflate.h>
#include <zopfli/util.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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
constexpr std::size_t kDeflateChunk = 1 << 20;

// Zopfli grows its output with malloc/realloc; this owns whatever it has made so far.
struct ZopfliBuffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    ~ZopfliBuffer() { std::free(data); }
    void append(unsigned char value) { ZOPFLI_APPEND_DATA(value, &data, &size); }
};

}  // namespace

std::optional<Bytes> compress(std::span<const std::uint8_t> data, std::int32_t level, Strategy strategy,
                              Stop stop) {
    if (data.empty() || data.size() > max32) return std::nullopt;
    z_stream stream{};
    // The macro passes the real zlib version text and record size.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 9, zlibStrategy(strategy)) != Z_OK) return std::nullopt;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    if (bound > max32) return std::nullopt;
    Bytes out(bound);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Fed a chunk at a time, so a stop can be seen between chunks; without flushes zlib writes the
    // same bytes however its input is cut.
    std::size_t offset = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        if (stop == Stop::betweenChunks) platform::checkCancellation();
        const std::size_t length = std::min(kDeflateChunk, data.size() - offset);
        stream.next_in = const_cast<Bytef*>(data.data() + offset);
        stream.avail_in = static_cast<uInt>(length);
        offset += length;
        const bool last = offset == data.size();
        result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        if (!last && stream.avail_in != 0) return std::nullopt;
    }
    if (result != Z_STREAM_END) return std::nullopt;
    out.resize(stream.total_out);
    return out;
}

namespace {

// One zopfli run on a thread of its own, with its own copy of the input: a master block cannot be
// interrupted and takes seconds, so a stopped caller leaves at once and the run ends by itself at
// the next block.
class ZopfliRun {
public:
    ZopfliRun(std::span<const std::uint8_t> data, std::int32_t iterations)
        : input_(data.begin(), data.end()), iterations_(iterations) {}

    static std::optional<Bytes> start(const std::shared_ptr<ZopfliRun>& run) {
        std::thread([run] { run->finish(run->compress()); }).detach();
        // Registered before the lock is taken: a stop already requested runs it here and now.
        const std::stop_callback wake(platform::currentStopToken(), [&run] {
            std::lock_guard stopping(run->mutex_);
            run->abandoned_ = true;
            run->changed_.notify_all();
        });
        std::unique_lock lock(run->mutex_);
        run->changed_.wait(lock, [&] { return run->done_ || run->abandoned_; });
        if (!run->done_) throw platform::Cancelled();
        return std::move(run->result_);
    }

private:
    std::optional<Bytes> compress() {
        ZopfliOptions options;
        ZopfliInitOptions(&options);
        options.numiterations = iterations_;

        // ZopfliZlibCompress written out, so a stop is seen between master blocks.
        ZopfliBuffer out;
        const unsigned checksum = static_cast<unsigned>(
            adler32(adler32(0, nullptr, 0), input_.data(), static_cast<uInt>(input_.size())));
        unsigned header = 256 * 120 + 3 * 64;
        header += 31 - header % 31;
        out.append(static_cast<unsigned char>(header / 256));
        out.append(static_cast<unsigned char>(header % 256));

        unsigned char bitPointer = 0;
        const std::size_t size = input_.size();
        std::size_t start = 0;
        do {
            if (abandoned()) return std::nullopt;
            const bool last = start + ZOPFLI_MASTER_BLOCK_SIZE >= size;
            const std::size_t end = last ? size : start + ZOPFLI_MASTER_BLOCK_SIZE;
            ZopfliDeflatePart(&options, 2, last ? 1 : 0, input_.data(), start, end, &bitPointer, &out.data,
                              &out.size);
            start = end;
        } while (start < size);

        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(static_cast<unsigned char>(checksum >> shift));
        if (out.data == nullptr || out.size == 0) return std::nullopt;
        return Bytes(out.data, out.data + out.size);
    }

    bool abandoned() {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    void finish(std::optional<Bytes> result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        done_ = true;
        changed_.notify_all();
    }

    const Bytes input_;
    const std::int32_t iterations_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool abandoned_ = false;
    bool done_ = false;
    std::optional<Bytes> result_;
};

}  // namespace

std::optional<Bytes> zopfliZlib(std::span<const std::uint8_t> data, std::int32_t iterations) {
    if (data.empty() || data.size() > max32) return std::nullopt;
    platform::checkCancellation();
    return ZopfliRun::start(std::make_shared<ZopfliRun>(data, iterations));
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
