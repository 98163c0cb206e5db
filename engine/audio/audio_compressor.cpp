#include "engine/audio/audio_compressor.h"

#include <stdexcept>

namespace zorvane {

// The audio readers are not here yet: no candidate passes a validation that does not exist.
void AudioCompressor::validateCandidate(const std::filesystem::path&, const std::filesystem::path&) {
    throw std::runtime_error("The audio checks are not available yet");
}

}  // namespace zorvane
