#include "app/requests/finder_requests.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/crypto/uuid.h"
#include "platform/fs/file_operations.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"
#include "platform/plist/property_list.h"

namespace brimvaler {

namespace {

namespace plist = platform::plist;
using Path = std::filesystem::path;

// An entry of the folder that may be a request.
struct Candidate {
    std::string name;
    timespec date{};
};

// A variable that names an absolute folder; the base-directory rules ignore relative ones.
std::optional<Path> absoluteFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || value[0] != '/') return std::nullopt;
    return Path(value);
}

// The paths of a list of strings, when every one is absolute and holds no NUL; a relative path
// would be read against the application's own current folder.
std::optional<std::vector<Path>> absolutePaths(const plist::Array& strings) {
    std::vector<Path> paths;
    paths.reserve(strings.size());
    for (const plist::Value& value : strings) {
        const std::string* text = value.get<std::string>();
        if (!text || text->empty() || text->front() != '/' || text->find('\0') != std::string::npos)
            return std::nullopt;
        paths.emplace_back(*text);
    }
    return paths;
}

bool isListOfStrings(const plist::Value& value) {
    const plist::Array* array = value.get<plist::Array>();
    return array && std::all_of(array->begin(), array->end(),
                                [](const plist::Value& item) { return item.is<std::string>(); });
}

// The folder, opened without following a link, when it is one the user alone can write to.
platform::fs::UniqueFd openPrivateFolder(const Path& folder) {
    platform::fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    return fd;
}

// The user's own regular files of the folder named *.plist, in listing order, each with the date
// its age counts from: the birth time where the file system reports one, else the modification
// time (many Linux file systems keep no birth time).
std::vector<Candidate> listCandidates(int folder) {
    std::vector<Candidate> found;
    platform::fs::UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return found;
    DIR* dir = ::fdopendir(listing.get());
    if (!dir) return found;
    listing.release();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (Path(name).extension() != ".plist") continue;
        struct statx status {};
        if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_TYPE | STATX_UID | STATX_MTIME | STATX_BTIME, &status) != 0) {
            continue;
        }
        if (!S_ISREG(status.stx_mode) || status.stx_uid != ::geteuid()) continue;
        const statx_timestamp& date = (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_mtime;
        found.push_back({name, timespec{static_cast<time_t>(date.tv_sec), static_cast<long>(date.tv_nsec)}});
    }
    ::closedir(dir);
    return found;
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

enum class Taken { leftAlone, unreadable, read };

// Opens the entry, without following a link and without blocking, and reads it when it is still
// the user's own regular file of at most the size limit.
Taken readEntry(int folder, const std::string& name, std::vector<std::uint8_t>& bytes) {
    platform::fs::UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == ELOOP || errno == ENXIO ? Taken::leftAlone : Taken::unreadable;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Taken::unreadable;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return Taken::leftAlone;
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > FinderRequests::maximumFileSize)
        return Taken::unreadable;
    try {
        // One byte past the limit tells a file that grew since its status was read.
        bytes.resize(FinderRequests::maximumFileSize + 1);
        bytes.resize(platform::fs::readUpTo(fd.get(), bytes.data(), bytes.size()));
    } catch (...) {
        return Taken::unreadable;
    }
    return bytes.size() > FinderRequests::maximumFileSize ? Taken::unreadable : Taken::read;
}

