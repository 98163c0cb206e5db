#include "platform/fs/environment.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace platform::fs {
namespace {

SystemEnvironment& systemEnvironment() {
    static SystemEnvironment instance;
    return instance;
}

std::atomic<Environment*> installed{nullptr};

// One claim per path; the owning thread may claim it again (a revert inside a commit's body).
struct PathClaim {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, std::pair<std::thread::id, int>> holders;
};

PathClaim& claims() {
    static PathClaim instance;
    return instance;
}

}  // namespace

bool InProcessFileCoordinator::coordinateWritingForReplacing(
    const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& accessor,
    std::optional<std::string>& error) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (!ec && !absolute.has_filename()) absolute = absolute.parent_path();
    // The folder's real path and the item's own name: a folder reached through a link and through
    // its real path shares one claim, while a link as the item itself is claimed as the link.
    auto folder =
        ec ? std::filesystem::path() : std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const std::string key = (folder / absolute.filename()).string();
    auto& table = claims();
    const auto self = std::this_thread::get_id();
    {
        std::unique_lock lock(table.mutex);
        table.released.wait(lock, [&] {
            auto it = table.holders.find(key);
            return it == table.holders.end() || it->second.first == self;
        });
        auto& holder = table.holders[key];
        holder.first = self;
        ++holder.second;
    }
    struct Release {
        PathClaim& table;
        const std::string& key;
        ~Release() {
            std::lock_guard lock(table.mutex);
            auto it = table.holders.find(key);
            if (--it->second.second == 0) table.holders.erase(it);
            table.released.notify_all();
        }
    } release{table, key};
    accessor(path);
    return true;
}

bool SystemEnvironment::isCloudPlaceholder(const std::filesystem::path&) {
    return false;
}

void SystemEnvironment::downloadPlaceholder(const std::filesystem::path& path) {
    auto fd = openRegularFile(path);
    std::uint8_t byte = 0;
    readUpTo(fd.get(), &byte, 1);
}

std::optional<bool> SystemEnvironment::hiddenFlag(const std::filesystem::path& path) {
    if (!tryStatNoFollow(path)) return std::nullopt;
    return false;
}

void SystemEnvironment::setHiddenFlag(const std::filesystem::path&, bool) {}

bool SystemEnvironment::volumeSupportsExclusiveRenaming(const std::filesystem::path& path) {
    return probe_.supportsReplacing(path);
}

int SystemEnvironment::renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int SystemEnvironment::makeHardLink(const std::filesystem::path& existing,
                                    const std::filesystem::path& link) {
    // Never follows a link at existing: the item itself gets the second name.
    return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) == 0 ? 0 : errno;
}

bool SystemEnvironment::canChangeOwners() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

std::optional<std::filesystem::path> SystemEnvironment::itemReplacementDirectory(
    const std::filesystem::path&) {
    return std::nullopt;
}

FileCoordinator& SystemEnvironment::coordinator() {
    return coordinator_;
}

Environment& environment() {
    if (auto* env = installed.load(std::memory_order_acquire)) return *env;
    return systemEnvironment();
}

ScopedEnvironment::ScopedEnvironment(Environment& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedEnvironment::~ScopedEnvironment() {
    installed.store(previous_, std::memory_order_release);
}

}  // namespace platform::fs
