#pragma once

// The memory this process may use: the machine's RAM, or less when a control group caps it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// min(RAM, the cgroup limit), read once per process.
std::uint64_t physicalMemory();

// The smallest memory limit of the process's control group and its ancestors: cgroup v2
// "memory.max" ("max" is no limit) or v1 "memory.limit_in_bytes". procCgroup is the process's
// /proc/self/cgroup, cgroupRoot the cgroup file system's mount (v1 controllers below it by name).
// None when no limit is set or readable.
std::optional<std::uint64_t> cgroupMemoryLimit(const std::filesystem::path& procCgroup,
                                               const std::filesystem::path& cgroupRoot);

}  // namespace platform
