/*
 * Asks statvfs about the volume holding a path and turns its block counts into bytes available to
 * unprivileged users; no total and no free blocks yields no figure, and availableCapacity folds
 * that and a failed query into one empty answer.
 */
#include "platform/fs/volume_capacity.h"

#include <sys/statvfs.h>

#include <limits>

namespace platform::fs {

VolumeSpace volumeSpaceFromBlocks(unsigned long long totalBlocks, unsigned long long freeBlocks,
                                  unsigned long long availableBlocks, unsigned long long blockSize) {
    if (totalBlocks == 0 && freeBlocks == 0) return {std::nullopt};
    constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    // 2^62 blocks of 4096 bytes would be 2^74 bytes, so the answer clamps to the int64 maximum; a
    // zero block size skips the division and gives 0.
    if (blockSize != 0 && availableBlocks > largest / blockSize)
        return {std::numeric_limits<std::int64_t>::max()};
    return {static_cast<std::int64_t>(availableBlocks * blockSize)};
}

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    return volumeSpaceFromBlocks(volume.f_blocks, volume.f_bfree, volume.f_bavail,
                                 volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize);
}

std::optional<std::int64_t> availableCapacity(const std::filesystem::path& path) {
    const auto space = volumeSpace(path);
    return space ? space->available : std::nullopt;
}

}  // namespace platform::fs
