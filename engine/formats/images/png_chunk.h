#pragma once

// The PNG chunk stream: splitting a PNG byte stream into chunks and joining chunks back into a
// stream with fresh lengths and CRCs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

struct PNGChunk {
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

    // The roles of the ancillary chunks a recompression may carry over. The colour chunks are also,
    // in this order, the ones an encoder places right after IHDR. "eXIf" has a role of its own;
    // every other type, critical or ancillary, known or private, belongs to no set.
    static constexpr std::array<std::string_view, 5> colourChunkTypes{"iCCP", "sRGB", "gAMA", "cHRM", "cICP"};
    static constexpr std::array<std::string_view, 1> physicalChunkTypes{"pHYs"};
    static constexpr std::array<std::string_view, 9> ancillaryChunkTypes{
        "tEXt", "zTXt", "iTXt", "tIME", "bKGD", "hIST", "sPLT", "oFFs", "sTER"};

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

// Whether type is one of a role set's types.
constexpr bool chunkTypeIn(std::span<const std::string_view> types, std::string_view type) {
    for (const auto candidate : types) {
        if (candidate == type) return true;
    }
    return false;
}

// The four bytes of value, most significant first.
constexpr std::array<std::uint8_t, 4> bigEndianUInt32Bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The big-endian 32-bit value of the four bytes at offset; the caller has checked that they exist.
constexpr std::uint32_t readBigEndianUInt32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

}  // namespace zorvane
