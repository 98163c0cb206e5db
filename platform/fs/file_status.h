#pragma once

// File status read with statx, never following a symbolic link.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::fs {

enum class FileType { regular, directory, symlink, fifo, socket, characterDevice, blockDevice, unknown };

struct FileStatus {
    FileType type = FileType::unknown;
    std::uint64_t device = 0;  // the file system's number (st_dev)
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint32_t permissions = 0;  // the mode's permission bits, set-id and sticky bits included
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t linkCount = 0;
    timespec modified{};
    timespec changed{};
    bool immutable = false;   // chattr +i
    bool appendOnly = false;  // chattr +a
    // The root of a mount (a mount point, or the top of a bind mount); false when the kernel cannot
    // say.
    bool mountRoot = false;
    // The mount that holds the item: a bind mount of a device is a mount of its own. 0 when the
    // kernel cannot say.
    std::uint64_t mountId = 0;

    bool isRegular() const { return type == FileType::regular; }
    bool isDirectory() const { return type == FileType::directory; }
    bool isSymlink() const { return type == FileType::symlink; }
};

// Throws std::system_error naming the path when the status cannot be read.
FileStatus statNoFollow(const std::filesystem::path& path);
// The same, without throwing; errorNumber receives errno on failure when given.
std::optional<FileStatus> tryStatNoFollow(const std::filesystem::path& path, int* errorNumber = nullptr);
// The status of name inside the open folder dirFd, without following a link; none when it cannot
// be read.
std::optional<FileStatus> tryStatAt(int dirFd, const char* name, int* errorNumber = nullptr);
// Status of an open descriptor.
FileStatus statDescriptor(int fd);

}  // namespace platform::fs

namespace platform::fs {

// Dates are timespec values; equality is exact.
inline bool sameInstant(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// a − b in seconds.
inline double secondsBetween(const timespec& a, const timespec& b) {
    return static_cast<double>(a.tv_sec - b.tv_sec) + static_cast<double>(a.tv_nsec - b.tv_nsec) * 1e-9;
}

struct SameInstant {
    bool operator()(const timespec& a, const timespec& b) const { return sameInstant(a, b); }
};

}  // namespace platform::fs
