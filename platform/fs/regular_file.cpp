#include "platform/fs/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs/file_status.h"

namespace platform::fs {

UniqueFd openRegularFile(const std::filesystem::path& path) {
    int error = 0;
    auto before = tryStatNoFollow(path, &error);
    if (!before) throw std::system_error(error, std::generic_category(), path.string());
    if (!before->isRegular()) throw NotRegularFileError(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) throw NotRegularFileError(path);
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    if (!statDescriptor(fd.get()).isRegular()) throw NotRegularFileError(path);
    return fd;
}

std::size_t readUpTo(int fd, std::uint8_t* buffer, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = ::read(fd, buffer + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

std::vector<std::uint8_t> readPrefix(const std::filesystem::path& path, std::size_t count) {
    auto fd = openRegularFile(path);
    std::vector<std::uint8_t> bytes(count);
    bytes.resize(readUpTo(fd.get(), bytes.data(), count));
    return bytes;
}

}  // namespace platform::fs
