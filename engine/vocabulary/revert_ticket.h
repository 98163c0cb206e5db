#pragma once

// What is needed to put a replaced original back. Capturing stamps and reverting belong to the
// file-safety layer; here they are values.

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane {

// A cheap snapshot of a file or package: identity, size and modification date, no hashing.
struct FileStamp {
    std::string identity;  // "file-system number:file number"
    std::int64_t size = 0;
    std::optional<timespec> modified;

    bool operator==(const FileStamp& other) const;
};

struct RevertTicket {
    std::filesystem::path originalURL;  // where the original lived and is to be put back
    std::filesystem::path currentURL;   // where the file that replaced it lives
    std::filesystem::path trashedURL;   // where the original lies in the Trash
    FileStamp trashedStamp;
    FileStamp currentStamp;

    bool operator==(const RevertTicket&) const = default;

    // This (newer) ticket combined with an older one: reverting brings back the very first original.
    RevertTicket chained(const RevertTicket& older) const;
};

}  // namespace zorvane
