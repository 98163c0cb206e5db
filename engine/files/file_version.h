#pragma once

// The primitives with which every in-place change proves that it is still safe: what a file was
// when work on it began, a rename that never overwrites, the volume's answer to whether it can do
// such a rename, and why a file cannot be replaced in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/files/file_attributes.h"
#include "engine/formats/documents/office_format.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/crypto/digest.h"
#include "platform/fs/file_status.h"

namespace zorvane {

// The fingerprint of an Office or iWork folder package (the document work's inspection); throws
// when the package cannot be inspected. Passed in because that check lives above this layer.
using PackageFingerprint =
    std::function<std::string(const std::filesystem::path& package, OfficeFormat format)>;

// A half-open range of file offsets [lower, upper).
struct ByteRange {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
};

struct FileVersion {
    std::string identity;  // "file-system number:file number", decimal
    std::string digest;    // lower-case hex SHA-256 of a regular file, or a package's fingerprint
    FileAttributes attributes;

    // Records the item at url (a symbolic link is described itself, never followed). Throws
    // std::system_error when its status cannot be read; CompressionError unreadable with "This is
    // not a regular file" for anything but a regular file or folder, and with "This document cannot
    // be read" for a folder that is no Office or iWork package (or when no fingerprint is given);
    // the errors of the digest, the format detection and the fingerprint unchanged; Cancelled
    // between digest chunks.
    static FileVersion capture(const std::filesystem::path& url, const PackageFingerprint& fingerprint = {});

    // Captures url again and throws CompressionError sourceChanged(url) when identity, digest or
    // attributes differ from saved; capture errors pass unchanged.
    static void ensureUnchanged(const std::filesystem::path& url, const FileVersion& saved,
                                const PackageFingerprint& fingerprint = {});

    // Flushes a file, or every member of a folder package, to stable storage. Errors pass unchanged:
    // std::system_error, platform::fs::NotRegularFileError, the container's errors.
    static void synchronize(const std::filesystem::path& url);

    bool operator==(const FileVersion& other) const {
        return identity == other.identity && digest == other.digest && attributes == other.attributes;
    }
};

// Where an item lives: "file-system number:file number", decimal. The one form in which versions,
// stamps, the commit and the recovery of interrupted commits compare identities.
std::string fileIdentity(const platform::fs::FileStatus& status);
// The identity of the item itself at url (a link is not followed); none when it cannot be read.
std::optional<std::string> fileIdentityAt(const std::filesystem::path& url);

// The lower-case hex SHA-256 of a regular file's content, streamed in 1 MiB chunks, leaving out
// the bytes of an optional excluded range. Only a regular file is opened (never through a link,
// never blocking on a FIFO); one that cannot be opened throws platform::fs::FileError
// fileReadUnknown. A read error throws std::system_error; cancellation is checked before each
// chunk and throws platform::Cancelled.
std::string contentDigest(const std::filesystem::path& url, std::optional<ByteRange> excluded = std::nullopt);

// The 32 digest bytes as 64 lower-case hex digits.
std::string sha256HexString(const platform::crypto::Sha256::Digest& digest);

// Renames source to destination without ever replacing an existing item (RENAME_NOREPLACE, no
// fallback). Throws std::system_error (generic category, the errno): EEXIST when the destination
// exists, in which case nothing moved.
void moveItemExclusively(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether the volume holding url honours an exclusive rename. Never throws; an unknown answer is
// false.
bool volumeSupportsExclusiveRenaming(const std::filesystem::path& url);

// Why the file at url cannot be replaced in place, checked in this order: the file is immutable or
// append-only (locked); its folder is immutable or append-only, or not writable (readOnlyFolder);
// it belongs to another user and this process may not change owners (otherOwner); the volume
// cannot rename exclusively (unsupportedVolume). None when nothing blocks. Never throws.
std::optional<CompressionError::ReplaceBlocker> detectReplaceBlocker(const std::filesystem::path& url);

}  // namespace zorvane
