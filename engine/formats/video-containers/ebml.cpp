/*
 * Reads and writes EBML, the element format of WebM and Matroska. readVariableInteger decodes one
 * ID or size, readElements walks consecutive ID, size and payload triples with it, and
 * readUnsigned and readString decode payloads after payloadBytes checks that their range lies
 * inside the buffer. documentType chains these to read the DocType of a leading header and turns
 * every failure into none. The encoders run the other way: encodeElement joins the ID's shortest
 * big-endian form, the shortest size from encodeSize and the payload. Nothing keeps state apart
 * from the identifier set, which is built once on first use.
 */
#include "engine/formats/video-containers/ebml.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "engine/common/utf8.h"

namespace zorvane {
namespace EBML {

const std::set<std::uint64_t>& segmentChildIDs() {
    static const std::set<std::uint64_t> ids{0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1F43B675,
                                             0x1C53BB6B, 0x1941A469, 0x1043A770, 0x1254C367};
    return ids;
}

namespace {

// All 7 * length value bits set, the value that marks an unknown size: 0x7F for one byte, 0x3FFF
// for two, 2^56 - 1 for eight.
constexpr std::uint64_t unknownSizePattern(std::int64_t length) {
    return (std::uint64_t{1} << (7 * length)) - 1;
}

// Payload ranges come from callers; one that is not inside the buffer is as malformed as a
// truncated payload.
std::span<const std::uint8_t> payloadBytes(std::span<const std::uint8_t> bytes, std::int64_t start,
                                           std::int64_t end) {
    if (start < 0 || end < start || end > static_cast<std::int64_t>(bytes.size()))
        throw WebMFailure::malformed();
    return bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

VariableInteger readVariableInteger(std::span<const std::uint8_t> bytes, std::int64_t offset,
                                    std::int64_t end, bool asID) {
    // The offset must lie before end and end inside the buffer, so the first byte can be read
    // before any length is known.
    if (offset < 0 || offset >= end || end > static_cast<std::int64_t>(bytes.size()))
        throw WebMFailure::malformed();
    const std::uint8_t first = bytes[static_cast<std::size_t>(offset)];
    // A zero first byte has no marker bit in it, so no length from 1 to 8 could be derived.
    if (first == 0) throw WebMFailure::malformed();
    // The marker's position gives the length: 0x42 has one leading zero, so the integer takes two
    // bytes, and 0x01 takes eight.
    const std::int64_t length = std::countl_zero(first) + 1;
    if (asID && length > 4) throw WebMFailure::malformed();
    if (end - offset < length) throw WebMFailure::malformed();

    // IDs keep the marker bit and sizes clear it; the mask is computed in unsigned int, so it is
    // cut back to 8 bits. For 0x40 0x02 the first byte becomes 0 and the value is 2.
    std::uint64_t value = asID ? first : (first & ~(0x80u >> (length - 1)) & 0xFFu);
    for (std::int64_t k = 1; k < length; ++k) {
        value = (value << 8) | bytes[static_cast<std::size_t>(offset + k)];
    }
    // Only a size whose value bits are all ones counts as unknown, so 0xFF read as a size is
    // unknown with value 0x7F, while read as an ID it is just 0xFF.
    return {value, length, !asID && value == unknownSizePattern(length)};
}

std::vector<Element> readElements(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end,
                                  std::int64_t maximumCount) {
    std::vector<Element> elements;
    // An empty or inverted range returns no elements without reading the buffer.
    if (start >= end) return elements;
    std::int64_t position = start;
    while (true) {
        // Checked before each read, so exactly maximumCount elements are accepted and one more
        // throws even when it is well formed.
        if (static_cast<std::int64_t>(elements.size()) >= maximumCount) throw WebMFailure::resourceLimit();
        const auto id = readVariableInteger(bytes, position, end, true);
        const auto size = readVariableInteger(bytes, position + id.length, end, false);
        if (size.unknownSize) throw WebMFailure::malformed();
        const std::int64_t payloadStart = position + id.length + size.length;
        // The size field ends at or before end, so the room left is never negative.
        if (size.value > static_cast<std::uint64_t>(end - payloadStart)) throw WebMFailure::malformed();
        // Cannot overflow, since size.value was just shown to be at most the room left before end.
        const std::int64_t payloadEnd = payloadStart + static_cast<std::int64_t>(size.value);
        elements.push_back({id.value, {position, payloadEnd}, {payloadStart, payloadEnd}, false});
        // The loop stops only when an element ends exactly at end; stray bytes after the last
        // element make the next read throw malformed.
        if (payloadEnd == end) return elements;
        position = payloadEnd;
    }
}

std::uint64_t readUnsigned(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end) {
    const auto payload = payloadBytes(bytes, start, end);
    // More than eight bytes cannot fit in 64 bits, so they are refused; an empty payload leaves
    // the value 0.
    if (static_cast<std::int64_t>(payload.size()) > maximumUnsignedLength) throw WebMFailure::malformed();
    std::uint64_t value = 0;
    for (std::uint8_t byte : payload) value = (value << 8) | byte;
    return value;
}

std::string readString(std::span<const std::uint8_t> bytes, std::int64_t start, std::int64_t end) {
    auto payload = payloadBytes(bytes, start, end);
    if (static_cast<std::int64_t>(payload.size()) > maximumStringLength) throw WebMFailure::malformed();
    // The whole payload, NULs included, must be valid UTF-8 before trimming; NULs inside the
    // string are kept.
    if (!isValidUTF8(payload)) throw WebMFailure::malformed();
    while (!payload.empty() && payload.front() == 0) payload = payload.subspan(1);
    while (!payload.empty() && payload.back() == 0) payload = payload.first(payload.size() - 1);
    return std::string(payload.begin(), payload.end());
}

std::optional<std::string> documentType(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t magic[4] = {0x1A, 0x45, 0xDF, 0xA3};
    // The magic is compared first, so most non-EBML input is turned away before any parsing.
    if (bytes.size() < 4 || !std::equal(magic, magic + 4, bytes.begin())) return std::nullopt;
    const auto size = static_cast<std::int64_t>(bytes.size());
    try {
        const auto id = readVariableInteger(bytes, 0, size, true);
        if (id.value != headerID) return std::nullopt;
        const auto length = readVariableInteger(bytes, id.length, size, false);
        if (length.unknownSize) return std::nullopt;
        const std::int64_t payloadStart = id.length + length.length;
        // The header payload must fit in the buffer; bytes after the header are never looked at.
        if (length.value > static_cast<std::uint64_t>(size - payloadStart)) return std::nullopt;
        const std::int64_t payloadEnd = payloadStart + static_cast<std::int64_t>(length.value);

        const Element* docType = nullptr;
        // More than maximumHeaderChildren children throw resourceLimit, which the catch below
        // turns into none.
        const auto children = readElements(bytes, payloadStart, payloadEnd, maximumHeaderChildren);
        for (const auto& child : children) {
            if (child.id != docTypeID) continue;
            // A second DocType gives none instead of choosing one of them.
            if (docType) return std::nullopt;
            docType = &child;
        }
        if (!docType) return std::nullopt;
        return readString(bytes, docType->payload.lowerBound, docType->payload.upperBound);
    } catch (const WebMFailure&) {
        return std::nullopt;
    }
}

// With shortest, the width grows until the value lies below that width's unknown-size pattern: 126
// fits one byte, while 127 equals the one-byte pattern and needs two.
std::vector<std::uint8_t> encodeSize(std::uint64_t value, int width, bool shortest) {
    if (shortest) {
        width = 1;
        while (width < 8 && value >= unknownSizePattern(width)) ++width;
    } else if (width < 1 || width > 8) {
        throw WebMFailure::resourceLimit();
    }
    // A value equal to or above the pattern would read back as unknown or not fit, so 2^56 - 1 is
    // refused even at width 8.
    if (value >= unknownSizePattern(width)) throw WebMFailure::resourceLimit();
    auto encoded = encodeBigEndianInteger(value, width, false);
    // Sets the length marker: width 1 gives 0x80, width 2 gives 0x40, so 300 over two bytes
    // becomes 0x41 0x2C.
    encoded[0] |= static_cast<std::uint8_t>(1u << (8 - width));
    return encoded;
}

std::vector<std::uint8_t> encodeElement(std::uint64_t id, std::span<const std::uint8_t> payload) {
    // The ID is written as its shortest big-endian form, so it must already carry its own marker
    // bits.
    auto encoded = encodeBigEndianInteger(id, 0, true);
    const auto size = encodeSize(payload.size(), 0, true);
    encoded.reserve(encoded.size() + size.size() + payload.size());
    encoded.insert(encoded.end(), size.begin(), size.end());
    encoded.insert(encoded.end(), payload.begin(), payload.end());
    return encoded;
}

}  // namespace EBML

std::vector<std::uint8_t> encodeBigEndianInteger(std::uint64_t value, int width, bool shortest) {
    if (shortest) {
        // The fewest whole bytes that hold the value's bit length: 0x100 has 9 bits, so (9 + 7) /
        // 8 gives 2; zero still takes one byte.
        width = value == 0 ? 1 : (64 - std::countl_zero(value) + 7) / 8;
    } else if (width < 0) {
        throw std::invalid_argument("encodeBigEndianInteger: negative width");
    }
    std::vector<std::uint8_t> encoded(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        const int shift = 8 * (width - 1 - i);
        // Shifting a 64-bit value by 64 or more is undefined, so bytes above the eighth are
        // written as zero: width 10 gives two leading zero bytes.
        encoded[static_cast<std::size_t>(i)] = shift >= 64 ? 0 : static_cast<std::uint8_t>(value >> shift);
    }
    return encoded;
}

}  // namespace zorvane
