#pragma once

// The plain write that puts an encoded image at the destination its caller chose.

#include <cstdint>
#include <filesystem>
#include <span>

namespace zorvane {

// Creates or truncates the file (never through a symbolic link) and writes the bytes. Throws
// std::system_error.
void writeImageFile(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes);

}  // namespace zorvane
