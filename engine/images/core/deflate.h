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

// A complete zlib stream, or none when the input is empty or zlib refuses.
std::optional<Bytes> compress(std::span<const std::uint8_t> data, std::int32_t level, Strategy strategy);

// A complete zlib stream made by zopfli, or none for an empty input. Zopfli takes seconds per
// megabyte, so the current task's cancellation is checked between its master blocks: a stop
// throws platform::Cancelled within one block. The bytes are those of ZopfliZlibCompress.
std::optional<Bytes> zopfliZlib(std::span<const std::uint8_t> data, std::int32_t iterations);

// Exactly expectedCount decompressed bytes, or none. Data after the stream's end is ignored.
std::optional<Bytes> inflate(std::span<const std::uint8_t> data, std::int64_t expectedCount);

}  // namespace zorvane::Deflate
