#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::fs {

// The space a volume states it has.
struct VolumeSpace {
    // The bytes it offers to the user (blocks available to unprivileged users); none when the file
    // system counts no blocks at all (ramfs, a tmpfs without a size): it sets no limit to check.
    std::optional<std::int64_t> available;
};

// The space of the volume holding path; none when the volume cannot be asked.
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path);

// The space from a volume's block counts as statvfs gives them: total, free, available to the
// user, and the block size. Zero blocks in all and zero free is no count, not a full volume.
VolumeSpace volumeSpaceFromBlocks(unsigned long long totalBlocks, unsigned long long freeBlocks,
                                  unsigned long long availableBlocks, unsigned long long blockSize);

// The bytes the volume holding path offers to the user; none when the volume cannot be asked or
// sets no limit.
std::optional<std::int64_t> availableCapacity(const std::filesystem::path& path);

}  // namespace platform::fs
