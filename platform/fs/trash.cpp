#include "platform/fs/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"
#include "platform/text/grapheme_cut.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Name attempts before giving up with EEXIST.
constexpr int kMaximumNameAttempts = 10000;
constexpr std::string_view kInfoSuffix = ".trashinfo";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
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

// The nearest existing place at or above path, links resolved first, with its status: the folder
// that holds path, or that would hold it.
std::optional<std::pair<stdfs::path, FileStatus>> placeOf(const stdfs::path& path) {
    std::error_code ec;
    auto place = stdfs::weakly_canonical(stdfs::absolute(path), ec);
    if (ec) return std::nullopt;
    for (;;) {
        if (auto s = tryStatNoFollow(place)) return std::pair{place, *s};
        if (!place.has_relative_path()) return std::nullopt;
        place = place.parent_path();
    }
}

std::optional<FileStatus> statusOfPlace(const stdfs::path& path) {
    auto place = placeOf(path);
    if (!place) return std::nullopt;
    return place->second;
}

// Whether two places lie on one mount: by mount id when the kernel tells it, else by device (a
// rename then finds out, with EXDEV).
bool sameMount(const FileStatus& a, const FileStatus& b) {
    if (a.device != b.device) return false;
    return a.mountId == 0 || b.mountId == 0 || a.mountId == b.mountId;
}

// The folder with the real path of the item's folder, links resolved, plus the item's own name.
stdfs::path resolvedItemPath(const stdfs::path& item) {
    auto absolute = stdfs::absolute(item).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    return stdfs::weakly_canonical(absolute.parent_path()) / absolute.filename();
}

// The top of the mount that holds the folder (a real path): the highest folder above it on the
// same mount.
stdfs::path topDirectoryOf(stdfs::path folder, const FileStatus& folderStatus) {
    while (folder.has_relative_path()) {
        auto here = tryStatNoFollow(folder);
        if (!here || here->mountRoot) break;
        auto parent = tryStatNoFollow(folder.parent_path());
        if (!parent || !sameMount(*parent, folderStatus)) break;
        folder = folder.parent_path();
    }
    return folder;
}

struct Trash {
    stdfs::path directory;
    stdfs::path topDirectory;  // Path values are relative to it; empty for the home trash
};

// A folder we own, that is no link and that nobody else can write into.
bool isPrivateFolder(const stdfs::path& path, const FileStatus& mount) {
    auto s = tryStatNoFollow(path);
    return s && s->isDirectory() && s->owner == ::geteuid() && (s->permissions & 022) == 0 &&
           sameMount(*s, mount);
}

