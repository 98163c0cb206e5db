#include "platform/fs/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>

namespace platform::fs {
namespace {

constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_MTIME |
                           STATX_CTIME | STATX_INO | STATX_SIZE | STATX_MNT_ID;

FileType typeOf(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return FileType::regular;
        case S_IFDIR:
            return FileType::directory;
        case S_IFLNK:
            return FileType::symlink;
        case S_IFIFO:
            return FileType::fifo;
        case S_IFSOCK:
            return FileType::socket;
        case S_IFCHR:
            return FileType::characterDevice;
        case S_IFBLK:
            return FileType::blockDevice;
        default:
            return FileType::unknown;
    }
}

FileStatus fromStatx(const struct statx& s) {
    FileStatus status;
    status.type = typeOf(s.stx_mode);
    status.device = makedev(s.stx_dev_major, s.stx_dev_minor);
    status.inode = s.stx_ino;
    status.size = static_cast<std::int64_t>(s.stx_size);
    status.permissions = s.stx_mode & 07777;
    status.owner = s.stx_uid;
    status.group = s.stx_gid;
    status.linkCount = s.stx_nlink;
    status.modified = {static_cast<time_t>(s.stx_mtime.tv_sec), static_cast<long>(s.stx_mtime.tv_nsec)};
    status.changed = {static_cast<time_t>(s.stx_ctime.tv_sec), static_cast<long>(s.stx_ctime.tv_nsec)};
    if (s.stx_attributes_mask & STATX_ATTR_IMMUTABLE)
        status.immutable = (s.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    if (s.stx_attributes_mask & STATX_ATTR_APPEND)
        status.appendOnly = (s.stx_attributes & STATX_ATTR_APPEND) != 0;
    if (s.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        status.mountRoot = (s.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (s.stx_mask & STATX_MNT_ID) status.mountId = s.stx_mnt_id;
    return status;
}

}  // namespace

std::optional<FileStatus> tryStatAt(int dirFd, const char* name, int* errorNumber) {
    struct statx s {};
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &s) != 0) {
        if (errorNumber) *errorNumber = errno;
        return std::nullopt;
    }
    return fromStatx(s);
}

std::optional<FileStatus> tryStatNoFollow(const std::filesystem::path& path, int* errorNumber) {
    return tryStatAt(AT_FDCWD, path.c_str(), errorNumber);
}

FileStatus statNoFollow(const std::filesystem::path& path) {
    int error = 0;
    auto status = tryStatNoFollow(path, &error);
    if (!status) throw std::system_error(error, std::generic_category(), path.string());
    return *status;
}

FileStatus statDescriptor(int fd) {
    struct statx s {};
    if (::statx(fd, "", AT_EMPTY_PATH, kMask, &s) != 0) {
        throw std::system_error(errno, std::generic_category(), "statx");
    }
    return fromStatx(s);
}

}  // namespace platform::fs
