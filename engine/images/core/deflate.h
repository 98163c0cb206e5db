#pragma once

// The three compression primitives of the engine's own PNG work and its ZIP writer: zlib deflate
// with a chosen level and strategy, zopfli with a chosen iteration count, and a one-shot inflate of
// a stream whose decompressed size is known. Stateless; any thread, many at once.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvane::Deflate {

using Bytes = std::vector<std::uint8_t>;

enum class Strategy { standard, filtered, runLength };
inline constexpr Strategy allStrategies[] = {Strategy::standard, Strategy::filtered, Strategy::runLength};

// Whether a long compression looks at the current task's cancellation.
enum class Stop { never, betweenChunks };

// A complete zlib stream, or none when the input is empty or zlib refuses. With betweenChunks the
// current task's cancellation is checked between megabytes of input, and a stop throws
// platform::Cancelled; the bytes are the same either way.
std::optional<Bytes> compress(std::span<const std::uint8_t> data, std::int32_t level, Strategy strategy,
                              Stop stop = Stop::never);

// A complete zlib stream made by zopfli, or none for an empty input. Zopfli takes seconds per
// megabyte and cannot be interrupted inside a master block, so it runs on threads of its own with
// a copy of the input: a stop of the current task throws platform::Cancelled at once, and the
// abandoned run ends at its next master blocks. The master blocks run at once on the worker pool;
// the bytes are those of ZopfliZlibCompress.
std::optional<Bytes> zopfliZlib(std::span<const std::uint8_t> data, std::int32_t iterations);

// zopfliZlib of each input, all master blocks of all inputs at once; the inputs are taken over.
// An empty input gives none in its place.
std::vector<std::optional<Bytes>> zopfliZlibEach(std::vector<Bytes> inputs, std::int32_t iterations);

// Exactly expectedCount decompressed bytes, or none. Data after the stream's end is ignored.
std::optional<Bytes> inflate(std::span<const std::uint8_t> data, std::int64_t expectedCount);

}  // namespace zorvane::Deflate
