#pragma once

// The PNG chunk stream: splitting a PNG byte stream into chunks and joining chunks back into a
// stream with fresh lengths and CRCs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvane {

struct PNGChunk {
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

    std::string type;                // the four type bytes as they are, e.g. "IHDR"
    std::vector<std::uint8_t> data;  // without its length and CRC

    // The chunks up to and including IEND (a missing IEND is accepted; fewer than 8 trailing bytes
    // are ignored). CRCs are not checked. Throws PNGError::malformed for a short or foreign
    // signature, a truncated chunk, or a stream that does not begin with IHDR or has no IDAT.
    static std::vector<PNGChunk> parse(std::span<const std::uint8_t> bytes);

    // The signature, then per chunk its big-endian length, type, data and CRC-32 over type and
    // data, in the order given. Throws std::length_error for a type that is not four bytes or data
    // longer than 0xFFFFFFFF bytes.
    static std::vector<std::uint8_t> assemble(std::span<const PNGChunk> chunks);

    bool operator==(const PNGChunk&) const = default;
};

// The four bytes of value, most significant first.
constexpr std::array<std::uint8_t, 4> bigEndianUInt32Bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace zorvane
