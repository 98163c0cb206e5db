#include "platform/fs/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fs/regular_file.h"

namespace platform::fs {

void renameExclusive(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "rename " + source.string() + " to " + destination.string());
    }
}

void synchronizeFile(const std::filesystem::path& path) {
    auto fd = openRegularFile(path);
    if (::fsync(fd.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "fsync " + path.string());
}

int setPermissionsNoFollow(const std::filesystem::path& path, mode_t permissions) {
    if (::fchmodat(AT_FDCWD, path.c_str(), permissions & 07777, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
}

int setOwnerNoFollow(const std::filesystem::path& path, uid_t owner, gid_t group) {
    if (::lchown(path.c_str(), owner, group) != 0) return errno;
    return 0;
}

int setModificationDateNoFollow(const std::filesystem::path& path, const timespec& modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
}

}  // namespace platform::fs
