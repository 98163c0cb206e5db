#pragma once

// Reading a user's file safely: only regular files are opened, never through a symbolic link,
// and never in a way that could block on a FIFO or reach a device driver.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.h"

namespace platform::fs {

// The item at a path is not a regular file (a folder, a link, a FIFO, a device, a socket), or it
// was swapped for one while it was being opened.
class NotRegularFileError : public std::runtime_error {
public:
    explicit NotRegularFileError(const std::filesystem::path& path)
        : std::runtime_error(path.string() + ": not a regular file") {}
};

// Opens a regular file read-only (O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC) after checking its type
// with lstat, and checks the type again on the open descriptor. Throws std::system_error when the
// path cannot be opened and NotRegularFileError when it is no regular file.
UniqueFd openRegularFile(const std::filesystem::path& path);
// The same, opened for reading and writing (for editing a file in place, such as stamping a
// trailer on the engine's own output).
UniqueFd openRegularFileForUpdate(const std::filesystem::path& path);

// Reads up to count bytes from the descriptor's current offset, retrying short reads and EINTR;
// returns fewer only at end of file. Throws std::system_error on a read error.
std::size_t readUpTo(int fd, std::uint8_t* buffer, std::size_t count);
// The same at an absolute offset (pread), leaving the descriptor's offset alone.
std::size_t readUpToAt(int fd, std::uint8_t* buffer, std::size_t count, std::uint64_t offset);

// Writes all count bytes at an absolute offset (pwrite), retrying short writes and EINTR. Throws
// std::system_error on a write error.
void writeAllAt(int fd, const std::uint8_t* buffer, std::size_t count, std::uint64_t offset);

// Writes bytes as the whole content of a file, created (mode 0666 before the umask) or truncated,
// never through a link. Throws std::system_error.
void writeWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Creates a file where nothing exists yet (never through a link; permissions 0644 less the umask)
// and writes all the bytes. Throws std::system_error, also when something is already there.
void writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Creates a new file at destination (never through a link, never over something already there;
// permissions 0600) holding a copy of the regular file at source, which is opened as openRegularFile
// does, copied in the kernel where it can be. Returns the new file open for reading and writing.
// Throws std::system_error, and FileError(fileReadUnknown) when the source changed its size during
// the copy; a new file made before the failure is left for the caller to remove.
UniqueFd copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& destination);
// Creates a new, empty file where nothing exists yet (never through a link; permissions 0600) and
// returns it open for reading and writing. Throws std::system_error (EEXIST when something is there).
UniqueFd createNewFile(const std::filesystem::path& path);
// Copies the whole of the open regular file from into the open file to, in the kernel where it can
// be; source and destination name them in errors. Throws as copyToNewFile does.
void copyContent(int from, int to, const std::filesystem::path& source,
                 const std::filesystem::path& destination);

// The first count bytes of a regular file (fewer when it is shorter).
std::vector<std::uint8_t> readPrefix(const std::filesystem::path& path, std::size_t count);

}  // namespace platform::fs
