#pragma once

// Reading a user's file whole without letting its size decide how much memory is taken.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::fs {

// The bytes of a regular file from its start (opened as openRegularFile does, read with pread):
// the whole file when it holds at most maximumBytes, else exactly its first maximumBytes. Memory
// follows the file's size, never the bound alone; a file that grows while it is read is read on,
// up to the bound. Throws what openRegularFile and the reads throw.
std::vector<std::uint8_t> readFileUpTo(const std::filesystem::path& path, std::size_t maximumBytes);

}  // namespace platform::fs
