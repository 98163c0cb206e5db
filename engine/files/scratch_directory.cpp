#include "engine/files/scratch_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/crypto/uuid.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "platform/fs/unique_fd.h"
#include "platform/runtime/sleep.h"

namespace zorvane {
namespace {

using platform::fs::UniqueFd;

enum class State { idle, committing, discarded };

struct Entry {
    State state;
    ScratchDirectory::Use use;
};

struct Registry {
    std::mutex mutex;
    std::map<std::filesystem::path, Entry> entries;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

constexpr auto kCommitPollInterval = std::chrono::milliseconds(20);

std::optional<std::uint64_t> deviceOfFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(folder, ec);
    auto status = platform::fs::tryStatNoFollow(ec ? folder : real);
    if (!status || !status->isDirectory()) return std::nullopt;
    return status->device;
}

bool deleteFolder(const std::filesystem::path& url) {
    return platform::fs::removeTree(url);
}

constexpr std::string_view kScratchPrefix = ".Brimvaler-";
// Inside every ".Brimvaler-" folder; its process holds it locked while the folder lives.
constexpr const char* kLockName = ".Brimvaler-lock";
// A folder without a lock file is left this long (seconds) to the process that is making it.
constexpr double kUnlockedFolderAge = 3600;

// ".Brimvaler-" and a UUID in its text form.
bool isScratchFolderName(std::string_view name) {
    if (!name.starts_with(kScratchPrefix)) return false;
    const auto uuid = name.substr(kScratchPrefix.size());
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
    }
    return true;
}

bool sameItem(const std::optional<platform::fs::FileStatus>& a, const platform::fs::FileStatus& b) {
    return a && a->device == b.device && a->inode == b.inode;
}

// Whether this is the process's first folder in parent: the one that sweeps there.
bool firstFolderIn(const std::filesystem::path& parent) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> places;
    std::lock_guard lock(mutex);
    return places.insert(parent).second;
}

}  // namespace

std::filesystem::path ScratchDirectory::makeFolder(const std::filesystem::path& target,
                                                   RecoveryJournal::Record& record, UniqueFd& lock) {
    const auto parent = target.parent_path();
    if (auto offered = platform::fs::environment().itemReplacementDirectory(target)) {
        auto offeredDevice = deviceOfFolder(*offered);
        auto parentDevice = deviceOfFolder(parent);
        if (offeredDevice && parentDevice && *offeredDevice == *parentDevice) return *offered;
        deleteFolder(*offered);
    }
    if (firstFolderIn(parent)) sweepAbandonedIn(parent);
    for (int attempt = 1;; ++attempt) {
        const auto folder = parent / (std::string(kScratchPrefix) + platform::crypto::newUUIDString());
        // Recorded first, so a process killed from here on leaves nothing a later replay misses.
        record = RecoveryJournal::recordScratchFolder(folder);
        if (::mkdir(folder.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), folder.string());
        // The umask may have narrowed the mode; the folder is ours and must be exactly 0700.
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), 0700) != 0) {
            int error = errno;
            ::rmdir(folder.c_str());
            throw std::system_error(error, std::generic_category(), folder.string());
        }
        lock.reset(::openat(fd.get(), kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
            int error = errno;
            lock.reset();
            deleteFolder(folder);
            throw std::system_error(error, std::generic_category(), folder.string());
        }
        // Another process's sweep that took the lock before this one did has removed the folder.
        if (sameItem(platform::fs::tryStatAt(fd.get(), kLockName),
                     platform::fs::statDescriptor(lock.get())) &&
            sameItem(platform::fs::tryStatNoFollow(folder), platform::fs::statDescriptor(fd.get()))) {
            return folder;
        }
        lock.reset();
        if (attempt == 3) throw std::system_error(ENOENT, std::generic_category(), folder.string());
    }
}

bool ScratchDirectory::sweepIfAbandoned(const std::filesystem::path& folder, bool makerGone) {
    try {
        if (!isScratchFolderName(folder.filename().string())) return false;
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno == ENOENT;
        const auto status = platform::fs::statDescriptor(fd.get());
        if (status.owner != ::geteuid()) return false;
        UniqueFd lock(::openat(fd.get(), kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock) {
            if (errno != ENOENT) return false;
            if (makerGone) return deleteFolder(folder);
            // Made by a process that may still be about to lock it: only an old, empty one goes.
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return platform::fs::secondsBetween(now, status.modified) > kUnlockedFolderAge &&
                   ::rmdir(folder.c_str()) == 0;
        }
        // Held by a live process (this one included): its folder stays.
        if (!platform::fs::statDescriptor(lock.get()).isRegular() ||
            ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        return deleteFolder(folder);
    } catch (const std::exception&) {
        return false;
    }
}

void ScratchDirectory::sweepAbandonedIn(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isScratchFolderName(it->path().filename().string())) sweepIfAbandoned(it->path());
    }
}

std::filesystem::path ScratchDirectory::itemURL(const std::filesystem::path& name) const {
    if (name == kLockName) return url_ / (std::string(kLockName) + "-item");
    return url_ / name;
}

ScratchDirectory::ScratchDirectory(const std::filesystem::path& target, Use use)
    : url_(makeFolder(target, record_, lock_)), use_(use) {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    table.entries[url_] = Entry{State::idle, use_};
}

ScratchDirectory::~ScratchDirectory() {
    remove();
}

bool ScratchDirectory::beginCommitting() {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(url_);
    if (it == table.entries.end() || it->second.state != State::idle) return false;
    it->second.state = State::committing;
    return true;
}

void ScratchDirectory::endCommitting() {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(url_);
    if (it != table.entries.end() && it->second.state == State::committing) it->second.state = State::idle;
}

void ScratchDirectory::remove() {
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        if (table.entries.erase(url_) == 0) return;
    }
    deleteFolder(url_);
    // Only once the folder is gone: a sweep never races its owner's deletion.
    lock_.reset();
    record_ = {};
}

void ScratchDirectory::discardEntries(std::optional<Use> use) {
    std::vector<std::filesystem::path> selected;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        for (auto& [url, entry] : table.entries) {
            if (entry.state != State::idle || (use && entry.use != *use)) continue;
            entry.state = State::discarded;
            selected.push_back(url);
        }
    }
    for (const auto& url : selected) deleteFolder(url);
}

void ScratchDirectory::discardAll() {
    discardEntries(std::nullopt);
}

void ScratchDirectory::discardAllAfterCommits(std::chrono::steady_clock::duration limit) {
    discardEntries(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& table = registry();
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(table.mutex);
            bool committing = false;
            for (const auto& [url, entry] : table.entries)
                committing = committing || entry.state == State::committing;
            if (!committing) return;
        }
        // Uncancellable: a cancelled task must still wait for commits already moving files, and a
        // cancellable sleep would return at once and spin.
        platform::sleepForUncancellable(kCommitPollInterval);
    }
}

}  // namespace zorvane
