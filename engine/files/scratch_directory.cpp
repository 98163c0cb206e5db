#include "engine/files/scratch_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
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

void deleteFolder(const std::filesystem::path& url) {
    platform::fs::removeTree(url);
}

}  // namespace

std::filesystem::path ScratchDirectory::makeFolder(const std::filesystem::path& target,
                                                   RecoveryJournal::Record& record) {
    const auto parent = target.parent_path();
    if (auto offered = platform::fs::environment().itemReplacementDirectory(target)) {
        auto offeredDevice = deviceOfFolder(*offered);
        auto parentDevice = deviceOfFolder(parent);
        if (offeredDevice && parentDevice && *offeredDevice == *parentDevice) return *offered;
        deleteFolder(*offered);
    }
    const auto folder = parent / (".Brimvaler-" + platform::crypto::newUUIDString());
    // Recorded first, so a process killed from here on leaves nothing a later replay misses.
    record = RecoveryJournal::recordScratchFolder(folder);
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), folder.string());
    // The umask may have narrowed the mode; the folder is ours and must be exactly 0700.
    platform::fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0700) != 0) {
        int error = errno;
        ::rmdir(folder.c_str());
        throw std::system_error(error, std::generic_category(), folder.string());
    }
    return folder;
}

ScratchDirectory::ScratchDirectory(const std::filesystem::path& target, Use use)
    : url_(makeFolder(target, record_)), use_(use) {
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