// Makes each missing level of the folder 0700, whatever the umask; existing levels stay as they are.
bool makeFolders(const Path& folder) {
    Path level;
    for (const Path& part : folder) {
        level /= part;
        if (::mkdir(level.c_str(), 0700) == 0) {
            if (::chmod(level.c_str(), 0700) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// The request as a property list: the list of paths, or the one-entry dictionary under its key.
std::optional<plist::Value> requestValue(const FinderRequests::Request& request) {
    if (request.urls.empty()) return std::nullopt;
    plist::Array paths;
    for (const Path& url : request.urls) {
        const std::string& text = url.native();
        // Read against the application's own current folder, a relative path would name another
        // file than the user chose.
        if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
        paths.emplace_back(text);
    }
    if (request.kind == FinderRequests::Request::Kind::compress) return plist::Value(std::move(paths));
    const auto key = FinderRequests::exportKey(request.format);
    if (!key) return std::nullopt;
    return plist::Value(plist::Dictionary{{std::string(*key), plist::Value(std::move(paths))}});
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

timespec systemNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

FinderRequests::Request FinderRequests::Request::compress(std::vector<Path> urls) {
    return Request{Kind::compress, {}, std::move(urls)};
}

FinderRequests::Request FinderRequests::Request::exportFiles(zorvane::ExportFormat format,
                                                             std::vector<Path> urls) {
    return Request{Kind::exportFiles, format, std::move(urls)};
}

const std::vector<FinderRequests::ExportKey>& FinderRequests::exportKeys() {
    using zorvane::ExportFormat;
    static const std::vector<ExportKey> keys{
        {"exportJPEG", ExportFormat::jpeg}, {"exportPNG", ExportFormat::png},
        {"exportHEIC", ExportFormat::heic}, {"exportWebP", ExportFormat::webp},
        {"exportAPNG", ExportFormat::apng}, {"exportMP4", ExportFormat::mp4},
        {"exportM4A", ExportFormat::m4a},   {"extractAudio", ExportFormat::extractAudio},
    };
    return keys;
}

std::optional<std::string_view> FinderRequests::exportKey(zorvane::ExportFormat format) {
    for (const ExportKey& key : exportKeys()) {
        if (key.format == format) return key.key;
    }
    return std::nullopt;
}

std::optional<Path> FinderRequests::folder() {
    if (const auto runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR"))
        return *runtime / "brimvaler/requests";
    std::optional<Path> data = absoluteFromEnvironment("XDG_DATA_HOME");
    if (!data) {
        const auto home = absoluteFromEnvironment("HOME");
        if (!home) return std::nullopt;
        data = *home / ".local/share";
    }
    return *data / "brimvaler/requests";
}

std::optional<Path> FinderRequests::writeRequest(const Request& request) {
    const auto place = folder();
    if (!place) return std::nullopt;
    return writeRequest(request, *place);
}

std::optional<Path> FinderRequests::writeRequest(const Request& request, const Path& folder) {
    const std::optional<plist::Value> value = requestValue(request);
    if (!value || !folder.is_absolute()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::string name;
    try {
        bytes = plist::writeBinary(*value);
        name = platform::crypto::newUUIDString();
    } catch (...) {
        return std::nullopt;
    }
    if (!makeFolders(folder)) return std::nullopt;
    // The reader's own rule: the folder lists the user's files, so nobody else may plant or read.
    const platform::fs::UniqueFd dir = openPrivateFolder(folder);
    if (!dir) return std::nullopt;

    const std::string temporary = "." + name + ".partial";
    platform::fs::UniqueFd file(
        ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::nullopt;
    const bool written =
        ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    file.reset();
    const Path destination = folder / (name + ".plist");
    if (written) {
        try {
            platform::fs::renameExclusive(folder / temporary, destination);
            return destination;
        } catch (...) {
        }
    }
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return std::nullopt;
}

std::vector<FinderRequests::Request> FinderRequests::takePending() {
    const auto place = folder();
    if (!place) return {};
    return takePending(*place, &systemNow);
}

std::vector<FinderRequests::Request> FinderRequests::takePending(const Path& folder, const Clock& now) {
    std::vector<Request> requests;
    const platform::fs::UniqueFd dir = openPrivateFolder(folder);
    if (!dir) return requests;

    std::vector<Candidate> candidates = listCandidates(dir.get());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return earlier(a.date, b.date); });

    for (const Candidate& candidate : candidates) {
        std::vector<std::uint8_t> bytes;
        const Taken taken = readEntry(dir.get(), candidate.name, bytes);
        if (taken == Taken::leftAlone) continue;
        // Obeyed only once it is gone, so a file that stays is never obeyed twice.
        if (::unlinkat(dir.get(), candidate.name.c_str(), 0) != 0) continue;

        const timespec current = now();
        const double age = static_cast<double>(current.tv_sec - candidate.date.tv_sec) +
                           static_cast<double>(current.tv_nsec - candidate.date.tv_nsec) / 1e9;
        // A date in the future gives a negative age, which passes.
        if (!(age <= static_cast<double>(maximumAge.count()))) continue;
        if (taken != Taken::read) continue;
        if (auto request = decode(bytes)) requests.push_back(std::move(*request));
    }
    return requests;
}

std::optional<FinderRequests::Request> FinderRequests::decode(std::span<const std::uint8_t> bytes) {
    plist::Value value;
    try {
        value = plist::read(bytes);
    } catch (const plist::PlistError&) {
        return std::nullopt;
    }

    if (isListOfStrings(value) && !value.get<plist::Array>()->empty()) {
        auto paths = absolutePaths(*value.get<plist::Array>());
        if (!paths) return std::nullopt;
        return Request::compress(std::move(*paths));
    }

    // A dictionary from strings to lists of strings, every value of it.
    const plist::Dictionary* dictionary = value.get<plist::Dictionary>();
    if (!dictionary || dictionary->empty()) return std::nullopt;
    for (const auto& [key, member] : *dictionary) {
        if (!isListOfStrings(member)) return std::nullopt;
    }
    for (const ExportKey& exportKey : exportKeys()) {
        const auto found = dictionary->find(exportKey.key);
        if (found == dictionary->end()) continue;
        // The first key present decides, whatever the later ones hold.
        const plist::Array& strings = *found->second.get<plist::Array>();
        if (strings.empty()) return std::nullopt;
        auto paths = absolutePaths(strings);
        if (!paths) return std::nullopt;
        return Request::exportFiles(exportKey.format, std::move(*paths));
    }
    return std::nullopt;
}

}  // namespace brimvaler
