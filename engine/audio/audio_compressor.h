#pragma once

// Recompression of AAC audio in M4A. For now only the validation of a candidate against its
// original, which the file replacer runs as the audio result check.

#include <filesystem>

namespace zorvane {

class AudioCompressor {
public:
    // Fails unless the candidate is audio with the original's properties and metadata and decodes
    // in full; detection and read errors pass through; Cancelled when stopped.
    static void validateCandidate(const std::filesystem::path& original,
                                  const std::filesystem::path& candidate);
};

}  // namespace zorvane
