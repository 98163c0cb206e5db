#include "platform/fs/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/crypto/uuid.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/sleep.h"

namespace platform::fs {
namespace {

// A folder without a lock file is left this long (seconds) to the process that is making it.
constexpr double kUnlockedFolderAge = 3600;
// How long a removal waits for the file system to drop files it hides until their last handle is
// released: a FUSE daemon handles the release of a closed file a moment after the close returns.
constexpr auto kHiddenFilesWait = std::chrono::seconds(1);
constexpr auto kHiddenFilesPoll = std::chrono::milliseconds(5);

bool sameItem(const std::optional<FileStatus>& a, const FileStatus& b) {
    return a && a->device == b.device && a->inode == b.inode;
}

bool hexDigitsOnly(std::string_view text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A name under which the file system keeps a file unlinked while open: libfuse's
// ".fuse_hidden" and 16 hexadecimal digits, NFS's ".nfs" and 24.
bool hiddenUntilReleased(std::string_view name) {
    for (const auto& [prefix, digits] : {std::pair<std::string_view, std::size_t>{".fuse_hidden", 16},
                                         std::pair<std::string_view, std::size_t>{".nfs", 24}}) {
        if (name.size() == prefix.size() + digits && name.starts_with(prefix) &&
            hexDigitsOnly(name.substr(prefix.size()))) {
            return true;
        }
    }
    return false;
}

// The names in the folder; none when it cannot be read.
std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return names;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return names;
    fd.release();
    while (auto* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Removes the emptied folder, waiting while only hidden files of released handles keep it.
bool removeEmptied(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + kHiddenFilesWait;
    for (;;) {
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
        for (const auto& name : entryNames(path)) {
            if (!hiddenUntilReleased(name)) return false;
        }
        // Still held by someone: whatever can go, goes, and the rest stays for a later sweep.
        if (std::chrono::steady_clock::now() >= deadline) return removeTree(path);
        sleepForUncancellable(kHiddenFilesPoll);
    }
}

// Renames our own folder to a fresh name beside it; true when it moved.
bool moveAside(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Drives without a no-replace rename: the fresh name is a new UUID, so a plain rename is safe.
    return errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool isScratchFolderName(std::string_view name) {
    if (!name.starts_with(kScratchFolderPrefix)) return false;
    const auto uuid = name.substr(kScratchFolderPrefix.size());
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
    }
    return true;
}

std::filesystem::path newScratchFolderPath(const std::filesystem::path& parent) {
    return parent / (std::string(kScratchFolderPrefix) + crypto::newUUIDString());
}

UniqueFd makeScratchFolder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    // The umask may have narrowed the mode; the folder is ours and must be exactly 0700.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A drive without permissions (FAT through FUSE answers ENOSYS) has no mode to narrow.
    if (!fd || (::fchmod(fd.get(), 0700) != 0 && errno != ENOSYS && errno != EOPNOTSUPP)) {
        const int error = errno;
        ::rmdir(path.c_str());
        throw std::system_error(error, std::generic_category(), path.string());
    }
    UniqueFd lock(
        ::openat(fd.get(), kScratchLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        const int error = errno;
        removeScratchFolder(path, lock);
        throw std::system_error(error, std::generic_category(), path.string());
    }
    // Another process's sweep that took the lock before this one did has moved the folder away.
    if (sameItem(tryStatAt(fd.get(), kScratchLockName), statDescriptor(lock.get())) &&
        sameItem(tryStatNoFollow(path), statDescriptor(fd.get()))) {
        return lock;
    }
    return UniqueFd();
}

bool removeScratchFolder(const std::filesystem::path& path, UniqueFd& lock) {
    try {
        for (const auto& name : entryNames(path)) {
            // Hidden files go by themselves once their handles are released; unlinking one that is
            // still open would only hide it again.
            if (name != kScratchLockName && !hiddenUntilReleased(name)) removeTree(path / name);
        }
        // Closed before its file is unlinked, or a FUSE drive would keep it as a hidden file.
        lock.reset();
        ::unlink((path / kScratchLockName).c_str());
        return removeEmptied(path);
    } catch (const std::exception&) {
        lock.reset();
        return false;
    }
}

bool sweepScratchFolderIfAbandoned(const std::filesystem::path& folder, bool makerGone) {
    try {
        if (!isScratchFolderName(folder.filename().string())) return false;
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno == ENOENT;
        const auto status = statDescriptor(fd.get());
        if (status.owner != ::geteuid()) return false;
        UniqueFd lock(::openat(fd.get(), kScratchLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock) {
            if (errno != ENOENT) return false;
            if (makerGone) return removeScratchFolder(folder, lock);
            // Made by a process that may still be about to lock it: only an old, empty one goes.
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return secondsBetween(now, status.modified) > kUnlockedFolderAge && ::rmdir(folder.c_str()) == 0;
        }
        // Held by a live process (this one included): its folder stays.
        if (!statDescriptor(lock.get()).isRegular() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        // Moved aside while locked, so that a process that made the folder and has yet to lock it
        // finds it gone once it does, and makes another: the lock can then be closed before its
        // file goes.
        const auto aside = newScratchFolderPath(folder.parent_path());
        return removeScratchFolder(moveAside(folder, aside) ? aside : folder, lock);
    } catch (const std::exception&) {
        return false;
    }
}

void sweepAbandonedScratchFoldersIn(const std::filesystem::path& folder) {
    for (const auto& name : entryNames(folder)) {
        if (isScratchFolderName(name)) sweepScratchFolderIfAbandoned(folder / name);
    }
}

}  // namespace platform::fs
