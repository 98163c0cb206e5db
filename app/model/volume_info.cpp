/*
 * Answers the volume queries from the system: free space comes from the platform call, and no item
 * ever counts as ubiquitous.
 */
#include "app/model/volume_info.h"

#include "platform/fs/volume_capacity.h"

namespace brimvaler {

std::optional<std::int64_t> SystemVolumeInfo::availableCapacityForImportantUsage(
    const std::filesystem::path& folder) const {
    return platform::fs::availableCapacity(folder);
}

std::optional<bool> SystemVolumeInfo::isUbiquitousItem(const std::filesystem::path&) const {
    return false;
}

}  // namespace brimvaler
