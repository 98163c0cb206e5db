#pragma once

// What, besides its bytes, makes a file the same file to its user: permission bits, owner and
// group, modification date, extended attributes (the access-control list among them) and the
// hidden flag. Recorded from an original before work begins, carried onto the file that takes
// its place, and read back to prove that it arrived.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

struct FileAttributes {
    using Bytes = std::vector<std::uint8_t>;

    std::optional<std::uint32_t> permissions;  // mode bits 07777; absent when the status cannot be read
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    // Linux cannot set a creation date, so it is never captured; a record that has one is
    // checked against the new file like the modification date.
    std::optional<timespec> creationDate;
    std::optional<timespec> modificationDate;
    // Every attribute of the item itself whose value could be read, keyed by its exact name on
    // disk ("user.…", "system.posix_acl_access", …).
    std::map<std::string, Bytes> extendedAttributes;
    std::optional<bool> hidden;  // absent when the item's status cannot be read

    // Reads the item's attributes without following a link. Never fails: what cannot be read is
    // absent.
    static FileAttributes capture(const std::filesystem::path& url);

    // Writes this record onto the item, in this order: owner and group (only ids that differ; first,
    // since a change of owner clears security.capability and the set-id bits), the carried extended
    // attributes, permissions, modification date, hidden flag. Failures are silent.
    void apply(const std::filesystem::path& url) const;

    // Sets or clears the item's hidden flag; failures are silent, and nothing is written when the
    // flag already has the wanted state.
    static void applyHiddenFlag(bool hidden, const std::filesystem::path& url);

    // Gives the new file the recorded owner, makes its access-control list equal to the original's
    // (copied, or removed when the original has none), applies this record to the new file and
    // reads it back. The record is the one captured from the original before work began. Throws
    // std::system_error (generic category) when the access-control list cannot be copied, and
    // platform::fs::FileError fileWriteUnknown when permissions, owner, group, a date (within
    // 1e-5 s) or a carried attribute did not arrive. Nothing already written is undone.
    void copyAndVerify(const std::filesystem::path& original, const std::filesystem::path& newFile) const;

    // Exact equality: dates without tolerance, attribute values byte for byte.
    bool operator==(const FileAttributes& other) const;

    // Whether an attribute with this name on disk is carried from an original to a new file: all
    // but the generation markers and "com.apple.provenance".
    static bool isCarried(std::string_view diskName);
    // The names the code spells for the non-generation-marker exclusions: "com.apple.provenance".
    static const std::set<std::string, std::less<>>& excludedNames();

    // The attribute helpers, on the item itself.
    static std::map<std::string, Bytes> readExtendedAttributes(const std::filesystem::path& url);
    static std::vector<std::string> listExtendedAttributeNames(const std::filesystem::path& url);
    static std::optional<Bytes> readExtendedAttribute(std::string_view name,
                                                      const std::filesystem::path& url);
    static void writeExtendedAttribute(std::string_view name, const Bytes& value,
                                       const std::filesystem::path& url);

private:
    // Owner and group onto the item, only the ids that differ.
    void applyOwner(const std::filesystem::path& url) const;
};

}  // namespace zorvane
