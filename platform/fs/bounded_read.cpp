#include "platform/fs/bounded_read.h"

#include <algorithm>
#include <array>

#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace platform::fs {

std::vector<std::uint8_t> readFileUpTo(const std::filesystem::path& path, std::size_t maximumBytes) {
    const UniqueFd fd = openRegularFile(path);
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(statDescriptor(fd.get()).size, 0));
    std::vector<std::uint8_t> bytes(std::min(size, maximumBytes));
    const std::size_t measured = bytes.size();
    bytes.resize(readUpToAt(fd.get(), bytes.data(), measured, 0));
    if (bytes.size() < measured) return bytes;
    // The file may have grown since it was measured: read on in small steps up to the bound.
    std::array<std::uint8_t, 16384> chunk;
    while (bytes.size() < maximumBytes) {
        const std::size_t wanted = std::min(chunk.size(), maximumBytes - bytes.size());
        const std::size_t got = readUpToAt(fd.get(), chunk.data(), wanted, bytes.size());
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < wanted) break;
    }
    return bytes;
}

}  // namespace platform::fs
