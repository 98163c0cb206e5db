#pragma once

#include <filesystem>

namespace zorvane::AudioExport {

// Whether the first 12 bytes of a file are a lossless audio container the M4A export accepts:
// "fLaC", "RIFF" with "WAVE" at byte 8, or "FORM" with "AIFF" or "AIFC" at byte 8. Opens only a
// regular file (anything else is not lossless audio); throws std::system_error when a regular file
// cannot be opened or read.
bool isLosslessAudioFile(const std::filesystem::path& url);

}  // namespace zorvane::AudioExport
