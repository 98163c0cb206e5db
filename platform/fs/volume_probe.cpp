/*
 * Decides, once per device, whether a volume honours the calls a replacing commit relies on, by
 * making each of them in a scratch folder beside the item. SystemVolumeProbeCalls performs the
 * calls for real and keeps each scratch folder's lock in locks_ until removeAll passes it to
 * removeScratchFolder. supportsReplacing finds the item's parent folder and its device. The first
 * caller for a device runs probe, which makes the scratch folder, runs probeIn and removes the
 * folder whatever the outcome; later callers wait on a shared future. Unknown verdicts are erased,
 * so a later caller probes again.
 */
#include "platform/fs/volume_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>
#include "platform/fs/file_operations.h"
#include "platform/fs/file_status.h"
#include "platform/fs/scratch_folder.h"
#include "platform/fs/unique_fd.h"

namespace platform::fs {
namespace {

// A commit's attribute check allows the modification date this far from the one it set.
constexpr double kDateTolerance = 1e-5;
// Probe files are a few bytes; more read back is already wrong.
constexpr std::size_t kLongestProbeContent = 64;

// Returns 0 or the errno of whichever step failed; the descriptor closes when fd goes out of
// scope.
int syncOpened(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::filesystem::path> SystemVolumeProbeCalls::makeScratchFolder(
    const std::filesystem::path& folder) {
    // What earlier runs left here goes first: the probe may be all this process ever does in a
    // folder of this drive.
    sweepAbandonedScratchFoldersIn(folder);
    // Named and locked as every scratch folder of ours is, so that when a process dies mid-probe
    // the next one's sweep of abandoned folders takes it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto scratch = newScratchFolderPath(folder);
        UniqueFd lock;
        try {
            lock = fs::makeScratchFolder(scratch);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        // An empty lock makes it try a fresh name, three names at most; a thrown system_error
        // gives up at once.
        if (!lock) continue;
        std::lock_guard guard(mutex_);
        // The mutex guards locks_ because one calls object can serve probes of different devices
        // at the same time.
        locks_.emplace(scratch, std::move(lock));
        return scratch;
    }
    return std::nullopt;
}

int SystemVolumeProbeCalls::createFile(const std::filesystem::path& file, std::string_view content) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as EIO; short writes loop for the
        // rest.
        if (n <= 0) return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int SystemVolumeProbeCalls::renameNoReplace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::optional<std::string> SystemVolumeProbeCalls::readFile(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string content;
    // The buffer is one byte longer than the longest expected content, so reading stops once the
    // content passes 64 bytes, and the overlong result fails probeIn's comparisons.
    char buffer[kLongestProbeContent + 1];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kLongestProbeContent) return content;
    }
}

int SystemVolumeProbeCalls::syncFile(const std::filesystem::path& file) {
    return syncOpened(file, O_RDONLY);
}

int SystemVolumeProbeCalls::syncFolder(const std::filesystem::path& folder) {
    return syncOpened(folder, O_RDONLY | O_DIRECTORY);
}

int SystemVolumeProbeCalls::setPermissions(const std::filesystem::path& file, mode_t permissions) {
    return setPermissionsNoFollow(file, permissions);
}

int SystemVolumeProbeCalls::setModificationDate(const std::filesystem::path& file, const timespec& modified) {
    return setModificationDateNoFollow(file, modified);
}

std::optional<std::pair<mode_t, timespec>> SystemVolumeProbeCalls::permissionsAndModificationDate(
    const std::filesystem::path& file) {
    const auto status = tryStatNoFollow(file);
    if (!status) return std::nullopt;
    return std::pair{static_cast<mode_t>(status->permissions), status->modified};
}

void SystemVolumeProbeCalls::removeAll(const std::filesystem::path& folder) {
    UniqueFd lock;
    {
        std::lock_guard guard(mutex_);
        // The lock is taken out under the mutex; a folder never made here passes an empty lock.
        if (auto it = locks_.find(folder); it != locks_.end()) {
            lock = std::move(it->second);
            locks_.erase(it);
        }
    }
    removeScratchFolder(folder, lock);
}

VolumeProbe::VolumeProbe(std::shared_ptr<VolumeProbeCalls> calls) : calls_(std::move(calls)) {}

bool VolumeProbe::supportsReplacing(const std::filesystem::path& path) {
    try {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
        if (ec) return false;
        // dir/b/ normalises to a path with an empty filename; dropping that component makes the
        // folder taken dir, not b.
        if (!absolute.has_filename()) absolute = absolute.parent_path();
        // Never inside the item: a folder package is the user's document.
        const auto folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
        if (ec) return false;
        const auto status = tryStatNoFollow(folder);
        if (!status || !status->isDirectory()) return false;

        std::promise<Verdict> promise;
        std::shared_future<Verdict> verdict;
        bool probing = false;
        {
            std::lock_guard lock(mutex_);
            // try_emplace adds an entry only for the first caller of a device. That caller stores
            // its promise's future and probes outside the mutex, while later callers copy the
            // shared future and block in get until set_value.
            auto [it, inserted] = verdicts_.try_emplace(status->device);
            if (inserted) {
                it->second = promise.get_future().share();
                probing = true;
            }
            verdict = it->second;
        }
        if (probing) {
            const Verdict found = probe(folder);
            if (found == Verdict::unknown) {
                // The next caller, perhaps in a writable folder, tries again.
                std::lock_guard lock(mutex_);
                // The entry is erased before the promise is set: callers already waiting still get
                // unknown and answer false, and new callers insert afresh and probe.
                verdicts_.erase(status->device);
            }
            promise.set_value(found);
        }
        return verdict.get() == Verdict::supported;
    } catch (const std::exception&) {
        return false;
    }
}

VolumeProbe::Verdict VolumeProbe::probe(const std::filesystem::path& folder) {
    const auto scratch = calls_->makeScratchFolder(folder);
    if (!scratch) return Verdict::unknown;
    Verdict verdict = Verdict::unknown;
    try {
        verdict = probeIn(*scratch);
    } catch (const std::exception&) {
        verdict = Verdict::unknown;
    }
    calls_->removeAll(*scratch);
    return verdict;
}

VolumeProbe::Verdict VolumeProbe::probeIn(const std::filesystem::path& scratch) {
    const auto first = scratch / "first";
    const auto second = scratch / "second";
    const auto moved = scratch / "moved";
    // Failing here says nothing about the volume (a full or read-only folder), so the verdict is
    // unknown; every later failure is a call answering wrongly, so unsupported.
    if (calls_->createFile(first, "first") != 0 || calls_->createFile(second, "second") != 0) {
        return Verdict::unknown;
    }
    // The Trash reserves its names by creating them exclusively.
    if (calls_->createFile(second, "third") != EEXIST) return Verdict::unsupported;
    // Every placement and restore: a taken name refuses, and both files stay as they were.
    if (calls_->renameNoReplace(first, second) != EEXIST) return Verdict::unsupported;
    if (calls_->readFile(first) != "first" || calls_->readFile(second) != "second")
        return Verdict::unsupported;
    if (calls_->renameNoReplace(first, moved) != 0) return Verdict::unsupported;
    // After the move, the old name must be gone and the new one must hold its content.
    if (calls_->readFile(first) || calls_->readFile(moved) != "first") return Verdict::unsupported;
    if (calls_->syncFile(moved) != 0 || calls_->syncFolder(scratch) != 0) return Verdict::unsupported;
    // The attributes the commit carries onto a new file and then checks.
    constexpr mode_t kPermissions = 0640;
    constexpr timespec kModified{1'234'567'890, 123'456'789};
    if (calls_->setPermissions(moved, kPermissions) != 0 ||
        calls_->setModificationDate(moved, kModified) != 0) {
        return Verdict::unsupported;
    }
    const auto carried = calls_->permissionsAndModificationDate(moved);
    // Kept to the microsecond, the date is off by under 1e-6 s and passes; kept to two seconds, it
    // loses the 0.123456789 s and fails.
    if (!carried || carried->first != kPermissions ||
        !(std::fabs(secondsBetween(carried->second, kModified)) < kDateTolerance)) {
        return Verdict::unsupported;
    }
    return Verdict::supported;
}

}  // namespace platform::fs
