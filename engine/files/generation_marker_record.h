#pragma once

// The embedded record of a generation marker as the marker code finds it. Private to the marker
// code; tests reach it here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/files/file_version.h"
#include "engine/files/generation_marker.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane::detail {

struct GenerationMarkerRecord {
    CompressionLevel level;
    std::string digest;  // the 64 characters stored in the record
    ByteRange range;     // the whole trailer element; the digest covers every byte outside it
};

// The record of the kind within the last 512 bytes of the file, or none (always none for the Office
// kinds). Throws std::system_error when the file cannot be opened or read, and the WebMFailure of a
// WebM size that starts with 0x00 or runs past the end.
std::optional<GenerationMarkerRecord> readGenerationMarker(GenerationMarker::Kind kind,
                                                           const std::filesystem::path& url);

}  // namespace zorvane::detail
