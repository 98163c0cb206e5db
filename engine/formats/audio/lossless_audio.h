#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zorvane::AudioExport {

enum class LosslessContainer : std::uint8_t { flac, wave, aiff, aifc };

// The lossless audio container the first 12 bytes of a file name: "fLaC", "RIFF" with "WAVE" at
// byte 8, or "FORM" with "AIFF" or "AIFC" at byte 8. Opens only a regular file (anything else is no
// lossless audio); throws std::system_error when a regular file cannot be opened or read.
std::optional<LosslessContainer> losslessAudioContainer(const std::filesystem::path& url);

// Whether the file is such a container, the ones the M4A export accepts.
bool isLosslessAudioFile(const std::filesystem::path& url);

}  // namespace zorvane::AudioExport
