/*
 * Keeps the per-volume book of claimed disk space declared in the header. reserve checks
 * cancellation, measures the source, computes its need with requiredBytes, then under the mutex
 * takes a snapshot of the destination folder's volume. It fails, claims the space, or, when claims
 * already there leave too little room, drops the lock, sleeps 100 ms and looks again. The returned
 * Reservation gives the bytes back through releaseReservation when it is destroyed, and
 * volumeSnapshot keys volumes by device number.
 */
#include "engine/video/video_disk_space.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"
#include "platform/fs/volume_capacity.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSmallMargin = 64ll * 1024 * 1024;
// 1,342,177,280 / 20 is exactly 67,108,864, so the margin is the same on both sides of this
// threshold.
constexpr std::int64_t kProportionalMarginFrom = 1'342'177'280;  // 1.25 GiB
constexpr auto kRecheckInterval = std::chrono::milliseconds(100);

// Positive and negative overflow both give kLargest, so a requirement never wraps into a small or
// negative value.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kLargest : sum;
}

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kLargest : product;
}

}  // namespace

VideoDiskSpace::VideoDiskSpace(Inspect inspect) : inspect_(std::move(inspect)) {}

std::shared_ptr<VideoDiskSpace> VideoDiskSpace::makeShared() {
    return std::make_shared<VideoDiskSpace>(&VideoDiskSpace::volumeSnapshot);
}

std::shared_ptr<VideoDiskSpace> VideoDiskSpace::shared() {
    // A function-local static is initialised once, even under concurrent first calls, so every
    // caller gets the same book.
    static const std::shared_ptr<VideoDiskSpace> book = makeShared();
    return book;
}

VideoDiskSpace::Snapshot VideoDiskSpace::volumeSnapshot(const std::filesystem::path& folder) {
    const auto space = platform::fs::volumeSpace(folder);
    // Through "." a folder reached by a link is identified where its capacity was measured.
    const auto status = platform::fs::tryStatNoFollow(folder / ".");
    if (!space || !status)
        throw platform::fs::FileError(platform::fs::FileError::Code::fileReadUnknown, folder);
    // Two mounts of one file system share one entry of the book.
    return {std::to_string(status->device), space->available};
}

std::int64_t VideoDiskSpace::requiredBytes(std::int64_t sourceSize, std::int64_t copies) {
    // Example: 100,000,000 bytes take the 67,108,864-byte margin; 2,000,000,000 bytes take
    // 100,000,000.
    const std::int64_t margin = sourceSize < kProportionalMarginFrom ? kSmallMargin : sourceSize / 20;
    // Zero or negative copies add nothing.
    const std::int64_t extra = copies > 0 ? saturatingMultiply(sourceSize, copies) : 0;
    return saturatingAdd(saturatingAdd(sourceSize, margin), extra);
}

VideoDiskSpace::Reservation VideoDiskSpace::reserve(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    std::int64_t copies) {
    platform::checkCancellation();
    const auto status = platform::fs::statNoFollow(source);
    // A missing source throws from statNoFollow itself; an existing file that is not regular, such
    // as a pipe, has no usable size and is unreadable.
    if (!status.isRegular()) {
        throw CompressionError::unreadable(source, "Cannot read the video size. The original was kept");
    }
    const std::int64_t required = requiredBytes(status.size, copies);
    platform::checkCancellation();

    auto folder = destination.parent_path();
    // A bare file name has an empty parent, meaning the current folder.
    if (folder.empty()) folder = ".";
    for (;;) {
        std::optional<std::string> taken;
        // Stays the full requirement unless the volume sets no limit, which claims 0.
        std::int64_t claimed = required;
        {
            std::lock_guard lock(mutex_);
            Snapshot snapshot;
            try {
                snapshot = inspect_(folder);
            } catch (...) {
                throw CompressionError::workspaceUnavailable(
                    source, "Cannot check free disk space. The original was kept");
            }
            if (!snapshot.available) {
                // A file system without a block count has no limit to check, nor one to share out.
                claimed = 0;
                taken = std::move(snapshot.volume);
            } else {
                // A negative free count is treated as 0, which is also what the error reports.
                const std::int64_t available = std::max<std::int64_t>(*snapshot.available, 0);
                // Not even an idle volume would hold the job: nothing to wait for.
                if (available < required)
                    throw CompressionError::insufficientDiskSpace(source, required, available);
                const auto entry = reservations_.find(snapshot.volume);
                const std::int64_t reserved = entry == reservations_.end() ? 0 : entry->second;
                // The test and the claim under one lock: two jobs never pass on the same free space.
                if (available - required >= reserved) {
                    reservations_[snapshot.volume] = saturatingAdd(reserved, required);
                    taken = std::move(snapshot.volume);
                }
            }
        }
        if (taken) {
            // Cancellation after claiming must give the claim back here, because no Reservation
            // exists yet to do it.
            if (platform::isCancelled()) {
                releaseReservation(*taken, claimed);
                throw platform::Cancelled();
            }
            return Reservation(*this, std::move(*taken), claimed);
        }
        // Other jobs hold the space: look again once some may have ended.
        platform::sleepFor(kRecheckInterval);
    }
}

void VideoDiskSpace::releaseReservation(const std::string& volume, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    const auto entry = reservations_.find(volume);
    if (entry == reservations_.end()) return;
    // Subtracting at most the current value keeps an entry from going negative; an unknown volume
    // is ignored.
    entry->second -= std::min(bytes, entry->second);
    if (entry->second == 0) reservations_.erase(entry);
}

std::map<std::string, std::int64_t> VideoDiskSpace::reservations() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so callers read it without holding the mutex.
    return reservations_;
}

}  // namespace zorvane
