#pragma once

// The output file of the native MP4 writer: written front to back through a buffer, with the few
// boxes whose content is known only at the end overwritten in place.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/fs/unique_fd.h"

namespace zorvane {

class MP4Output {
public:
    // Creates or empties the file, never through a link. Throws WebMFailure::encodingFailed when it
    // cannot be created.
    explicit MP4Output(const std::filesystem::path& path);
    MP4Output(const MP4Output&) = delete;
    MP4Output& operator=(const MP4Output&) = delete;

    // Where the next appended byte goes.
    std::uint64_t offset() const { return offset_; }
    void append(std::span<const std::uint8_t> bytes);
    // Overwrites bytes already appended; the offset stays. Throws std::system_error.
    void overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes);
    // Writes what is buffered and synchronises the file. Throws std::system_error.
    void synchronize();

private:
    void flush();

    platform::fs::UniqueFd file_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t flushed_ = 0;  // the file's length on disk
    std::uint64_t offset_ = 0;
};

}  // namespace zorvane
