/*
 * Names the Matroska element IDs used by the WebM reader, writer and signature code as 64-bit
 * constants that keep their length-marker bits. Because of this they compare directly with parsed
 * element IDs and can be handed straight to the EBML encoder. One helper splits cluster children
 * into layout hints and content. The writer and the signature both walk clusters with that same
 * test, so the video blocks they count line up one for one.
 */
#pragma once

// The Matroska element identifiers the native WebM path reads and writes, marker bits kept.

#include <cstdint>

namespace zorvane::WebMID {

// The Segment and its top-level children (SeekHead, Info, Tracks, Cluster, Cues) have four-byte
// IDs; every other constant here has one to three bytes.
inline constexpr std::uint64_t segment = 0x18538067;
inline constexpr std::uint64_t seekHead = 0x114D9B74;
inline constexpr std::uint64_t seek = 0x4DBB;
inline constexpr std::uint64_t seekID = 0x53AB;
inline constexpr std::uint64_t seekPosition = 0x53AC;
inline constexpr std::uint64_t info = 0x1549A966;
inline constexpr std::uint64_t timecodeScale = 0x2AD7B1;
inline constexpr std::uint64_t duration = 0x4489;
inline constexpr std::uint64_t tracks = 0x1654AE6B;
inline constexpr std::uint64_t trackEntry = 0xAE;
inline constexpr std::uint64_t trackNumber = 0xD7;
inline constexpr std::uint64_t trackType = 0x83;
inline constexpr std::uint64_t codecID = 0x86;
inline constexpr std::uint64_t codecPrivate = 0x63A2;
inline constexpr std::uint64_t contentEncodings = 0x6D80;
inline constexpr std::uint64_t defaultDuration = 0x23E383;
inline constexpr std::uint64_t language = 0x22B59C;
inline constexpr std::uint64_t flagEnabled = 0xB9;
inline constexpr std::uint64_t video = 0xE0;
inline constexpr std::uint64_t pixelWidth = 0xB0;
inline constexpr std::uint64_t pixelHeight = 0xBA;
inline constexpr std::uint64_t alphaMode = 0x53C0;
inline constexpr std::uint64_t colour = 0x55B0;
inline constexpr std::uint64_t bitsPerChannel = 0x55B2;
inline constexpr std::uint64_t matrixCoefficients = 0x55B1;
inline constexpr std::uint64_t transferCharacteristics = 0x55BA;
inline constexpr std::uint64_t primaries = 0x55BB;
inline constexpr std::uint64_t cluster = 0x1F43B675;
inline constexpr std::uint64_t timecode = 0xE7;
inline constexpr std::uint64_t position = 0xA7;
inline constexpr std::uint64_t prevSize = 0xAB;
inline constexpr std::uint64_t simpleBlock = 0xA3;
inline constexpr std::uint64_t blockGroup = 0xA0;
inline constexpr std::uint64_t block = 0xA1;
inline constexpr std::uint64_t referenceBlock = 0xFB;
inline constexpr std::uint64_t blockDuration = 0x9B;
inline constexpr std::uint64_t codecState = 0xA4;
inline constexpr std::uint64_t blockAdditions = 0x75A1;
inline constexpr std::uint64_t blockMore = 0xA6;
inline constexpr std::uint64_t blockAddID = 0xEE;
inline constexpr std::uint64_t blockAdditional = 0xA5;
inline constexpr std::uint64_t cues = 0x1C53BB6B;
inline constexpr std::uint64_t cuePoint = 0xBB;
inline constexpr std::uint64_t cueTime = 0xB3;
inline constexpr std::uint64_t cueTrackPositions = 0xB7;
inline constexpr std::uint64_t cueTrack = 0xF7;
inline constexpr std::uint64_t cueClusterPosition = 0xF1;
// CRC-32 and Void are dropped wherever the writer rebuilds an element (top level, clusters, block
// groups, track entries), since a checksum over rewritten bytes would no longer match and padding
// is recomputed.
inline constexpr std::uint64_t crc32 = 0xBF;
inline constexpr std::uint64_t voidElement = 0xEC;

// Cluster children that only describe the file's own layout (a checksum, padding, the cluster's
// position and the previous cluster's size): a rewrite leaves them out, a signature ignores them.
constexpr bool isClusterLayoutHint(std::uint64_t id) {
    // Only these four IDs count as hints; every other child, including ones readBlock rejects, is
    // treated as content and copied or hashed.
    return id == crc32 || id == voidElement || id == position || id == prevSize;
}

}  // namespace zorvane::WebMID
