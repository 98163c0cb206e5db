/*
 * Encodes and decodes the chunked Snappy streams of .iwa files and the base-128 varints that start
 * each block. decompress first sums the blocks' declared lengths so the output is reserved once.
 * It then walks the chunks, checking each type byte and length, while decompressBlockInto checks
 * every element against the bytes produced so far. compress cuts the input into 64 KiB blocks,
 * writes a placeholder chunk header, lets compressBlockWith append the body, then fills in the
 * body length. compressBlockWith finds repeats through one LatestPositions table per call, which
 * each block empties by bumping its generation.
 */
#include "engine/formats/documents/iwork_archive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/runtime/task_context.h"

namespace zorvane::IWorkArchive {
namespace {

using Failure = DocumentZIP::Failure;

// A chunk header is one type byte followed by a 24-bit little-endian body length.
constexpr std::size_t chunkHeaderLength = 4;

// Loads are native; Snappy's fields and the match search's byte order are little-endian.
static_assert(std::endian::native == std::endian::little);

// Unaligned reads through memcpy; every caller first checks that four or eight bytes are readable
// at p.
std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The latest position of every 4-byte value seen in the current block, keyed by the exact value
// (a lossy hash table would make the output depend on collisions). Open addressing with linear
// probing; a generation number empties the table between blocks without clearing it.
class LatestPositions {
public:
    // Prepares for a block of n bytes: at most n distinct values, so twice that keeps probes short.
    void startBlock(std::size_t n) {
        // The size is a power of two, at least twice the block and at least 64: n = 65,536 gives
        // 131,072 slots. The table only grows, and a later smaller block reuses it.
        const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(2 * n, 64));
        if (wanted > slots_.size()) {
            slots_.assign(wanted, Slot{});
            // countr_zero of a power of two is its log2, so 131,072 slots give shift_ 47 and the
            // hash keeps the product's top 17 bits, an index below the size.
            shift_ = 64 - std::countr_zero(wanted);
            // New slots carry generation 0, so restarting at 0 and incrementing to 1 below makes
            // all of them read as empty.
            generation_ = 0;
        }
        // Each block gets a new generation, so slots from earlier blocks read as empty. Only when
        // the 32-bit counter wraps must the slots really be cleared, since stale ones could
        // otherwise carry the current number.
        if (++generation_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
    }

