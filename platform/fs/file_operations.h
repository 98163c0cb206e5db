#pragma once

// Single system calls on one item, none of which follows a symbolic link at the last component.

#include <sys/types.h>
#include <time.h>

#include <filesystem>

namespace platform::fs {

// Moves source to destination without ever replacing an existing item, and never by a plain
// rename. With RENAME_NOREPLACE where the drive takes the flag; where it refuses it (FUSE drives
// answer EINVAL), a regular file gets destination as a new hard link and loses its old name, and on
// a drive without hard links it is copied into a file created exclusively at destination (data,
// permissions, dates and extended attributes; the copy is flushed) before the source goes. Each of
// these refuses a taken name itself, at the moment it makes the name. Throws std::system_error
// (generic category, the errno): EEXIST when the destination exists, EXDEV across devices, EINVAL
// where the drive refuses the flag and the source is no regular file. A failed copy leaves nothing
// at destination.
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
