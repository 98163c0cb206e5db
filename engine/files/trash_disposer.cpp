/*
 * Implements TrashDisposer and takeOutOfTrash by forwarding to the platform trash functions.
 */
#include "engine/files/trash_disposer.h"

#include <exception>

#include "engine/files/recovery_journal.h"
#include "platform/fs/trash.h"

namespace zorvane {

std::optional<std::filesystem::path> TrashDisposer::dispose(const std::filesystem::path& url) {
    // The move is given the observer RecoveryJournal supplies for this url.
    return platform::fs::moveToTrash(url, RecoveryJournal::trashObserverFor(url));
}

bool TrashDisposer::isInTrash(const std::filesystem::path& url) {
    return platform::fs::isInTrash(url);
}

bool TrashDisposer::hasTrashFor(const std::filesystem::path& url) {
    try {
        return platform::fs::findTrashFor(url).has_value();
    } catch (const std::exception&) {
        return true;
    }
}

void takeOutOfTrash(const std::filesystem::path& trashed, const std::filesystem::path& destination) {
    platform::fs::restoreFromTrash(trashed, destination);
}

}  // namespace zorvane
