#include "platform/fs/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"

namespace platform::fs {

namespace {

UniqueFd openRegular(const std::filesystem::path& path, int access) {
    int error = 0;
    auto before = tryStatNoFollow(path, &error);
    if (!before) throw std::system_error(error, std::generic_category(), path.string());
    if (!before->isRegular()) throw NotRegularFileError(path);
    UniqueFd fd(::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) throw NotRegularFileError(path);
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    if (!statDescriptor(fd.get()).isRegular()) throw NotRegularFileError(path);
    return fd;
}

}  // namespace

UniqueFd openRegularFile(const std::filesystem::path& path) {
    return openRegular(path, O_RDONLY);
}

UniqueFd openRegularFileForUpdate(const std::filesystem::path& path) {
    return openRegular(path, O_RDWR);
}

namespace {

// Short reads and EINTR are retried; fewer bytes come back only at end of file.
template <class Read>
std::size_t readFully(std::uint8_t* buffer, std::size_t count, Read read) {
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = read(buffer + total, count - total, total);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

}  // namespace

std::size_t readUpTo(int fd, std::uint8_t* buffer, std::size_t count) {
    return readFully(buffer, count,
                     [fd](std::uint8_t* to, std::size_t n, std::size_t) { return ::read(fd, to, n); });
}

std::size_t readUpToAt(int fd, std::uint8_t* buffer, std::size_t count, std::uint64_t offset) {
    return readFully(buffer, count, [fd, offset](std::uint8_t* to, std::size_t n, std::size_t done) {
        return ::pread(fd, to, n, static_cast<off_t>(offset + done));
    });
}

void writeAllAt(int fd, const std::uint8_t* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        done += static_cast<std::size_t>(n);
    }
}

namespace {

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, int flags,
               mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode));
    if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
    writeAllAt(fd.get(), bytes.data(), bytes.size(), 0);
    if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

void writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    writeFile(path, bytes, O_EXCL, 0644);
}

void copyContent(int from, int to, const std::filesystem::path& source,
                 const std::filesystem::path& destination) {
    const auto size = static_cast<std::uint64_t>(statDescriptor(from).size);
    std::uint64_t copied = 0;
    bool inKernel = true;
    std::vector<std::uint8_t> buffer;
    while (copied < size) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, 1u << 30));
        if (inKernel) {
            auto in = static_cast<off_t>(copied);
            auto out = static_cast<off_t>(copied);
            const ssize_t n = ::copy_file_range(from, &in, to, &out, chunk, 0);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            // Some file systems and kernels copy only through user space.
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
                throw std::system_error(errno, std::generic_category(), destination.string());
            }
            inKernel = false;
            buffer.resize(std::size_t{1} << 20);
        }
        const std::size_t n = readUpToAt(from, buffer.data(), std::min(chunk, buffer.size()), copied);
        if (n == 0) break;
        writeAllAt(to, buffer.data(), n, copied);
        copied += n;
    }
    if (copied != size || static_cast<std::uint64_t>(statDescriptor(from).size) != size) {
        throw FileError(FileError::Code::fileReadUnknown, source);
    }
}

UniqueFd createNewFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
    return fd;
}

UniqueFd copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const auto from = openRegularFile(source);
    auto to = createNewFile(destination);
    copyContent(from.get(), to.get(), source, destination);
    return to;
}

std::vector<std::uint8_t> readPrefix(const std::filesystem::path& path, std::size_t count) {
    auto fd = openRegularFile(path);
    std::vector<std::uint8_t> bytes(count);
    bytes.resize(readUpTo(fd.get(), bytes.data(), count));
    return bytes;
}

void writeWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    writeFile(path, bytes, O_TRUNC, 0666);
}

}  // namespace platform::fs
