/*
 * Splits AV1 low-overhead data into OBUs with parseOBUs, recording each unit's type, its whole
 * byte range and its payload range. The other functions reparse the bytes and work from these
 * ranges, with no state shared between calls. validate applies the header's placement rules in one
 * pass, copies the accepted metadata OBUs whole, and checks HDR10+ framing once the pass ends.
 * insertMetadataOBUs first validates a packet, then drops its metadata OBUs and writes the given
 * metadata before the first frame.
 */
#include "engine/formats/video-containers/av1_metadata.h"

#include <algorithm>
#include <array>

namespace zorvane::AV1Metadata {
namespace {

// These are OBU types, compared with header >> 3.
constexpr std::uint8_t kSequenceHeader = 1;
constexpr std::uint8_t kTemporalDelimiter = 2;
constexpr std::uint8_t kFrameHeader = 3;
constexpr std::uint8_t kMetadata = 5;
constexpr std::uint8_t kFrame = 6;
constexpr std::uint8_t kPadding = 15;

// These are metadata types, the first payload byte of a metadata OBU.
constexpr std::uint8_t kContentLightLevel = 1;
constexpr std::uint8_t kMasteringDisplay = 2;
constexpr std::uint8_t kT35 = 4;

// Metadata type 4, country 0xB5, provider 0x003C, oriented code 0x0001, application 4, version 1.
constexpr std::array<std::uint8_t, 8> kHDR10PlusRegistration{0x04, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04, 0x01};

bool isFrame(std::uint8_t type) {
    return type == kFrameHeader || type == kFrame;
}

// Bit 0x04 of the header byte is the extension flag, the same bit parseOBUs uses to skip the
// extension byte.
bool hasExtension(std::span<const std::uint8_t> bytes, const OBU& obu) {
    return (bytes[static_cast<std::size_t>(obu.range.lowerBound)] & 0x04) != 0;
}

std::span<const std::uint8_t> slice(std::span<const std::uint8_t> bytes, EBML::Range range) {
    return bytes.subspan(static_cast<std::size_t>(range.lowerBound), static_cast<std::size_t>(range.count()));
}

}  // namespace

std::vector<OBU> parseOBUs(std::span<const std::uint8_t> bytes) {
    std::vector<OBU> obus;
    const auto end = static_cast<std::int64_t>(bytes.size());
    std::int64_t offset = 0;
    while (offset < end) {
        const std::int64_t start = offset;
        const std::uint8_t header = bytes[static_cast<std::size_t>(offset++)];
        // The mask keeps the top bit, the size-field bit and the lowest bit, and requires only the
        // size-field bit to be set. Header 0x12 passes and has type 0x12 >> 3 = 2. Header 0x10,
        // which has no size field, is refused.
        if ((header & 0x83) != 0x02) throw WebMFailure::unsupported("AV1 OBU framing");
        // The extension byte is skipped without being read, but it must exist.
        if (header & 0x04) {
            if (offset >= end) throw WebMFailure::malformed();
            ++offset;
        }
        // The size is LEB128: 7 bits per byte, low bits first, with a set top bit meaning more
        // bytes follow, and at most 8 bytes. For example, 0x80 0x01 gives 128.
        std::uint64_t size = 0;
        for (int i = 0;; ++i) {
            if (i == 8 || offset >= end) throw WebMFailure::malformed();
            const std::uint8_t byte = bytes[static_cast<std::size_t>(offset++)];
            size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if (byte < 0x80) break;
        }
        // The size is compared with the bytes remaining, so offset + size cannot run past end or
        // overflow.
        if (size > static_cast<std::uint64_t>(end - offset)) throw WebMFailure::malformed();
        // The check comes before the push, so 65,536 OBUs are accepted and the next one throws
        // resourceLimit.
        if (obus.size() >= maximumOBUCount) throw WebMFailure::resourceLimit();
        const std::int64_t payloadEnd = offset + static_cast<std::int64_t>(size);
        obus.push_back(
            OBU{static_cast<std::uint8_t>(header >> 3), {start, payloadEnd}, {offset, payloadEnd}});
        offset = payloadEnd;
    }
    return obus;
}

std::vector<std::uint8_t> validate(std::span<const std::uint8_t> bytes, bool configuration) {
    const auto obus = parseOBUs(bytes);
    std::vector<std::uint8_t> accepted;
    int hdr10PlusRecords = 0;
    int framesSeen = 0;
    int framesSinceRecord = 0;
    for (const auto& obu : obus) {
        if (hdr10PlusRecords > 0 && (obu.type == kSequenceHeader || obu.type == kTemporalDelimiter)) {
            throw WebMFailure::unsupported("AV1 HDR10+ must follow sequence headers and delimiters");
        }
        if (isFrame(obu.type)) {
            // A record is refused once any frame has been seen, so after a record this counts
            // every frame, and the final check needs exactly one. Frame headers and frames both
            // count, so a frame header followed by a frame OBU makes 2.
            framesSinceRecord = ++framesSeen;
        } else if (obu.type == kMetadata) {
            if (hdr10PlusRecords > 0 && framesSeen > 0) {
                throw WebMFailure::unsupported("AV1 HDR metadata after an HDR10+ frame");
            }
            const auto payload = slice(bytes, obu.payload);
            // An empty payload has no type byte, so it is malformed rather than unknown.
            if (payload.empty()) throw WebMFailure::malformed();
            const std::uint8_t kind = payload[0];
            // Static metadata needs more than 5 or more than 25 payload bytes for its kind. A
            // shorter one falls through and is refused as unknown, since its kind is not T.35.
            const bool staticHDR = (kind == kContentLightLevel && payload.size() > 5) ||
                                   (kind == kMasteringDisplay && payload.size() > 25);
            if (!staticHDR) {
                if (kind != kT35) throw WebMFailure::unsupported("AV1 unknown metadata");
                // The 8 registration bytes include the type byte itself, because the comparison
                // starts at payload[0].
                const bool registered = payload.size() >= 24 &&
                                        std::equal(kHDR10PlusRegistration.begin(),
                                                   kHDR10PlusRegistration.end(), payload.begin()) &&
                                        payload.back() == 0x80;
                if (configuration || hasExtension(bytes, obu) || !registered || framesSeen > 0) {
                    throw WebMFailure::unsupported("AV1 HDR10+ registration, placement or configuration");
                }
                ++hdr10PlusRecords;
                framesSinceRecord = 0;
            }
            // Static HDR metadata reaches this point in configuration mode too. The continue skips
            // the configuration check below, and the whole OBU, header and size field included, is
            // copied.
            const auto whole = slice(bytes, obu.range);
            accepted.insert(accepted.end(), whole.begin(), whole.end());
            continue;
        }
        // Outside configuration mode, every other OBU type passes without being copied.
        if (configuration && obu.type != kSequenceHeader && obu.type != kPadding) {
            throw WebMFailure::unsupported("AV1 configuration OBUs");
        }
    }
    if (hdr10PlusRecords > 0) {
        // An extension header on any OBU in the unit, not just on the record, refuses HDR10+.
        const bool layered =
            std::any_of(obus.begin(), obus.end(), [&](const OBU& obu) { return hasExtension(bytes, obu); });
        if (hdr10PlusRecords > 1 || framesSinceRecord != 1 || layered) {
            throw WebMFailure::unsupported("AV1 layered or multiple-frame HDR10+");
        }
    }
    return accepted;
}

bool containsHDR10Plus(std::span<const std::uint8_t> bytes) {
    const auto obus = parseOBUs(bytes);
    return std::any_of(obus.begin(), obus.end(), [&](const OBU& obu) {
        // This only checks that the first payload byte is the T.35 kind; registration and
        // placement are not checked.
        return obu.type == kMetadata && obu.payload.count() > 0 &&
               bytes[static_cast<std::size_t>(obu.payload.lowerBound)] == kT35;
    });
}

std::vector<std::uint8_t> insertMetadataOBUs(std::span<const std::uint8_t> metadata,
                                             std::span<const std::uint8_t> packet) {
    // The result is discarded: this call only makes validate's failures reach the caller before
    // anything is rebuilt.
    validate(packet, false);
    std::vector<std::uint8_t> rebuilt;
    rebuilt.reserve(packet.size() + metadata.size());
    bool inserted = false;
    for (const auto& obu : parseOBUs(packet)) {
        // The packet's own metadata is dropped, including any that validate accepted; only the
        // metadata argument is written back.
        if (obu.type == kMetadata) continue;
        // Metadata goes before the first frame header or frame, exactly once.
        if (isFrame(obu.type) && !inserted) {
            rebuilt.insert(rebuilt.end(), metadata.begin(), metadata.end());
            inserted = true;
        }
        const auto whole = slice(packet, obu.range);
        rebuilt.insert(rebuilt.end(), whole.begin(), whole.end());
    }
    if (!inserted) throw WebMFailure::encodingFailed();
    return rebuilt;
}

}  // namespace zorvane::AV1Metadata
