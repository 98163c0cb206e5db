#pragma once

// The one process-wide seam of the engine: the states that Linux files lack (cloud placeholders,
// the hidden flag), the volume's answer whether it can replace files safely, its answers to a
// no-replace rename and to a hard link, the right to change owners, the item-replacement folder and
// the file coordinator. Production uses SystemEnvironment; tests derive from it and install their
// double with ScopedEnvironment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs/volume_probe.h"

namespace platform::fs {

class FileCoordinator {
public:
    virtual ~FileCoordinator() = default;
    // Runs accessor with the granted path while holding a write claim on the item for replacing.
    // When no claim can be had, the accessor does not run: returns false with the refusal's
    // description in error, or error left empty when there is none.
    virtual bool coordinateWritingForReplacing(
        const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& accessor,
        std::optional<std::string>& error) = 0;
};

// Serialises the engine's own writers of one item: keyed by the real path of its folder (links
// resolved) and its name.
class InProcessFileCoordinator final : public FileCoordinator {
public:
    bool coordinateWritingForReplacing(const std::filesystem::path& path,
                                       const std::function<void(const std::filesystem::path&)>& accessor,
                                       std::optional<std::string>& error) override;
};

class Environment {
public:
    virtual ~Environment() = default;

    // A cloud placeholder whose content is not on the disk. Linux has none.
    virtual bool isCloudPlaceholder(const std::filesystem::path& path) = 0;
    // Materialises a placeholder by reading one byte of it. Throws std::system_error when the
    // file cannot be opened or read.
    virtual void downloadPlaceholder(const std::filesystem::path& path) = 0;
    // The hidden flag of the item itself: absent when its status cannot be read.
    virtual std::optional<bool> hiddenFlag(const std::filesystem::path& path) = 0;
    // Sets or clears the hidden flag; failures are silent.
    virtual void setHiddenFlag(const std::filesystem::path& path, bool hidden) = 0;
    // Whether the volume of the folder that holds path (an item, there or not) honours every call
    // a replacement there makes, a rename that never replaces first; the system's answer is
    // VolumeProbe's.
    virtual bool volumeSupportsExclusiveRenaming(const std::filesystem::path& path) = 0;
    // The drive's own answers to a rename that never replaces and to a new hard link: 0 or the
    // errno. FUSE drives refuse the first with EINVAL; drives without links refuse the second.
    virtual int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual int makeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link) = 0;
    // Whether this process may give a file to another owner (CAP_CHOWN in its effective set).
    virtual bool canChangeOwners() = 0;
    // A fresh private folder the system offers for replacing the target, or none.
    virtual std::optional<std::filesystem::path> itemReplacementDirectory(
        const std::filesystem::path& target) = 0;
    virtual FileCoordinator& coordinator() = 0;
};

class SystemEnvironment : public Environment {
public:
    bool isCloudPlaceholder(const std::filesystem::path& path) override;
    void downloadPlaceholder(const std::filesystem::path& path) override;
    std::optional<bool> hiddenFlag(const std::filesystem::path& path) override;
    void setHiddenFlag(const std::filesystem::path& path, bool hidden) override;
    bool volumeSupportsExclusiveRenaming(const std::filesystem::path& path) override;
    int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int makeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link) override;
    bool canChangeOwners() override;
    std::optional<std::filesystem::path> itemReplacementDirectory(
        const std::filesystem::path& target) override;
    FileCoordinator& coordinator() override;

private:
    InProcessFileCoordinator coordinator_;
    // Each device is probed once in this environment's life, the process's for the system one.
    VolumeProbe probe_;
};

// The environment in force for the process.
Environment& environment();

// Installs a test double for a scope; the previous environment is back afterwards. Install it
// before starting the threads that use it.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(Environment& replacement);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    Environment* previous_;
};

}  // namespace platform::fs
