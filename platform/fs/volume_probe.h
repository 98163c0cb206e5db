#pragma once

// What a volume can do is tried, not looked up by the file system's name: in a scratch folder on
// it, every call a replacement there relies on is made once and must answer as the commit needs.
// A rename that never replaces must refuse a taken name with EEXIST and leave both files as they
// were, and move a file onto a free name; an exclusive create must refuse a taken name; a file and
// a folder must flush; the permissions and the modification date (to the nanosecond) given to a
// file must read back. Network and FUSE file systems are tried the same way.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/unique_fd.h"

namespace platform::fs {

// The calls the probe makes; a test answers them instead of a file system. Each int is 0 or the
// errno of the failure.
class VolumeProbeCalls {
public:
    virtual ~VolumeProbeCalls() = default;
    // A fresh, private, empty folder inside folder (whose abandoned scratch folders go first); none
    // when it cannot be made.
    virtual std::optional<std::filesystem::path> makeScratchFolder(const std::filesystem::path& folder) = 0;
    // Creates file exclusively (never opening an existing one) and writes content into it.
    virtual int createFile(const std::filesystem::path& file, std::string_view content) = 0;
    virtual int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The whole content; none when the file cannot be read (also when it is missing).
    virtual std::optional<std::string> readFile(const std::filesystem::path& file) = 0;
    virtual int syncFile(const std::filesystem::path& file) = 0;
    virtual int syncFolder(const std::filesystem::path& folder) = 0;
    virtual int setPermissions(const std::filesystem::path& file, mode_t permissions) = 0;
    virtual int setModificationDate(const std::filesystem::path& file, const timespec& modified) = 0;
    // The permission bits and modification date read back; none when they cannot be read.
    virtual std::optional<std::pair<mode_t, timespec>> permissionsAndModificationDate(
        const std::filesystem::path& file) = 0;
    // Removes the folder and everything in it, leaving nothing behind on a drive that keeps an
    // unlinked open file as a hidden file; failures are silent.
    virtual void removeAll(const std::filesystem::path& folder) = 0;
};

// The real calls, none following a link at the last component.
class SystemVolumeProbeCalls final : public VolumeProbeCalls {
public:
    std::optional<std::filesystem::path> makeScratchFolder(const std::filesystem::path& folder) override;
    int createFile(const std::filesystem::path& file, std::string_view content) override;
    int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::optional<std::string> readFile(const std::filesystem::path& file) override;
    int syncFile(const std::filesystem::path& file) override;
    int syncFolder(const std::filesystem::path& folder) override;
    int setPermissions(const std::filesystem::path& file, mode_t permissions) override;
    int setModificationDate(const std::filesystem::path& file, const timespec& modified) override;
    std::optional<std::pair<mode_t, timespec>> permissionsAndModificationDate(
        const std::filesystem::path& file) override;
    void removeAll(const std::filesystem::path& folder) override;

private:
    std::mutex mutex_;
    // The lock file of each scratch folder in use, held until everything else in it is gone.
    std::map<std::filesystem::path, UniqueFd> locks_;
};

class VolumeProbe {
public:
    // supported and unsupported are the volume's; unknown means the probe could not be made there
    // (no scratch folder or probe file: a read-only or full folder), which says nothing about the
    // volume and is not remembered.
    enum class Verdict : std::uint8_t { supported, unsupported, unknown };

    explicit VolumeProbe(
        std::shared_ptr<VolumeProbeCalls> calls = std::make_shared<SystemVolumeProbeCalls>());

    // Whether the volume of the folder that holds path (an item that may or may not exist) passes
    // the probe. The first caller for a device probes in that folder, never inside the item;
    // later callers for the device wait for and share its verdict. Unknown and a missing folder
    // answer false. Thread-safe; never throws.
    bool supportsReplacing(const std::filesystem::path& path);

    // One probe in folder, not remembered; its scratch folder is removed whatever happens.
    Verdict probe(const std::filesystem::path& folder);

private:
    Verdict probeIn(const std::filesystem::path& scratch);

    std::shared_ptr<VolumeProbeCalls> calls_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_future<Verdict>> verdicts_;
};

}  // namespace platform::fs
