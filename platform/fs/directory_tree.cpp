#include "platform/fs/directory_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace platform::fs {
namespace {

std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

struct Entry {
    FileStatus status;
    bool mountRoot = false;
};

std::optional<Entry> statAt(int dirFd, const char* name) {
    struct statx s {};
    constexpr unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME;
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &s) != 0) return std::nullopt;
    Entry entry;
    switch (s.stx_mode & S_IFMT) {
        case S_IFREG:
            entry.status.type = FileType::regular;
            break;
        case S_IFDIR:
            entry.status.type = FileType::directory;
            break;
        case S_IFLNK:
            entry.status.type = FileType::symlink;
            break;
        case S_IFIFO:
            entry.status.type = FileType::fifo;
            break;
        case S_IFSOCK:
            entry.status.type = FileType::socket;
            break;
        case S_IFCHR:
            entry.status.type = FileType::characterDevice;
            break;
        case S_IFBLK:
            entry.status.type = FileType::blockDevice;
            break;
        default:
            entry.status.type = FileType::unknown;
            break;
    }
    entry.status.device = makedev(s.stx_dev_major, s.stx_dev_minor);
    entry.status.inode = s.stx_ino;
    entry.status.size = static_cast<std::int64_t>(s.stx_size);
    entry.status.permissions = s.stx_mode & 07777;
    entry.status.modified = {static_cast<time_t>(s.stx_mtime.tv_sec), static_cast<long>(s.stx_mtime.tv_nsec)};
    if (s.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        entry.mountRoot = (s.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return entry;
}

// Opens a folder below dirFd without following a link and only when it is still the folder that
// was examined (same device and inode).
UniqueFd openFolderAt(int dirFd, const char* name, const FileStatus& expected) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fd;
    struct stat s {};
    if (::fstat(fd.get(), &s) != 0 || !S_ISDIR(s.st_mode) ||
        static_cast<std::uint64_t>(s.st_dev) != expected.device ||
        static_cast<std::uint64_t>(s.st_ino) != expected.inode) {
        return UniqueFd();
    }
    return fd;
}

// The names in a folder, read completely before anything in it changes.
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> names;
    int copy = ::dup(dirFd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (auto* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

bool crossesInto(const Entry& entry, std::uint64_t device) {
    return entry.mountRoot || entry.status.device != device;
}

void removeContents(int dirFd, std::uint64_t device, int depth) {
    for (const auto& name : namesIn(dirFd)) {
        auto entry = statAt(dirFd, name.c_str());
        if (!entry) continue;
        if (!entry->status.isDirectory()) {
            ::unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        if (crossesInto(*entry, device) || depth >= kMaximumTreeDepth) continue;
        auto child = openFolderAt(dirFd, name.c_str(), entry->status);
        if (!child) continue;
        removeContents(child.get(), device, depth + 1);
        child.reset();
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

void walkContents(int dirFd, std::uint64_t device, int depth,
                  const std::function<void(const FileStatus&)>& visit) {
    for (const auto& name : namesIn(dirFd)) {
        auto entry = statAt(dirFd, name.c_str());
        if (!entry) continue;
        visit(entry->status);
        if (!entry->status.isDirectory() || crossesInto(*entry, device) || depth >= kMaximumTreeDepth)
            continue;
        if (auto child = openFolderAt(dirFd, name.c_str(), entry->status)) {
            walkContents(child.get(), device, depth + 1, visit);
        }
    }
}

UniqueFd openParent(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) parent = ".";
    return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool removeTree(const std::filesystem::path& given) {
    const auto path = withoutTrailingSeparator(given);
    const auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    auto parent = openParent(path);
    if (!parent) return false;
    auto entry = statAt(parent.get(), name.c_str());
    if (!entry) return errno == ENOENT;
    if (!entry->status.isDirectory()) return ::unlinkat(parent.get(), name.c_str(), 0) == 0;
    if (entry->mountRoot) return false;
    if (auto folder = openFolderAt(parent.get(), name.c_str(), entry->status)) {
        removeContents(folder.get(), entry->status.device, 1);
    }
    return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool walkTree(const std::filesystem::path& given, const std::function<void(const FileStatus&)>& visit) {
    const auto path = withoutTrailingSeparator(given);
    const auto name = path.filename().string();
    auto parent = openParent(path);
    if (!parent || name.empty()) return false;
    auto entry = statAt(parent.get(), name.c_str());
    if (!entry || !entry->status.isDirectory()) return false;
    auto folder = openFolderAt(parent.get(), name.c_str(), entry->status);
    if (!folder) return false;
    walkContents(folder.get(), entry->status.device, 1, visit);
    return true;
}

}  // namespace platform::fs
