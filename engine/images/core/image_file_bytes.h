#pragma once

// Reading an image file whole (with pread, never a mapping a truncation could turn into a crash).

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zorvane {

// The file's bytes. A file larger than one image may take (ImageMemoryBudget::singleImageLimit) is
// refused with ImageMemoryBudget::Failure before it is read; read errors are thrown as they come.
std::vector<std::uint8_t> readImageFile(const std::filesystem::path& path);

}  // namespace zorvane
