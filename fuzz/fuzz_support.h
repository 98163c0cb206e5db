#pragma once

// Helpers of the fuzz targets.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fuzzing {

// A file for entries that take a path: rewritten with each input, in a folder of its own (0700)
// under the folder "work" beside the fuzz program, never in a shared temporary folder. A memory
// file cannot stand in: its only path is a link under /proc, and the engine opens no link.
class PrivateFile {
public:
    // name is the file's name, extension included (some entries read it).
    explicit PrivateFile(std::string_view name);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    // Replaces the file's content with bytes and returns its path.
    const std::filesystem::path& write(std::span<const std::uint8_t> bytes);

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace fuzzing