    // Stores position for value and returns the position stored before, or -1.
    std::int64_t exchange(std::uint32_t value, std::uint32_t position) {
        // Requires startBlock first, which sets shift_ to match the size. A block of n bytes
        // inserts at most n - 3 values into at least 2n slots, so probing always reaches a free
        // slot.
        const std::size_t mask = slots_.size() - 1;
        // Multiplies into 64 bits and keeps the top bits that shift_ selects.
        std::size_t i = static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> shift_);
        while (true) {
            Slot& slot = slots_[i];
            // A slot stamped with another generation counts as empty for this block, so it is
            // claimed.
            if (slot.generation != generation_) {
                slot = Slot{value, position, generation_};
                return -1;
            }
            if (slot.value == value) {
                const std::int64_t previous = slot.position;
                slot.position = position;
                return previous;
            }
            // Another value holds this slot; linear probing moves on, wrapping through the mask.
            i = (i + 1) & mask;
        }
    }

private:
    // generation tells whether value and position belong to the current block.
    struct Slot {
        std::uint32_t value = 0;
        std::uint32_t position = 0;
        std::uint32_t generation = 0;
    };
    std::vector<Slot> slots_;
    int shift_ = 64;
    std::uint32_t generation_ = 0;
};

// How far the bytes at scan repeat those at from (at least the 4 already known), up to the end.
std::size_t matchLength(const std::uint8_t* data, std::size_t from, std::size_t scan, std::size_t n) {
    // The caller already found four equal bytes. from is below scan, so reads at from never pass
    // the bound checked for scan.
    std::size_t length = 4;
    while (scan + length + 8 <= n) {
        const std::uint64_t difference = load64(data + from + length) ^ load64(data + scan + length);
        // With little-endian loads the lowest set bit of the XOR lies in the first differing byte:
        // a difference in bits 16 to 23 adds 2 matching bytes.
        if (difference != 0) return length + static_cast<std::size_t>(std::countr_zero(difference)) / 8;
        length += 8;
    }
    while (scan + length < n && data[from + length] == data[scan + length]) ++length;
    return length;
}

void compressBlockWith(std::span<const std::uint8_t> block, Bytes& into, LatestPositions& table) {
    const std::size_t n = block.size();
    const std::uint8_t* data = block.data();
    // Every block starts with its uncompressed length as a varint preamble.
    appendVarint(n, into);
    std::size_t literalStart = 0;
    std::size_t scan = 0;
    // A block under four bytes holds no 4-byte value and becomes a single literal.
    if (n >= 4) {
        table.startBlock(n);
        while (scan + 4 <= n) {
            const std::int64_t stored = table.exchange(load32(data + scan), static_cast<std::uint32_t>(scan));
            // With no earlier occurrence, or one farther back than a two-byte offset can reach,
            // the scan moves one byte and the byte stays in the pending literal.
            if (stored < 0 || scan - static_cast<std::size_t>(stored) > maximumCopyOffset) {
                ++scan;
                continue;
            }
            const std::size_t from = static_cast<std::size_t>(stored);
            // The bytes between the previous match and this one go out as a literal before the
            // copy.
            appendLiteral(block, literalStart, scan, into);
            const std::size_t length = matchLength(data, from, scan, n);
            const std::size_t distance = scan - from;
            // Each copy element carries at most 64 bytes with a two-byte offset, tag (run - 1) * 4
            // + 2. A 70-byte match becomes runs of 64 and 6 at the same distance. Positions inside
            // a match are never entered in the table.
            for (std::size_t left = length; left > 0;) {
                const std::size_t run = std::min(left, maximumCopyLength);
                const std::uint8_t copy[3] = {static_cast<std::uint8_t>(run * 4 - 2),
                                              static_cast<std::uint8_t>(distance),
                                              static_cast<std::uint8_t>(distance >> 8)};
                into.insert(into.end(), copy, copy + 3);
                left -= run;
            }
            scan += length;
            literalStart = scan;
        }
    }
    // Whatever follows the last match, or the whole block when nothing matched, ends the body.
    appendLiteral(block, literalStart, n, into);
}

// Decodes one block onto the end of out.
void decompressBlockInto(std::span<const std::uint8_t> block, Bytes& out) {
    std::size_t cursor = 0;
    // The preamble fixes the output size; a block may declare at most 64 KiB.
    const std::uint64_t declared = readVarint(block, cursor);
    if (declared > maximumBlockLength) throw Failure::limitExceeded();
    const std::size_t base = out.size();
    // The output is sized up front and filled in place. The pointer is taken only after resize,
    // which may move the buffer.
    out.resize(base + declared);
    std::uint8_t* output = out.data() + base;
    const std::uint8_t* input = block.data();
    const std::size_t end = block.size();
    std::size_t produced = 0;
    while (cursor < end) {
        const std::uint8_t tag = input[cursor++];
        std::size_t length = 0;
        std::size_t offset = 0;
        switch (tag & 3) {
            case 0: {
                std::uint64_t literal = tag >> 2;
                // Tag values 60 to 63 mean that one to four little-endian length bytes follow
                // instead of an inline length.
                if (literal >= 60) {
                    const std::size_t lengthBytes = literal - 59;
                    if (lengthBytes > end - cursor) throw Failure::malformed();
                    literal = 0;
                    // Reads the length bytes from the last down, so the first byte ends up lowest.
                    for (std::size_t i = lengthBytes; i-- > 0;) literal = (literal << 8) | input[cursor + i];
                    cursor += lengthBytes;
                }
                // Stored lengths are one less than the literal's, so tag 0x10 stores 4 and copies
                // 5 bytes.
                literal += 1;
                // The literal must fit both the space left before the declared size and the input
                // left in the block.
                if (literal > declared - produced || literal > end - cursor) throw Failure::malformed();
                std::memcpy(output + produced, input + cursor, literal);
                cursor += literal;
                produced += literal;
                continue;
            }
            case 1:
                if (cursor >= end) throw Failure::malformed();
                // Three tag bits give a length of 4 to 11, and the tag's top 3 bits plus the next
                // byte give an 11-bit offset: tag 0x01 followed by 3 copies 4 bytes from 3 back.
                length = ((tag >> 2) & 7) + 4;
                offset = (static_cast<std::size_t>(tag >> 5) << 8) | input[cursor];
                cursor += 1;
                break;
            case 2:
                if (end - cursor < 2) throw Failure::malformed();
                // Two-byte-offset copy: length 1 to 64 from the tag, with the offset
                // little-endian.
                length = (tag >> 2) + 1;
                offset = input[cursor] | (static_cast<std::size_t>(input[cursor + 1]) << 8);
                cursor += 2;
                break;
            default:
                if (end - cursor < 4) throw Failure::malformed();
                // Four-byte-offset copy: the same length rule, with a 32-bit offset.
                length = (tag >> 2) + 1;
                offset = load32(input + cursor);
                cursor += 4;
                break;
        }
        // A copy must reach back only into bytes already produced and stay within the declared
        // size; offset 0 would read the byte being written.
        if (offset == 0 || offset > produced || length > declared - produced) throw Failure::malformed();
        std::uint8_t* to = output + produced;
        const std::uint8_t* from = to - offset;
        if (offset >= length) {
            std::memcpy(to, from, length);
        } else {
            // A copy that overlaps what it produces repeats a pattern, one byte at a time.
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
        produced += length;
    }
    // Input ran out before the declared size was produced; otherwise the tail of out would stay
    // zero-filled.
    if (produced != declared) throw Failure::malformed();
}

// The sum of the blocks' declared lengths, read from the chunk headers and preambles alone, so the
// output is allocated once. Stops quietly at anything odd: the decoding pass reports it.
std::size_t declaredStreamLength(std::span<const std::uint8_t> iwa) {
    std::size_t total = 0;
    std::size_t cursor = 0;
    // More than four bytes must remain, a header plus at least one preamble byte. The total test
    // ends the walk once the cap is passed.
    while (iwa.size() - cursor > chunkHeaderLength && iwa[cursor] == 0 && total <= maximumStreamLength) {
        const std::size_t length =
            iwa[cursor + 1] | (iwa[cursor + 2] << 8) | (static_cast<std::size_t>(iwa[cursor + 3]) << 16);
        const std::size_t start = cursor + chunkHeaderLength;
        // A chunk running past the end only ends the estimate; decompress reports it.
        if (length > iwa.size() - start) break;
        std::size_t at = 0;
        try {
            // Each preamble counts at most one block's limit, so a huge declared value cannot
            // inflate the reservation.
            total += std::min<std::uint64_t>(readVarint(iwa.subspan(start, length), at), maximumBlockLength);
        } catch (const Failure&) {
            break;
        }
        cursor = start + length;
    }
    // The reservation never exceeds the 64 MiB stream limit.
    return std::min(total, maximumStreamLength);
}

}  // namespace

Bytes decompress(std::span<const std::uint8_t> iwa) {
    Bytes out;
    out.reserve(declaredStreamLength(iwa));
    std::size_t cursor = 0;
    while (cursor < iwa.size()) {
        platform::checkCancellation();
        const auto at = static_cast<std::int64_t>(cursor);
        // Every chunk must have type 0, not only the first, so another type is unsupported even
        // after valid chunks.
        if (DocumentZIP::readLittleEndian(at, 1, iwa) != 0) throw Failure::unsupported();
        const auto length = DocumentZIP::readLittleEndian(at + 1, 3, iwa);
        const std::size_t start = cursor + chunkHeaderLength;
        // The body must fit in what remains of the file.
        if (length > iwa.size() - start) throw Failure::malformed();
        decompressBlockInto(iwa.subspan(start, length), out);
        // The check runs after each block, so a stream of exactly 64 MiB passes and one more byte
        // fails.
        if (out.size() > maximumStreamLength) throw Failure::limitExceeded();
        cursor = start + length;
    }
    return out;
}

Bytes compress(std::span<const std::uint8_t> stream) {
    Bytes out;
    // An empty stream yields no chunk and returns before any cancellation test.
    if (stream.empty()) return out;
    out.reserve(stream.size() + stream.size() / 6 + 64);
    // One table serves every block of this call. Its generation changes per block, so no copy
    // crosses a block boundary.
    LatestPositions table;
    for (std::size_t start = 0; start < stream.size(); start += maximumBlockLength) {
        platform::checkCancellation();
        const std::size_t header = out.size();
        // Four zero bytes: type 0 and a length that is filled in once the body is known.
        out.insert(out.end(), chunkHeaderLength, 0);
        compressBlockWith(stream.subspan(start, std::min(maximumBlockLength, stream.size() - start)), out,
                          table);
        const std::size_t body = out.size() - header - chunkHeaderLength;
        // Writes the body length little-endian into the three bytes after the type byte: a 9-byte
        // body gives 09 00 00.
        for (std::size_t i = 0; i < 3; ++i) out[header + 1 + i] = static_cast<std::uint8_t>(body >> (8 * i));
    }
    return out;
}

Bytes decompressBlock(std::span<const std::uint8_t> block) {
    Bytes out;
    decompressBlockInto(block, out);
    return out;
}

void compressBlock(std::span<const std::uint8_t> block, Bytes& into) {
    // Each call builds its own table, so the body depends on this block alone.
    LatestPositions table;
    compressBlockWith(block, into, table);
}

void appendLiteral(std::span<const std::uint8_t> source, std::size_t from, std::size_t to, Bytes& into) {
    if (to <= from) return;
    // The stored length is one less than the literal's.
    const std::size_t lengthMinusOne = to - from - 1;
    if (lengthMinusOne < 60) {
        into.push_back(static_cast<std::uint8_t>(lengthMinusOne << 2));
    } else {
        // 0xF0, 0xF4, 0xF8, 0xFC: one to four length bytes follow. Blocks of 64 KiB need two at most.
        const int count = lengthMinusOne <= 0xFF       ? 1
                          : lengthMinusOne <= 0xFFFF   ? 2
                          : lengthMinusOne <= 0xFFFFFF ? 3
                                                       : 4;
        // Tag 60 plus count - 1 goes in the upper six bits: one length byte gives 0xF0 and two
        // give 0xF4, so a 257-byte literal starts F4 00 01.
        into.push_back(static_cast<std::uint8_t>((59 + count) << 2));
        appendLittleEndian(lengthMinusOne, count, into);
    }
    into.insert(into.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                source.begin() + static_cast<std::ptrdiff_t>(to));
}

std::uint64_t readVarint(std::span<const std::uint8_t> data, std::size_t& cursor) {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
        if (cursor >= data.size()) throw Failure::malformed();
        const std::uint8_t byte = data[cursor++];
        // The tenth byte holds bit 63 alone, so any value above 1 would overflow 64 bits.
        if (index == 9 && byte > 1) throw Failure::malformed();
        // Seven bits per byte, lowest group first: AC 02 reads 0x2C + 2 * 128 = 300.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if (byte < 0x80) return value;
    }
    throw Failure::malformed();
}

void appendVarint(std::uint64_t value, Bytes& into) {
    // Emits the low seven bits with the continuation bit set until the rest fits one byte: 300
    // writes 0xAC, then 0x02.
    while (value > 127) {
        into.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    into.push_back(static_cast<std::uint8_t>(value));
}

Bytes encodeVarint(std::uint64_t value) {
    Bytes bytes;
    appendVarint(value, bytes);
    return bytes;
}

}  // namespace zorvane::IWorkArchive
