#include "platform/runtime/physical_memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

std::optional<std::uint64_t> readLimit(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The smallest limit of a cgroup folder and every folder above it up to the root.
std::optional<std::uint64_t> smallestUpwards(const std::filesystem::path& root, const std::string& group,
                                             const char* file) {
    std::optional<std::uint64_t> smallest;
    std::filesystem::path relative = std::filesystem::path(group).relative_path();
    for (;;) {
        if (const auto limit = readLimit(root / relative / file)) {
            smallest = smallest ? std::min(*smallest, *limit) : *limit;
        }
        if (relative.empty()) break;
        relative = relative.parent_path();
    }
    return smallest;
}

}  // namespace

std::optional<std::uint64_t> cgroupMemoryLimit(const std::filesystem::path& procCgroup,
                                               const std::filesystem::path& cgroupRoot) {
    std::ifstream in(procCgroup);
    std::string line;
    std::optional<std::uint64_t> smallest;
    const auto take = [&](std::optional<std::uint64_t> limit) {
        if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
    };
    while (std::getline(in, line)) {
        // hierarchy-ID:controller-list:cgroup-path
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            take(smallestUpwards(cgroupRoot, group, "memory.max"));
            continue;
        }
        std::stringstream list(controllers);
        for (std::string controller; std::getline(list, controller, ',');) {
            if (controller == "memory")
                take(smallestUpwards(cgroupRoot / "memory", group, "memory.limit_in_bytes"));
        }
    }
    return smallest;
}

std::uint64_t physicalMemory() {
    static const std::uint64_t memory = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        std::uint64_t ram = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
        if (const auto limit = cgroupMemoryLimit("/proc/self/cgroup", "/sys/fs/cgroup")) {
            ram = ram == 0 ? *limit : std::min(ram, *limit);
        }
        return ram;
    }();
    return memory;
}

}  // namespace platform
