#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::fs {

// The bytes the volume holding path offers to the user (blocks available to unprivileged users);
// none when the volume cannot be asked.
std::optional<std::int64_t> availableCapacity(const std::filesystem::path& path);

}  // namespace platform::fs
