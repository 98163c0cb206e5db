#pragma once

// EBML primitives (the element structure of WebM and Matroska files): variable-length IDs and
// sizes, flat element lists within a byte range, unsigned and string payloads, the document-type
// probe, and the encoders of sizes, integers and whole elements. Positions are absolute offsets
// into the caller's buffer; nothing here keeps state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/formats/video-containers/webm_failure.h"

namespace zorvane {

namespace EBML {

inline constexpr std::uint64_t headerID = 0x1A45DFA3;
inline constexpr std::uint64_t docTypeID = 0x4282;
// How many children of the EBML header documentType reads.
inline constexpr std::int64_t maximumHeaderChildren = 64;
inline constexpr std::int64_t maximumStringLength = 65536;
inline constexpr std::int64_t maximumUnsignedLength = 8;

// The identifiers that may stand directly in a Segment: SeekHead, Info, Tracks, Cluster, Cues,
// Attachments, Chapters and Tags.
const std::set<std::uint64_t>& segmentChildIDs();

// A half-open range of byte offsets.
struct Range {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    std::int64_t count() const { return upperBound - lowerBound; }
    bool operator==(const Range&) const = default;
};

struct Element {
    std::uint64_t id = 0;  // with its length-marker bits kept
    Range range;           // from the ID to the end of the payload
    Range payload;
    bool unknownSize = false;
    bool operator==(const Element&) const = default;
};

struct VariableInteger {
    std::uint64_t value = 0;
    std::int64_t length = 0;  // in bytes
    bool unknownSize = false;
    bool operator==(const VariableInteger&) const = default;
};

// An element ID (1 to 4 bytes, marker kept) or size (1 to 8 bytes, marker dropped) at offset,
// ending at or before end. Throws WebMFailure::malformed.
VariableInteger readVariableInteger(std::span<const std::uint8_t> bytes, std::int64_t offset,
                                    std::int64_t end, bool asID);

// The consecutive elements filling [start, end), not descended into. Throws malformed for a
// truncated element or an unknown size, resourceLimit past maximumCount elements.
std::vector<Element> readElements(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end,
                                  std::int64_t maximumCount);

// A payload of at most 8 bytes, most significant first; an empty payload is 0.
std::uint64_t readUnsigned(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end);

// A UTF-8 payload of at most 65,536 bytes with NUL characters removed from both ends.
std::string readString(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end);

// The DocType of the EBML header that the bytes begin with ("webm", "matroska"), or none when
// there is no readable header with exactly one DocType. Never throws.
std::optional<std::string> documentType(std::span<const std::uint8_t> bytes);

// The variable-length size of value over width bytes (the shortest width when shortest is set).
// Throws resourceLimit for a width outside 1 to 8 or a value that does not fit below the
// unknown-size pattern of its width.
std::vector<std::uint8_t> encodeSize(std::uint64_t value, int width, bool shortest);

// The ID (its shortest big-endian form), the payload's shortest size, then the payload.
std::vector<std::uint8_t> encodeElement(std::uint64_t id, std::span<const std::uint8_t> payload);

}  // namespace EBML

// value over width bytes, most significant first (zero-padded above 8 bytes); with shortest, the
// fewest bytes that hold it, at least one. The width must not be negative.
std::vector<std::uint8_t> encodeBigEndianInteger(std::uint64_t value, int width, bool shortest);

}  // namespace zorvane
