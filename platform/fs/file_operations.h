#pragma once

// Single system calls on one item, none of which follows a symbolic link at the last component.

#include <sys/types.h>
#include <time.h>

#include <filesystem>

namespace platform::fs {

// Renames with RENAME_NOREPLACE: an existing destination is never replaced, and there is no
// fallback to a plain rename. Throws std::system_error (generic category, the errno): EEXIST when
// the destination exists, EXDEV across devices, EINVAL where the file system refuses the flag.
void renameExclusive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Flushes a regular file's data to stable storage. The file is opened like any user file
// (openRegularFile), so a FIFO or device is refused rather than waited on. Throws std::system_error
// or NotRegularFileError.
void synchronizeFile(const std::filesystem::path& path);

// Each returns 0 or the errno of the failure; the item itself is changed, never a link's target.
int setPermissionsNoFollow(const std::filesystem::path& path, mode_t permissions);
// Changes only the ids that differ from the current ones; -1 keeps an id.
int setOwnerNoFollow(const std::filesystem::path& path, uid_t owner, gid_t group);
int setModificationDateNoFollow(const std::filesystem::path& path, const timespec& modified);

}  // namespace platform::fs
