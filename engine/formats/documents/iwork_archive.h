#pragma once

// The .iwa files of Pages, Keynote and Numbers documents: a run of chunks (a zero type byte, a
// 24-bit length, one Snappy block of at most 64 KiB), and the base-128 varints that Snappy and
// protocol buffers share. Our own codec on whole buffers; every error is a DocumentZIP::Failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/formats/documents/document_zip.h"

namespace zorvane::IWorkArchive {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t maximumBlockLength = 65'536;
inline constexpr std::size_t maximumStreamLength = 67'108'864;
inline constexpr std::size_t maximumCopyOffset = 65'535;
inline constexpr std::size_t maximumCopyLength = 64;

// The concatenated object stream of a whole file. Tests for cancellation once per chunk.
Bytes decompress(std::span<const std::uint8_t> iwa);
// The chunks of a stream cut into blocks of 64 KiB. Tests for cancellation once per block; that
// is its only failure.
Bytes compress(std::span<const std::uint8_t> stream);

// One Snappy raw block.
Bytes decompressBlock(std::span<const std::uint8_t> block);
// The body of one block as the compressor writes it: a single forward scan that copies the latest
// earlier occurrence of every 4-byte value within 65,535 bytes, so the output depends on the input
// alone. Appends to into.
void compressBlock(std::span<const std::uint8_t> block, Bytes& into);
// One literal element for source[from, to); nothing for an empty range.
void appendLiteral(std::span<const std::uint8_t> source, std::size_t from, std::size_t to, Bytes& into);

// At most ten bytes, the tenth 0 or 1; cursor moves past the varint.
std::uint64_t readVarint(std::span<const std::uint8_t> data, std::size_t& cursor);
Bytes encodeVarint(std::uint64_t value);
void appendVarint(std::uint64_t value, Bytes& into);

}  // namespace zorvane::IWorkArchive
