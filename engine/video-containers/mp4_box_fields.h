#pragma once

// Field helpers and flag bits shared by the MP4 readers and writers of this library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"

namespace zorvane::mp4_box {

// tfhd flags.
constexpr std::uint32_t tfhdBaseDataOffset = 0x000001;
constexpr std::uint32_t tfhdDescription = 0x000002;
constexpr std::uint32_t tfhdDuration = 0x000008;
constexpr std::uint32_t tfhdSize = 0x000010;
constexpr std::uint32_t tfhdFlags = 0x000020;
constexpr std::uint32_t tfhdBaseIsMoof = 0x020000;

// trun flags; the version sits above them in the same word.
constexpr std::uint32_t trunVersion1 = 0x01000000;
constexpr std::uint32_t trunDataOffset = 0x000001;
constexpr std::uint32_t trunFirstFlags = 0x000004;
constexpr std::uint32_t trunDuration = 0x000100;
constexpr std::uint32_t trunSize = 0x000200;
constexpr std::uint32_t trunFlags = 0x000400;
constexpr std::uint32_t trunComposition = 0x000800;

// The fixed fields of a visual sample entry before its child boxes.
constexpr std::size_t visualSampleEntryFields = 78;

inline std::uint32_t u32(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    return static_cast<std::uint32_t>(readBigEndianInteger(bytes, offset, 4));
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    const auto bytes = encodeBigEndianUInt32(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value >> 32));
    put32(out, static_cast<std::uint32_t>(value));
}

inline std::array<std::uint8_t, 8> bigEndian64(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return bytes;
}

inline void append(std::vector<std::uint8_t>& out, const ISOBaseMedia::Atom& atom) {
    const auto encoded = atom.encoded();
    out.insert(out.end(), encoded.begin(), encoded.end());
}

}  // namespace zorvane::mp4_box
