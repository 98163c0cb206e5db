#pragma once

// A private working folder for one job, on the same volume as the file it concerns, so the final
// step can be a rename within one volume and nothing half-written shows up beside the user's files.
// A process-wide registry knows every live folder and whether it is committing, so that stopping
// or quitting can sweep folders away without pulling one from under a commit.

#include <chrono>
#include <filesystem>
#include <optional>

#include "engine/files/recovery_journal.h"
#include "platform/fs/unique_fd.h"

namespace zorvane {

class ScratchDirectory final {
public:
    enum class Use {
        compression,  // in-place compressions, exports, video work, input snapshots
        conversion,   // a prepared image conversion waiting for the user's decision
    };

    // Makes the folder (makeFolder) and registers it as idle. Throws the file system's error
    // (std::system_error) when no folder can be made.
    ScratchDirectory(const std::filesystem::path& target, Use use);
    // Removes the folder: it never outlives its object.
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& url() const { return url_; }
    Use use() const { return use_; }
    // Where an item named name (one path component) goes inside the folder: url() / name, except for
    // the name of the folder's lock file, which a user's file may bear too and which only the lock
    // may have here.
    std::filesystem::path itemURL(const std::filesystem::path& name) const;

    // Idle → committing, returning true: the caller may now move files out of the folder into the
    // user's folders. False when the folder was removed, swept, or is already committing; callers
    // treat that as cancellation and move nothing.
    bool beginCommitting();
    // Committing → idle, after every commit, successful or not; otherwise nothing.
    void endCommitting();
    // Unregisters the folder, deletes it with its contents (no link followed, no other device
    // entered) and ends its journal record. Never fails; may be called more than once.
    void remove();

    // Marks every idle folder of the use (every idle folder when none is given) as discarded and
    // deletes it; committing folders are never selected.
    static void discardEntries(std::optional<Use> use = std::nullopt);
    static void discardAll();
    // Sweeps, then waits while any folder is committing, polling every 20 ms until the limit.
    // Cancellation does not cut the wait short: commits that already move files are waited for.
    static void discardAllAfterCommits(std::chrono::steady_clock::duration limit);

    // Every ".Brimvaler-" folder holds a lock file that its process keeps locked (flock) while the
    // folder lives, so any later process can tell a folder left by a process now gone, with or
    // without a journal. Removes the one folder when it is such a folder of this user, and returns
    // whether nothing is left of it. A folder without a lock file (made by a process killed before
    // it could lock it) goes when its maker is known to be gone, else only when it is empty and
    // untouched for an hour. Never throws.
    static bool sweepIfAbandoned(const std::filesystem::path& folder, bool makerGone = false);
    // sweepIfAbandoned for every ".Brimvaler-" folder inside folder. Never throws.
    static void sweepAbandonedIn(const std::filesystem::path& folder);

private:
    // The folder for a job on target: the item-replacement folder the environment offers when it
    // lies on the device of target's folder, otherwise a new ".Brimvaler-" + UUID folder (0700)
    // beside target, recorded in the recovery journal before it is made and locked through lock.
    // The first folder a process makes in a place sweeps what gone processes left there. Throws
    // std::system_error when no folder can be made.
    static std::filesystem::path makeFolder(const std::filesystem::path& target,
                                            RecoveryJournal::Record& record, platform::fs::UniqueFd& lock);

    RecoveryJournal::Record record_;
    platform::fs::UniqueFd lock_;
    std::filesystem::path url_;
    Use use_;
};

}  // namespace zorvane
