#pragma once

// The working folders of ours that lie beside a user's files: ".Brimvaler-" and a UUID, 0700, each
// holding a lock file that its process keeps locked (flock) while the folder lives, so that any
// later process can tell a folder whose maker is gone and sweep it.
//
// A FUSE file system (and NFS) keeps a file that is unlinked while it is open as a hidden file
// (".fuse_hidden…", ".nfs…") until the last handle is released, and that file keeps the folder from
// being removed. So a lock is closed before its file is unlinked, and a removal waits briefly for
// such hidden files to go.

#include <filesystem>
#include <string_view>

#include "platform/fs/unique_fd.h"

namespace platform::fs {

inline constexpr std::string_view kScratchFolderPrefix = ".Brimvaler-";
// Inside every scratch folder; its process holds it locked while the folder lives.
inline constexpr const char* kScratchLockName = ".Brimvaler-lock";

// ".Brimvaler-" and a UUID in its text form.
bool isScratchFolderName(std::string_view name);

// parent / ".Brimvaler-" + a new UUID; nothing is made.
std::filesystem::path newScratchFolderPath(const std::filesystem::path& parent);

// Makes the folder at path (exactly 0700, whatever the umask) with its lock file, and locks it.
// Returns the lock's descriptor, which keeps the folder this process's until removeScratchFolder;
// an empty one when another process's sweep took the folder between its making and its locking
// (the caller tries another name). Throws std::system_error when the folder cannot be made.
UniqueFd makeScratchFolder(const std::filesystem::path& path);

// Removes a scratch folder and closes its lock: everything in it but the lock file first, while it
// is still locked; then the lock is closed, and its file and the folder go. Waits up to a second
// while what keeps the folder is only files that the file system hides until their last handle is
// released. lock may be empty (a folder without one). Returns true when nothing is left at path.
// Never throws.
bool removeScratchFolder(const std::filesystem::path& path, UniqueFd& lock);

// Removes the folder when it is a scratch folder of this user whose maker is gone (its lock file is
// not locked), and returns whether nothing is left of it. A folder without a lock file (made by a
// process killed before it could lock it) goes when its maker is known to be gone, else only when
// it is empty and untouched for an hour. Never throws.
bool sweepScratchFolderIfAbandoned(const std::filesystem::path& folder, bool makerGone = false);

// sweepScratchFolderIfAbandoned for every scratch folder inside folder. Never throws.
void sweepAbandonedScratchFoldersIn(const std::filesystem::path& folder);

}  // namespace platform::fs
