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
#include <utility>

#include "platform/runtime/concurrent_perform.h"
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
    // Left unfilled: zlib writes what is kept, and only the written part of the pages is touched.
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    stream.next_out = out.get();
    stream.avail_out = static_cast<uInt>(bound);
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
    return Bytes(out.get(), out.get() + stream.total_out);
}

namespace {

constexpr std::size_t kWindow = 32'768;  // how far back a deflate match may reach

// Zopfli grows its output with malloc/realloc; this owns whatever it has made so far.
class ZopfliBuffer {
public:
    ZopfliBuffer() = default;
    ZopfliBuffer(ZopfliBuffer&& other) noexcept
        : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}
    ZopfliBuffer& operator=(ZopfliBuffer&&) = delete;
    ~ZopfliBuffer() { std::free(data); }
    void append(unsigned char value) { ZOPFLI_APPEND_DATA(value, &data, &size); }

    unsigned char* data = nullptr;
    std::size_t size = 0;
};

// One master block's deflate blocks, written from bit 0 of a buffer of their own.
struct Part {
    ZopfliBuffer bytes;
    unsigned char bitPointer = 0;  // bits used in the last byte, 0 when it is full

    std::size_t bitCount() const { return bytes.size * 8 - (bitPointer == 0 ? 0 : 8 - bitPointer); }
};

