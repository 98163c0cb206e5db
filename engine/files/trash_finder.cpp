/*
 * Answers, per drive, whether an original has a Trash, by asking the disposer once for each
 * (device, mount) pair of the original's resolved parent folder and caching that answer under a
 * mutex. A path or folder that cannot be resolved or stat'ed answers true and is not cached.
 */
#include "engine/files/trash_finder.h"

#include <system_error>

#include "platform/fs/file_status.h"

namespace zorvane {

bool TrashFinder::hasTrash(const std::filesystem::path& url, OriginalDisposing& disposer) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(url, ec).lexically_normal();
    if (ec) return true;
    // A path with a trailing separator such as /a/b/ has no filename and names b, so it is cut to
    // /a/b first and its folder becomes /a.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    const auto folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    if (ec) return true;
    const auto status = platform::fs::tryStatNoFollow(folder);
    if (!status) return true;
    const std::pair key{status->device, status->mountId};
    // Held while the disposer looks, so that one drive is looked at once.
    std::lock_guard lock(mutex_);
    if (const auto it = answers_.find(key); it != answers_.end()) return it->second;
    const bool found = disposer.hasTrashFor(url);
    answers_.emplace(key, found);
    return found;
}

}  // namespace zorvane
