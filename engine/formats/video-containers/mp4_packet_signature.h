#pragma once

// What the recompression of an MP4 with VP9 or AV1 video must keep, in comparable form: digests of
// the metadata in comparison form, of every sample that is not video and of the AV1 HDR metadata,
// and the colour values of the first decoded frame.

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane {

struct MP4PacketSignature {
    std::string metadata;
    std::string passthrough;
    std::vector<std::int32_t> format;  // depth, primaries, transfer, matrix, range, chroma position
    std::string hdr;

    // Exact, field by field: the digests are hexadecimal text.
    friend bool operator==(const MP4PacketSignature&, const MP4PacketSignature&) = default;
};

}  // namespace zorvane
