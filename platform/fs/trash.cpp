#include "platform/fs/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Name attempts before giving up with EEXIST.
constexpr int kMaximumNameAttempts = 10000;
constexpr std::string_view kInfoSuffix = ".trashinfo";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::optional<struct stat> statFollowing(const stdfs::path& path) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return std::nullopt;
    return s;
}

std::optional<struct stat> statItself(const stdfs::path& path) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) return std::nullopt;
    return s;
}

bool isMountRoot(const stdfs::path& path) {
    struct statx s {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &s) != 0) return false;
    return (s.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (s.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

stdfs::path dataHome() {
    if (const char* xdg = ::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return stdfs::path(xdg);
    const char* home = ::getenv("HOME");
    std::string homeText = home && *home ? home : "";
    if (homeText.empty()) {
        if (auto* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) homeText = entry->pw_dir;
    }
    return stdfs::path(homeText) / ".local/share";
}

// The device that holds path, or that would hold it: the nearest existing folder above decides.
std::optional<dev_t> deviceOfPlace(stdfs::path path) {
    for (;;) {
        if (auto s = statFollowing(path)) return s->st_dev;
        if (!path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
}

// The folder with the real path of the item's folder, links resolved, plus the item's own name.
stdfs::path resolvedItemPath(const stdfs::path& item) {
    auto absolute = stdfs::absolute(item).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    return stdfs::weakly_canonical(absolute.parent_path()) / absolute.filename();
}

// The top of the mount that holds the folder: the highest folder above it on the same device,
// stopping at a mount point.
stdfs::path topDirectoryOf(stdfs::path folder, dev_t device) {
    while (folder.has_relative_path() && !isMountRoot(folder)) {
        auto parent = folder.parent_path();
        auto s = statFollowing(parent);
        if (!s || s->st_dev != device) break;
        folder = parent;
    }
    return folder;
}

struct Trash {
    stdfs::path directory;
    stdfs::path topDirectory;  // Path values are relative to it; empty for the home trash
};

// A folder we own, that is no link and that nobody else can write into.
bool isPrivateFolder(const stdfs::path& path, dev_t device) {
    auto s = statItself(path);
    return s && S_ISDIR(s->st_mode) && s->st_uid == ::geteuid() && (s->st_mode & 022) == 0 &&
           s->st_dev == device;
}

bool makePrivateFolder(const stdfs::path& path, dev_t device) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateFolder(path, device);
}

std::vector<Trash> trashesFor(const stdfs::path& resolvedItem, dev_t device) {
    std::vector<Trash> trashes;
    const auto home = homeTrashDirectory();
    if (deviceOfPlace(home) == device) trashes.push_back({home, {}});
    const auto top = topDirectoryOf(resolvedItem.parent_path(), device);
    const auto uid = std::to_string(::geteuid());
    trashes.push_back({top / ".Trash" / uid, top});
    trashes.push_back({top / (".Trash-" + uid), top});
    return trashes;
}

// The trash to move an item into, created when missing.
Trash usableTrash(const stdfs::path& resolvedItem, dev_t device) {
    auto candidates = trashesFor(resolvedItem, device);
    for (auto& trash : candidates) {
        if (trash.topDirectory.empty()) {
            std::error_code ec;
            stdfs::create_directories(trash.directory.parent_path(), ec);
            ::mkdir(trash.directory.c_str(), 0700);
            auto s = statFollowing(trash.directory);
            if (s && S_ISDIR(s->st_mode) && s->st_dev == device) return trash;
            continue;
        }
        if (trash.directory.parent_path() != trash.topDirectory) {
            // $topdir/.Trash/$uid: only inside a real, sticky, shared .Trash.
            auto shared = statItself(trash.directory.parent_path());
            if (!shared || !S_ISDIR(shared->st_mode) || !(shared->st_mode & S_ISVTX) ||
                shared->st_dev != device) {
                continue;
            }
        }
        if (makePrivateFolder(trash.directory, device)) return trash;
    }
    fail(EXDEV, "no trash on the volume of " + resolvedItem.string());
}

UniqueFd openSubfolder(const Trash& trash, const char* name) {
    UniqueFd top(::open(trash.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) fail(errno, trash.directory.string());
    if (::mkdirat(top.get(), name, 0700) != 0 && errno != EEXIST)
        fail(errno, (trash.directory / name).string());
    UniqueFd sub(::openat(top.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) fail(errno, (trash.directory / name).string());
    return sub;
}

// name, then stem.2.ext, stem.3.ext …, each short enough that its info file name fits NAME_MAX.
std::string candidateName(const std::string& name, int attempt) {
    stdfs::path asPath(name);
    std::string stem = asPath.stem().string();
    std::string extension = asPath.extension().string();
    if (stem.empty()) {
        stem = name;
        extension.clear();
    }
    std::string suffix = attempt == 1 ? std::string() : "." + std::to_string(attempt);
    const std::size_t limit = NAME_MAX - kInfoSuffix.size();
    if (extension.size() + suffix.size() >= limit) extension.clear();
    const std::size_t room = limit - extension.size() - suffix.size();
    if (stem.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    if (attempt == 1 && stem.size() + extension.size() == name.size()) return name;
    return stem + suffix + extension;
}

std::string deletionDate() {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

}  // namespace

std::filesystem::path homeTrashDirectory() {
    return dataHome() / "Trash";
}

std::string encodeTrashInfoPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 0x0F]);
        }
    }
    return encoded;
}

std::vector<std::filesystem::path> trashDirectoriesFor(const std::filesystem::path& item) {
    std::vector<std::filesystem::path> directories;
    try {
        auto resolved = resolvedItemPath(item);
        auto device = deviceOfPlace(resolved);
        if (!device) return directories;
        for (auto& trash : trashesFor(resolved, *device)) directories.push_back(trash.directory);
    } catch (const std::exception&) {
    }
    return directories;
}

std::filesystem::path moveToTrash(const std::filesystem::path& item) {
    const auto resolved = resolvedItemPath(item);
    auto status = statItself(resolved);
    if (!status) fail(errno, item.string());
    const Trash trash = usableTrash(resolved, status->st_dev);
    auto files = openSubfolder(trash, "files");
    auto info = openSubfolder(trash, "info");

    const std::string recorded = trash.topDirectory.empty()
                                     ? resolved.string()
                                     : resolved.lexically_relative(trash.topDirectory).string();
    const std::string content =
        "[Trash Info]\nPath=" + encodeTrashInfoPath(recorded) + "\nDeletionDate=" + deletionDate() + "\n";
    const std::string name = resolved.filename().string();

    for (int attempt = 1; attempt <= kMaximumNameAttempts; ++attempt) {
        const std::string candidate = candidateName(name, attempt);
        const std::string infoName = candidate + std::string(kInfoSuffix);
        UniqueFd infoFile(::openat(info.get(), infoName.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!infoFile) {
            if (errno == EEXIST) continue;
            fail(errno, (trash.directory / "info" / infoName).string());
        }
        int error = 0;
        try {
            writeAllAt(infoFile.get(), reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                       0);
            if (::fsync(infoFile.get()) != 0) error = errno;
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        if (error != 0) {
            ::unlinkat(info.get(), infoName.c_str(), 0);
            fail(error, (trash.directory / "info" / infoName).string());
        }
        infoFile.reset();
        if (::renameat2(AT_FDCWD, resolved.c_str(), files.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return trash.directory / "files" / candidate;
        }
        error = errno;
        ::unlinkat(info.get(), infoName.c_str(), 0);
        if (error != EEXIST) fail(error, "move " + item.string() + " to the trash");
    }
    fail(EEXIST, "no free name in the trash for " + item.string());
}

void restoreFromTrash(const std::filesystem::path& trashed, const std::filesystem::path& destination) {
    std::optional<std::filesystem::path> infoFile;
    const auto resolved = resolvedItemPath(trashed);
    const auto filesFolder = resolved.parent_path();
    if (filesFolder.filename() == "files") {
        for (auto& directory : trashDirectoriesFor(resolved)) {
            std::error_code ec;
            auto real = stdfs::weakly_canonical(directory, ec);
            if (!ec && real == filesFolder.parent_path()) {
                infoFile = real / "info" / (resolved.filename().string() + std::string(kInfoSuffix));
                break;
            }
        }
    }
    if (::renameat2(AT_FDCWD, trashed.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        fail(errno, "rename " + trashed.string() + " to " + destination.string());
    }
    if (infoFile) {
        if (auto s = statItself(*infoFile); s && S_ISREG(s->st_mode)) ::unlink(infoFile->c_str());
    }
}

bool isInTrash(const std::filesystem::path& item) {
    try {
        std::error_code ec;
        auto candidate = stdfs::weakly_canonical(stdfs::absolute(item), ec);
        if (ec) return false;
        const std::string text = candidate.string();
        for (auto& directory : trashDirectoriesFor(candidate)) {
            auto real = stdfs::weakly_canonical(directory, ec);
            if (ec) continue;
            const std::string prefix = real.string() + "/";
            if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace platform::fs
