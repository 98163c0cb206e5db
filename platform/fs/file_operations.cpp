#include "platform/fs/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace platform::fs {

namespace {

[[noreturn]] void throwMoveError(int error, const std::filesystem::path& source,
                                 const std::filesystem::path& destination) {
    throw std::system_error(error, std::generic_category(),
                            "move " + source.string() + " to " + destination.string());
}

// A hard link's refusal that says the drive has none, rather than that this link may not be made.
bool noHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// What a rename would have kept of the source beside its data: the permissions, the dates and the
// extended attributes, set on the open copy (never through its path, which someone else could
// take over meanwhile). A drive without permissions keeps its own.
void carryAttributes(int from, int to, const FileStatus& status) {
    if (::fchmod(to, static_cast<mode_t>(status.permissions & 07777)) != 0 && errno != ENOSYS &&
        errno != EOPNOTSUPP && errno != EPERM) {
        throw std::system_error(errno, std::generic_category(), "fchmod");
    }
    const timespec times[2] = {{0, UTIME_OMIT}, status.modified};
    if (::futimens(to, times) != 0) throw std::system_error(errno, std::generic_category(), "futimens");
    const ssize_t listed = ::flistxattr(from, nullptr, 0);
    if (listed < 0 && errno != ENOTSUP) throw std::system_error(errno, std::generic_category(), "flistxattr");
    // A drive without extended attributes has none to carry.
    if (listed <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(listed));
    const ssize_t length = ::flistxattr(from, names.data(), names.size());
    if (length < 0) throw std::system_error(errno, std::generic_category(), "flistxattr");
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
        if (size < 0) throw std::system_error(errno, std::generic_category(), "fgetxattr");
        value.resize(static_cast<std::size_t>(size));
        const ssize_t read = ::fgetxattr(from, name, value.data(), value.size());
        if (read != size)
            throw std::system_error(read < 0 ? errno : EIO, std::generic_category(), "fgetxattr");
        if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            throw std::system_error(errno, std::generic_category(), "fsetxattr");
    }
}

// The move of a drive without hard links: the name is made by an exclusive create, so only the file
// made here is ever written; a copy that fails is removed while it is still that file.
void copyIntoNewName(const std::filesystem::path& source, const std::filesystem::path& destination) {
    auto from = openRegularFile(source);
    UniqueFd copy;
    try {
        copy = createNewFile(destination);
    } catch (const std::system_error& error) {
        throwMoveError(error.code().value(), source, destination);
    }
    try {
        copyContent(from.get(), copy.get(), source, destination);
        carryAttributes(from.get(), copy.get(), statDescriptor(from.get()));
        if (::fsync(copy.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    } catch (...) {
        const auto made = statDescriptor(copy.get());
        copy.reset();
        if (const auto there = tryStatNoFollow(destination);
            there && there->device == made.device && there->inode == made.inode) {
            ::unlink(destination.c_str());
        }
        throw;
    }
    // Both closed first: a FUSE drive keeps a file unlinked while open as a hidden file.
    copy.reset();
    from.reset();
    // The copy is whole at its name; a source that cannot go stays in its own folder.
    ::unlink(source.c_str());
}

}  // namespace

void renameExclusive(const std::filesystem::path& source, const std::filesystem::path& destination) {
    auto& drive = environment();
    const int renamed = drive.renameNoReplace(source, destination);
    if (renamed == 0) return;
    if (renamed != EINVAL && renamed != ENOSYS) throwMoveError(renamed, source, destination);
    // The drive refuses the flag. Folders and links stay where they are: only a file's data can be
    // given a new name without a rename.
    const auto status = tryStatNoFollow(source);
    if (!status || !status->isRegular()) throwMoveError(renamed, source, destination);
    const int linked = drive.makeHardLink(source, destination);
    if (linked == 0) {
        // Both names hold the file now; a source that cannot go stays in its own folder.
        ::unlink(source.c_str());
        return;
    }
    if (!noHardLinks(linked)) throwMoveError(linked, source, destination);
    copyIntoNewName(source, destination);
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
