/*
 * Splits a PNG byte stream into typed chunks and writes chunks back into a stream. parse checks
 * the signature, walks length-prefixed chunks up to IEND or a tail under 8 bytes, and then
 * requires IHDR first and at least one IDAT. assemble validates every chunk, sizes the output
 * once, and writes each chunk's length, type, data and a CRC-32 computed with zlib.
 */
#include "engine/formats/images/png_chunk.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/formats/images/png_error.h"

namespace zorvane {
namespace {

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// zlib's crc32 takes a 32-bit length; feed larger inputs in pieces.
uLong crcOver(uLong crc, std::span<const std::uint8_t> bytes) {
    // The uInt maximum is the largest piece one crc32 call takes, so a 5 GiB input takes two
    // calls.
    constexpr std::size_t step = std::numeric_limits<uInt>::max();
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), step);
        crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return crc;
}

}  // namespace

std::vector<PNGChunk> PNGChunk::parse(std::span<const std::uint8_t> bytes) {
    // At least the 8-byte signature plus one more byte.
    if (bytes.size() < 9 || !std::equal(signature.begin(), signature.end(), bytes.begin())) {
        throw PNGError::malformed();
    }
    std::vector<PNGChunk> chunks;
    std::size_t offset = signature.size();
    // A tail shorter than a chunk header is ignored rather than refused.
    while (bytes.size() - offset >= 8) {
        const std::uint64_t length = readBigEndianUInt32(bytes, offset);
        // length is 64-bit so adding 12 cannot wrap, and it is compared with what remains rather
        // than with offset + length.
        if (length + 12 > bytes.size() - offset) throw PNGError::malformed();
        PNGChunk chunk;
        // The type's bytes as they are: any repair would change the chunk's length and CRC on the way back.
        chunk.type.assign(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
        const auto data = bytes.subspan(offset + 8, static_cast<std::size_t>(length));
        chunk.data.assign(data.begin(), data.end());
        const bool end = chunk.type == "IEND";
        chunks.push_back(std::move(chunk));
        // IEND is kept in the result, and nothing after it is read.
        if (end) break;
        offset += 12 + static_cast<std::size_t>(length);
    }
    // Checked after the walk, so whole chunks in the wrong order, or with no IDAT, still fail.
    if (chunks.empty() || chunks.front().type != "IHDR" ||
        std::none_of(chunks.begin(), chunks.end(), [](const PNGChunk& c) { return c.type == "IDAT"; })) {
        throw PNGError::malformed();
    }
    return chunks;
}

std::vector<std::uint8_t> PNGChunk::assemble(std::span<const PNGChunk> chunks) {
    std::size_t total = signature.size();
    for (const auto& chunk : chunks) {
        // Every chunk is checked before any byte is written, so a bad chunk throws with no partial
        // output.
        if (chunk.type.size() != 4) {
            throw std::length_error("A PNG chunk type has four bytes, not " +
                                    std::to_string(chunk.type.size()));
        }
        if (chunk.data.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("PNG chunk " + chunk.type + " is longer than 4,294,967,295 bytes");
        }
        total += 12 + chunk.data.size();
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    append(out, signature);
    for (const auto& chunk : chunks) {
        const auto type =
            std::span(reinterpret_cast<const std::uint8_t*>(chunk.type.data()), chunk.type.size());
        append(out, bigEndianUInt32Bytes(static_cast<std::uint32_t>(chunk.data.size())));
        append(out, type);
        append(out, chunk.data);
        // The CRC runs over the type and then the data, never the length field.
        const uLong crc = crcOver(crcOver(0, type), chunk.data);
        append(out, bigEndianUInt32Bytes(static_cast<std::uint32_t>(crc)));
    }
    return out;
}

}  // namespace zorvane
