#pragma once

// Walking and deleting folder trees that may lie inside a user's folder. Every step goes through
// descriptors (openat, fstatat, unlinkat) relative to the folder above it, so a symbolic link is
// never followed and a folder swapped for a link mid-walk is not entered; a mount point below the
// top (another device, or a bind mount) is never entered either.

#include <filesystem>
#include <functional>

#include "platform/fs/file_status.h"

namespace platform::fs {

// walkTree does not look below this depth (each level holds a descriptor).
inline constexpr int kMaximumTreeDepth = 256;

// Deletes the item at path: a file or link itself, or a folder with everything in it on the
// folder's own device, at any depth (one folder open at a time). Errors are ignored: whatever
// cannot be deleted stays. Returns true when nothing is left at path.
bool removeTree(const std::filesystem::path& path);

// Calls visit for every item below the folder at path, at all depths, hidden items included,
// with the item's own status (links are reported, not followed; mount points below are reported
// but not entered). Items whose status cannot be read are skipped. Returns false when path is no
// folder that can be opened.
bool walkTree(const std::filesystem::path& path, const std::function<void(const FileStatus&)>& visit);

}  // namespace platform::fs
