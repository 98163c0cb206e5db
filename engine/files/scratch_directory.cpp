#include "engine/files/scratch_directory.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/directory_tree.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "platform/fs/scratch_folder.h"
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
        const auto folder = platform::fs::newScratchFolderPath(parent);
        // Recorded first, so a process killed from here on leaves nothing a later replay misses.
        record = RecoveryJournal::recordScratchFolder(folder);
        lock = platform::fs::makeScratchFolder(folder);
        if (lock) return folder;
        if (attempt == 3) throw std::system_error(ENOENT, std::generic_category(), folder.string());
    }
}

bool ScratchDirectory::sweepIfAbandoned(const std::filesystem::path& folder, bool makerGone) {
    return platform::fs::sweepScratchFolderIfAbandoned(folder, makerGone);
}

void ScratchDirectory::sweepAbandonedIn(const std::filesystem::path& folder) {
    platform::fs::sweepAbandonedScratchFoldersIn(folder);
}

std::filesystem::path ScratchDirectory::itemURL(const std::filesystem::path& name) const {
    if (name == platform::fs::kScratchLockName)
        return url_ / (std::string(platform::fs::kScratchLockName) + "-item");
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
    platform::fs::removeScratchFolder(url_, lock_);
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