// Zopfli decides a master block's blocks from the input alone; only a stored block's padding to
// the next byte depends on where the bits start. So a part made from bit 0 may be shifted into
// place unless it holds a stored block. zlib walks the part block by block (with the window
// before it as the dictionary) and the type of each block is read from its header; anything
// unexpected counts as a stored block, which only sends the part down the serial road.
bool hasStoredBlock(const Part& part, std::span<const std::uint8_t> window, std::size_t produced) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return true;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
    if (!window.empty() &&
        inflateSetDictionary(&stream, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
        return true;
    }
    const unsigned char* bits = part.bytes.data;
    const std::size_t bitCount = part.bitCount();
    Bytes out(std::max<std::size_t>(produced, 1));
    stream.next_in = const_cast<Bytef*>(bits);
    stream.avail_in = static_cast<uInt>(part.bytes.size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const auto bitAt = [&](std::size_t at) { return (bits[at / 8] >> (at % 8)) & 1; };
    std::size_t header = 0;  // bit position of the next block's header
    for (;;) {
        if (header == bitCount) return stream.total_out != produced;
        if (header + 3 > bitCount) return true;
        if (bitAt(header + 1) == 0 && bitAt(header + 2) == 0) return true;
        const int result = inflate(&stream, Z_BLOCK);
        if (result == Z_STREAM_END) return stream.total_out != produced;
        if (result != Z_OK || (stream.data_type & 128) == 0) return true;
        const auto consumed = static_cast<std::size_t>(stream.next_in - bits);
        header = consumed * 8 - static_cast<std::size_t>(stream.data_type & 7);
    }
}

// Appends a part's bits where the output's last byte leaves off.
void appendShifted(ZopfliBuffer& out, unsigned char& bitPointer, const Part& part) {
    const std::size_t total = (out.size * 8 - (bitPointer == 0 ? 0 : 8 - bitPointer)) + part.bitCount();
    const int shift = bitPointer;
    for (std::size_t i = 0; i < part.bytes.size; ++i) {
        const unsigned char value = part.bytes.data[i];
        if (shift == 0) {
            out.append(value);
            continue;
        }
        out.data[out.size - 1] |= static_cast<unsigned char>(value << shift);
        out.append(static_cast<unsigned char>(value >> (8 - shift)));
    }
    out.size = (total + 7) / 8;
    bitPointer = static_cast<unsigned char>(total % 8);
}

// Zopfli runs on threads of their own, with their own inputs: a master block cannot be
// interrupted and takes seconds, so a stopped caller leaves at once and the runs end by themselves
// at their next block. Every master block of every input is a job of its own on the worker pool;
// the parts are joined in order afterwards, so each stream holds ZopfliZlibCompress's bytes.
class ZopfliRun {
public:
    ZopfliRun(std::vector<Bytes> inputs, std::int32_t iterations)
        : inputs_(std::move(inputs)), iterations_(iterations) {}

    static std::vector<std::optional<Bytes>> start(const std::shared_ptr<ZopfliRun>& run) {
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
        return std::move(run->results_);
    }

private:
    struct Job {
        std::size_t input;
        std::size_t start;
        std::size_t end;
    };

    ZopfliOptions options() const {
        ZopfliOptions options;
        ZopfliInitOptions(&options);
        options.numiterations = iterations_;
        return options;
    }

    std::vector<std::optional<Bytes>> compress() {
        std::vector<Job> jobs;
        std::vector<std::size_t> firstJob;
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            firstJob.push_back(jobs.size());
            const std::size_t size = inputs_[i].size();
            for (std::size_t start = 0; start < size; start += ZOPFLI_MASTER_BLOCK_SIZE)
                jobs.push_back({i, start, std::min(size, start + ZOPFLI_MASTER_BLOCK_SIZE)});
        }
        firstJob.push_back(jobs.size());
        std::vector<Part> parts(jobs.size());
        const ZopfliOptions settings = options();
        platform::concurrentPerform(jobs.size(), [&](std::size_t j) {
            if (abandoned()) return;
            const Job& job = jobs[j];
            const Bytes& input = inputs_[job.input];
            ZopfliDeflatePart(&settings, 2, job.end == input.size() ? 1 : 0, input.data(), job.start, job.end,
                              &parts[j].bitPointer, &parts[j].bytes.data, &parts[j].bytes.size);
        });

        std::vector<std::optional<Bytes>> results(inputs_.size());
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            if (abandoned()) return {};
            const Bytes& input = inputs_[i];
            ZopfliBuffer out;
            unsigned header = 256 * 120 + 3 * 64;
            header += 31 - header % 31;
            out.append(static_cast<unsigned char>(header / 256));
            out.append(static_cast<unsigned char>(header % 256));
            unsigned char bitPointer = 0;
            for (std::size_t j = firstJob[i]; j < firstJob[i + 1]; ++j) {
                const Job& job = jobs[j];
                const auto window = std::span<const std::uint8_t>(input).subspan(
                    job.start - std::min(job.start, kWindow), std::min(job.start, kWindow));
                if (bitPointer == 0 || !hasStoredBlock(parts[j], window, job.end - job.start)) {
                    appendShifted(out, bitPointer, parts[j]);
                } else {
                    ZopfliDeflatePart(&settings, 2, job.end == input.size() ? 1 : 0, input.data(), job.start,
                                      job.end, &bitPointer, &out.data, &out.size);
                }
            }
            const auto checksum = static_cast<unsigned>(
                adler32(adler32(0, nullptr, 0), input.data(), static_cast<uInt>(input.size())));
            for (int shift = 24; shift >= 0; shift -= 8)
                out.append(static_cast<unsigned char>(checksum >> shift));
            results[i] = Bytes(out.data, out.data + out.size);
        }
        return results;
    }

    bool abandoned() {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    void finish(std::vector<std::optional<Bytes>> results) {
        std::lock_guard lock(mutex_);
        results_ = std::move(results);
        done_ = true;
        changed_.notify_all();
    }

    const std::vector<Bytes> inputs_;
    const std::int32_t iterations_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool abandoned_ = false;
    bool done_ = false;
    std::vector<std::optional<Bytes>> results_;
};

}  // namespace

std::optional<Bytes> zopfliZlib(std::span<const std::uint8_t> data, std::int32_t iterations) {
    std::vector<Bytes> inputs;
    inputs.emplace_back(data.begin(), data.end());
    return std::move(zopfliZlibEach(std::move(inputs), iterations).front());
}

std::vector<std::optional<Bytes>> zopfliZlibEach(std::vector<Bytes> inputs, std::int32_t iterations) {
    std::vector<std::optional<Bytes>> results(inputs.size());
    std::vector<Bytes> runnable;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].empty() || inputs[i].size() > max32) continue;
        runnable.push_back(std::move(inputs[i]));
        positions.push_back(i);
    }
    platform::checkCancellation();
    if (runnable.empty()) return results;
    auto made = ZopfliRun::start(std::make_shared<ZopfliRun>(std::move(runnable), iterations));
    for (std::size_t k = 0; k < positions.size(); ++k) results[positions[k]] = std::move(made[k]);
    return results;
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