// Whether this process may write into the folder (effective ids, as the kernel will judge).
bool writable(const stdfs::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

// The folders this process made for a trash and has put nothing in yet, by trash folder. A trash
// that was made and could not be used is removed again once no one in the process is using it, so
// a refusal leaves the drive as it was. Only folders made here go, and only while empty (rmdir):
// whatever another process put in meanwhile keeps them.
class TrashMaking {
public:
    explicit TrashMaking(stdfs::path directory) : directory_(std::move(directory)) {
        std::lock_guard lock(mutex());
        ++table()[directory_].users;
    }
    // The last user of a trash that took nothing removes what was made for it, under the lock, so
    // that no one in the process starts on it in between.
    ~TrashMaking() {
        std::lock_guard lock(mutex());
        auto it = table().find(directory_);
        if (--it->second.users > 0) return;
        if (!it->second.used) {
            // Deepest first: two movers may note the folders they made in either order.
            auto& made = it->second.made;
            std::sort(made.begin(), made.end(), [](const stdfs::path& a, const stdfs::path& b) {
                return a.native().size() > b.native().size();
            });
            for (const auto& folder : made) ::rmdir(folder.c_str());
        }
        table().erase(it);
    }
    TrashMaking(const TrashMaking&) = delete;
    TrashMaking& operator=(const TrashMaking&) = delete;

    // Makes the folder unless it exists; true when this call made it.
    bool makeFolder(const stdfs::path& folder, mode_t mode) {
        if (::mkdir(folder.c_str(), mode) != 0) return false;
        made(folder);
        return true;
    }
    void made(const stdfs::path& folder) {
        std::lock_guard lock(mutex());
        table()[directory_].made.push_back(folder);
    }
    // An item went in: what was made stays.
    void used() {
        std::lock_guard lock(mutex());
        table()[directory_].used = true;
    }

private:
    struct Entry {
        int users = 0;
        bool used = false;
        std::vector<stdfs::path> made;
    };
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::map<stdfs::path, Entry>& table() {
        static std::map<stdfs::path, Entry> instance;
        return instance;
    }

    stdfs::path directory_;
};

// The trashes that may take an item whose folder (a real path) has the given status, in the order
// they are tried.
std::vector<Trash> trashesFor(const stdfs::path& folder, const FileStatus& folderStatus) {
    std::vector<Trash> trashes;
    const auto home = homeTrashDirectory();
    if (auto place = statusOfPlace(home); place && sameMount(*place, folderStatus)) {
        trashes.push_back({home, {}});
    }
    const auto top = topDirectoryOf(folder, folderStatus);
    const auto uid = std::to_string(::geteuid());
    trashes.push_back({top / ".Trash" / uid, top});
    trashes.push_back({top / (".Trash-" + uid), top});
    return trashes;
}

// $topdir/.Trash/$uid serves only inside a real, sticky, shared .Trash on the mount.
bool sharedTrashServes(const Trash& trash, const FileStatus& mount) {
    if (trash.directory.parent_path() == trash.topDirectory) return true;
    auto shared = tryStatNoFollow(trash.directory.parent_path());
    return shared && shared->isDirectory() && (shared->permissions & S_ISVTX) && sameMount(*shared, mount);
}

// Whether the trash serves the mount as it stands, or could be made to where it belongs; nothing
// is made.
bool couldServe(const Trash& trash, const FileStatus& mount) {
    if (trash.topDirectory.empty()) {
        auto place = placeOf(trash.directory);
        if (!place || !place->second.isDirectory() || !sameMount(place->second, mount)) return false;
        // There already, or missing and makeable in the nearest folder that exists.
        std::error_code ec;
        return stdfs::exists(trash.directory, ec) || writable(place->first);
    }
    if (!sharedTrashServes(trash, mount)) return false;
    int error = 0;
    if (tryStatNoFollow(trash.directory, &error)) return isPrivateFolder(trash.directory, mount);
    return error == ENOENT && writable(trash.directory.parent_path());
}

// Makes the trash folder when it is missing, noting what was made; false when it cannot serve the
// mount.
bool prepare(const Trash& trash, const FileStatus& mount, TrashMaking& making) {
    if (trash.topDirectory.empty()) {
        // The missing folders down to it, one by one, so that each one made is known.
        std::vector<stdfs::path> missing;
        for (auto folder = trash.directory; folder.has_relative_path() && !tryStatNoFollow(folder);
             folder = folder.parent_path()) {
            missing.push_back(folder);
        }
        for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
            making.makeFolder(*folder, std::next(folder) == missing.rend() ? 0700 : 0777);
        auto s = statusOfPlace(trash.directory);
        return s && s->isDirectory() && sameMount(*s, mount);
    }
    if (!sharedTrashServes(trash, mount)) return false;
    making.makeFolder(trash.directory, 0700);
    return isPrivateFolder(trash.directory, mount);
}

UniqueFd openSubfolder(const Trash& trash, const char* name, TrashMaking& making) {
    UniqueFd top(::open(trash.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) fail(errno, trash.directory.string());
    if (::mkdirat(top.get(), name, 0700) == 0) {
        making.made(trash.directory / name);
    } else if (errno != EEXIST) {
        fail(errno, (trash.directory / name).string());
    }
    UniqueFd sub(::openat(top.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) fail(errno, (trash.directory / name).string());
    return sub;
}

// The length of the character that starts at text[i]: a well-formed UTF-8 sequence, or one byte
// for a byte that begins none.
std::size_t characterLengthAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (lead >= 0xF5 || i + length > text.size()) return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

// The longest beginning of text made of whole characters within maximumBytes.
std::string_view wholeCharactersWithin(std::string_view text, std::size_t maximumBytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = characterLengthAt(text, end);
        if (end + length > maximumBytes) break;
        end += length;
    }
    return text.substr(0, end);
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
        const auto folder = resolvedItemPath(item).parent_path();
        auto folderStatus = statusOfPlace(folder);
        if (!folderStatus) return directories;
        for (auto& trash : trashesFor(folder, *folderStatus)) directories.push_back(trash.directory);
    } catch (const std::exception&) {
    }
    return directories;
}

std::filesystem::path trashedItemOfInfoFile(const std::filesystem::path& infoFile) {
    const std::string name = infoFile.filename().string();
    if (infoFile.parent_path().filename() != "info" || name.size() <= kInfoSuffix.size() ||
        !name.ends_with(kInfoSuffix)) {
        return {};
    }
    return infoFile.parent_path().parent_path() / "files" / name.substr(0, name.size() - kInfoSuffix.size());
}

std::string trashEntryName(std::string_view name, int attempt) {
    const std::string suffix = attempt <= 1 ? std::string() : "." + std::to_string(attempt);
    constexpr std::size_t limit = NAME_MAX - kInfoSuffix.size();
    // The extension runs from the last dot, unless that dot begins the name (a hidden file).
    std::string_view stem = name;
    std::string_view extension;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // Room for one whole character (at most four bytes) of the stem before the extension.
    constexpr std::size_t kLongestCharacter = 4;
    if (extension.size() + suffix.size() + kLongestCharacter > limit) {
        stem = name;
        extension = {};
    }
    const std::size_t room = limit - extension.size() - suffix.size();
    std::string_view kept = stem;
    if (kept.size() > room) {
        kept = text::dropTrailingGraphemes(stem, room);
        // One cluster longer than the room (a letter under hundreds of marks): whole code points.
        if (kept.empty()) kept = wholeCharactersWithin(stem, room);
    }
    if (suffix.empty() && kept.size() == stem.size()) return std::string(name);
    return std::string(kept) + suffix + std::string(extension);
}

namespace {

// Reserves a name in the trash and renames the item there; see moveToTrash. Throws EXDEV when the
// trash lies on another mount after all; nothing has moved then.
stdfs::path moveInto(const Trash& trash, const stdfs::path& resolved, const stdfs::path& item,
                     TrashMoveObserver* observer, TrashMaking& making) {
    auto files = openSubfolder(trash, "files", making);
    auto info = openSubfolder(trash, "info", making);
    const std::string recorded = trash.topDirectory.empty()
                                     ? resolved.string()
                                     : resolved.lexically_relative(trash.topDirectory).string();
    const std::string content =
        "[Trash Info]\nPath=" + encodeTrashInfoPath(recorded) + "\nDeletionDate=" + deletionDate() + "\n";
    const std::string name = resolved.filename().string();

    for (int attempt = 1; attempt <= kMaximumNameAttempts; ++attempt) {
        const std::string candidate = trashEntryName(name, attempt);
        const std::string infoName = candidate + std::string(kInfoSuffix);
        const stdfs::path infoPath = trash.directory / "info" / infoName;
        if (observer) observer->reserving(infoPath, content);
        UniqueFd infoFile(::openat(info.get(), infoName.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!infoFile) {
            if (errno == EEXIST) continue;
            fail(errno, infoPath.string());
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
            fail(error, infoPath.string());
        }
        infoFile.reset();
        if (observer) observer->reserved(infoPath);
        if (::renameat2(AT_FDCWD, resolved.c_str(), files.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
            making.used();
            const auto trashed = trash.directory / "files" / candidate;
            if (observer) observer->moved(trashed, tryStatAt(files.get(), candidate.c_str()));
            return trashed;
        }
        error = errno;
        ::unlinkat(info.get(), infoName.c_str(), 0);
        if (error != EEXIST) fail(error, "move " + item.string() + " to the trash");
    }
    fail(EEXIST, "no free name in the trash for " + item.string());
}

}  // namespace

std::filesystem::path moveToTrash(const std::filesystem::path& item, TrashMoveObserver* observer) {
    const auto resolved = resolvedItemPath(item);
    int error = 0;
    if (!tryStatNoFollow(resolved, &error)) fail(error, item.string());
    const auto folder = resolved.parent_path();
    auto folderStatus = statusOfPlace(folder);
    if (!folderStatus) fail(ENOENT, item.string());
    for (const auto& trash : trashesFor(folder, *folderStatus)) {
        TrashMaking making(trash.directory);
        if (!prepare(trash, *folderStatus, making)) continue;
        try {
            return moveInto(trash, resolved, item, observer, making);
        } catch (const std::system_error& failure) {
            // Another mount after all (the kernel could not tell mounts apart): the next trash.
            if (failure.code().value() != EXDEV) throw;
        }
    }
    fail(EXDEV, "no trash on the mount of " + item.string());
}

std::optional<std::filesystem::path> findTrashFor(const std::filesystem::path& item) {
    const auto folder = resolvedItemPath(item).parent_path();
    auto folderStatus = statusOfPlace(folder);
    if (!folderStatus) fail(ENOENT, item.string());
    for (const auto& trash : trashesFor(folder, *folderStatus)) {
        if (couldServe(trash, *folderStatus)) return trash.directory;
    }
    return std::nullopt;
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
        if (auto s = tryStatNoFollow(*infoFile); s && s->isRegular()) ::unlink(infoFile->c_str());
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
