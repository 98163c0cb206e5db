#include "platform/fs/directory_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.h"

namespace platform::fs {
namespace {

std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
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

bool crossesInto(const FileStatus& entry, std::uint64_t device) {
    return entry.mountRoot || entry.device != device;
}

// One folder on the way down: what it is, its name in the folder above, and its names as read when
// it was entered, with how far their removal has come.
struct Level {
    std::uint64_t inode;
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Empties the folder open at top, depth first, without recursion and with one folder open at a
// time: the way back up goes through "..", which must still be the folder that was come from, so a
// tree of any depth is removed and a folder moved away mid-walk stops the removal instead of
// leading it elsewhere.
void removeContents(UniqueFd top, const FileStatus& topStatus) {
    const std::uint64_t device = topStatus.device;
    UniqueFd current = std::move(top);
    std::vector<Level> path;
    path.push_back({topStatus.inode, {}, namesIn(current.get())});
    while (!path.empty()) {
        bool descended = false;
        while (path.back().next < path.back().names.size()) {
            const std::string name = path.back().names[path.back().next++];
            auto entry = tryStatAt(current.get(), name.c_str());
            if (!entry) continue;
            if (!entry->isDirectory()) {
                ::unlinkat(current.get(), name.c_str(), 0);
                continue;
            }
            if (crossesInto(*entry, device)) continue;
            auto child = openFolderAt(current.get(), name.c_str(), *entry);
            if (!child) continue;
            current = std::move(child);
            path.push_back({entry->inode, name, namesIn(current.get())});
            descended = true;
            break;
        }
        if (descended) continue;
        // Everything removable here is gone: go up and remove the folder itself.
        const std::string done = std::move(path.back().name);
        path.pop_back();
        if (path.empty()) return;
        FileStatus above;
        above.device = device;
        above.inode = path.back().inode;
        current = openFolderAt(current.get(), "..", above);
        if (!current) return;
        ::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR);
    }
}

void walkContents(int dirFd, std::uint64_t device, int depth,
                  const std::function<void(const FileStatus&)>& visit) {
    for (const auto& name : namesIn(dirFd)) {
        auto entry = tryStatAt(dirFd, name.c_str());
        if (!entry) continue;
        visit(*entry);
        if (!entry->isDirectory() || crossesInto(*entry, device) || depth >= kMaximumTreeDepth) continue;
        if (auto child = openFolderAt(dirFd, name.c_str(), *entry)) {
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
    int error = 0;
    auto entry = tryStatAt(parent.get(), name.c_str(), &error);
    if (!entry) return error == ENOENT;
    if (!entry->isDirectory()) return ::unlinkat(parent.get(), name.c_str(), 0) == 0;
    if (entry->mountRoot) return false;
    if (auto folder = openFolderAt(parent.get(), name.c_str(), *entry))
        removeContents(std::move(folder), *entry);
    return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool walkTree(const std::filesystem::path& given, const std::function<void(const FileStatus&)>& visit) {
    const auto path = withoutTrailingSeparator(given);
    const auto name = path.filename().string();
    auto parent = openParent(path);
    if (!parent || name.empty()) return false;
    auto entry = tryStatAt(parent.get(), name.c_str());
    if (!entry || !entry->isDirectory()) return false;
    auto folder = openFolderAt(parent.get(), name.c_str(), *entry);
    if (!folder) return false;
    walkContents(folder.get(), entry->device, 1, visit);
    return true;
}

}  // namespace platform::fs
