#include "engine/vocabulary/revert_ticket.h"

#include "platform/fs/file_status.h"

namespace zorvane {

bool FileStamp::operator==(const FileStamp& other) const {
    if (identity != other.identity || size != other.size) return false;
    if (modified.has_value() != other.modified.has_value()) return false;
    return !modified || platform::fs::sameInstant(*modified, *other.modified);
}

RevertTicket RevertTicket::chained(const RevertTicket& older) const {
    return {older.originalURL, currentURL, older.trashedURL, older.trashedStamp, currentStamp};
}

}  // namespace zorvane
