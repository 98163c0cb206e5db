#pragma once

// What the intake asks of the volume that holds a drop's cloud placeholders.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brimvaler {

class VolumeInfo {
public:
    virtual ~VolumeInfo() = default;
    // The bytes the volume holding folder has free for important use; none when it cannot be read.
    virtual std::optional<std::int64_t> availableCapacityForImportantUsage(
        const std::filesystem::path& folder) const = 0;
    // Whether the item belongs to a cloud drive; none when that cannot be read.
    virtual std::optional<bool> isUbiquitousItem(const std::filesystem::path& item) const = 0;
};

// The volume's free space for the user; no cloud drive on this system holds any item.
class SystemVolumeInfo final : public VolumeInfo {
public:
    std::optional<std::int64_t> availableCapacityForImportantUsage(
        const std::filesystem::path& folder) const override;
    std::optional<bool> isUbiquitousItem(const std::filesystem::path& item) const override;
};

}  // namespace brimvaler
