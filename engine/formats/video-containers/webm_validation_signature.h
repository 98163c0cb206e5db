#pragma once

// What a WebM file's recompression must keep, in comparable form: digests of the container
// metadata, of everything that is not a video block and of the AV1 metadata, the alpha digest when
// the file has alpha, the frame times and the decoded sample format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane {

struct WebMValidationSignature {
    std::string metadata;
    std::string passthrough;
    std::optional<std::string> alpha;
    std::vector<std::int64_t> frameTimes;    // in timecode units, file order
    std::vector<std::int32_t> sampleFormat;  // depth, primaries, transfer, matrix, range, chroma position
    std::string hdrMetadata;

    // Exact, field by field: the digests are hexadecimal text.
    friend bool operator==(const WebMValidationSignature&, const WebMValidationSignature&) = default;
};

}  // namespace zorvane
