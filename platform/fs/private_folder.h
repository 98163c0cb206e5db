#pragma once

// A short-lived working folder that no one else can enter or plant anything in: made by mkdtemp
// (a fresh name, permissions 0700) and removed with everything in it when its object goes, on
// every way out.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace platform::fs {

class PrivateFolder {
public:
    // In parent, named prefix followed by six random characters. Throws std::system_error.
    PrivateFolder(const std::filesystem::path& parent, std::string_view prefix);
    // In $TMPDIR, or /tmp when it is unset or empty.
    static PrivateFolder temporary(std::string_view prefix);
    ~PrivateFolder();
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates the file name (one component) in the folder, never through a link and never over
    // an existing item (O_EXCL | O_NOFOLLOW, 0600), and writes the bytes. Returns its path. Throws
    // std::system_error.
    std::filesystem::path createFile(std::string_view name, std::span<const std::uint8_t> bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace platform::fs
