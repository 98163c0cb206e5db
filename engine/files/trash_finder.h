#pragma once

// Whether the originals of a run have a Trash to go to, asked once per drive: a drive whose owner
// left the user no Trash (a data partition or USB disk with a root-owned top) would otherwise cost
// a whole encoding per file before the commit found out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "engine/files/trash_disposer.h"

namespace zorvane {

class TrashFinder {
public:
    // Whether an original at url has a Trash on its drive, as the disposer finds it; the first file
    // of each mount asks, later ones get its answer. A folder that cannot be read is not judged
    // (true, not remembered). Thread-safe; never throws.
    bool hasTrash(const std::filesystem::path& url, OriginalDisposing& disposer);

private:
    std::mutex mutex_;
    // By the device and mount of the original's folder: a bind mount has a top folder of its own.
    std::map<std::pair<std::uint64_t, std::uint64_t>, bool> answers_;
};

}  // namespace zorvane
