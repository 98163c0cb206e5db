#pragma once

// AV1 data split into its open bitstream units, and the rules under which the native path
// re-encodes AV1: low-overhead framing with size fields only, and no metadata but HDR content light
// level, mastering display colour volume and HDR10+ records that belong to exactly one frame.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video-containers/webm_failure.h"

namespace zorvane {

namespace AV1Metadata {

inline constexpr std::size_t maximumOBUCount = 65'536;

struct OBU {
    std::uint8_t type = 0;
    EBML::Range range;  // from the header byte to the payload's end
    EBML::Range payload;
    bool operator==(const OBU&) const = default;
};

// The OBUs filling bytes, in order. Throws WebMFailure: unsupported "AV1 OBU framing", malformed,
// resourceLimit.
std::vector<OBU> parseOBUs(std::span<const std::uint8_t> bytes);

// The accepted metadata OBUs, whole and in order. In configuration mode (the OBUs of an av1C record or
// a CodecPrivate) only sequence headers, padding and HDR static metadata may appear. Throws
// WebMFailure with the refusal's reason.
std::vector<std::uint8_t> validate(std::span<const std::uint8_t> bytes, bool configuration);

// Whether some metadata OBU is of the T.35 type, without further checks.
bool containsHDR10Plus(std::span<const std::uint8_t> bytes);

// The packet without its own metadata OBUs and with metadata written once before its first frame.
// Throws validate's failures for the packet, and encodingFailed when it has no frame.
std::vector<std::uint8_t> insertMetadataOBUs(std::span<const std::uint8_t> metadata,
                                             std::span<const std::uint8_t> packet);

}  // namespace AV1Metadata

}  // namespace zorvane
