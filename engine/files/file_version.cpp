#include "engine/files/file_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <system_error>

#include "engine/common/path_extension.h"
#include "engine/formats/documents/office_container.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_operations.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;

std::string packageDigest(const std::filesystem::path& url, const PackageFingerprint& fingerprint) {
    // Only a folder named as a document package can be one; any other folder has no digest.
    if (OfficeFormat::packageExtensions().count(lowercasedExtension(url)) == 0)
        throw CompressionError::unreadable(url, "This document cannot be read");
    auto format = OfficeFormat::detect(url);
    if (!format || !fingerprint) throw CompressionError::unreadable(url, "This document cannot be read");
    return fingerprint(url, *format);
}

}  // namespace

FileVersion FileVersion::capture(const std::filesystem::path& url, const PackageFingerprint& fingerprint) {
    const auto status = platform::fs::statNoFollow(url);
    if (!status.isRegular() && !status.isDirectory()) {
        throw CompressionError::unreadable(url, "This is not a regular file");
    }
    FileVersion version;
    version.identity = fileIdentity(status);
    version.digest = status.isRegular() ? contentDigest(url) : packageDigest(url, fingerprint);
    version.attributes = FileAttributes::capture(url);
    return version;
}

void FileVersion::ensureUnchanged(const std::filesystem::path& url, const FileVersion& saved,
                                  const PackageFingerprint& fingerprint) {
    const auto current = capture(url, fingerprint);
    if (current.identity != saved.identity || current.digest != saved.digest ||
        !(current.attributes == saved.attributes)) {
        throw CompressionError::sourceChanged(url);
    }
}

void FileVersion::synchronize(const std::filesystem::path& url) {
    const auto status = platform::fs::statNoFollow(url);
    if (status.isDirectory()) {
        const auto container = OfficeContainer::open(url);
        for (const auto& name : container.names()) synchronize(url / name);
        return;
    }
    platform::fs::synchronizeFile(url);
}

std::string fileIdentity(const platform::fs::FileStatus& status) {
    return std::to_string(status.device) + ":" + std::to_string(status.inode);
}

std::optional<std::string> fileIdentityAt(const std::filesystem::path& url) {
    auto status = platform::fs::tryStatNoFollow(url);
    if (!status) return std::nullopt;
    return fileIdentity(*status);
}

std::string contentDigest(const std::filesystem::path& url, std::optional<ByteRange> excluded) {
    platform::fs::UniqueFd fd;
    try {
        fd = platform::fs::openRegularFile(url);
    } catch (const std::exception&) {
        throw platform::fs::FileError(platform::fs::FileError::Code::fileReadUnknown, url);
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
    platform::crypto::Sha256 hash;
    std::uint64_t start = 0;
    for (;;) {
        const std::size_t length = platform::fs::readUpTo(fd.get(), buffer.get(), kChunkSize);
        if (length == 0) break;
        platform::checkCancellation();
        const std::uint64_t end = start + length;
        const std::span<const std::uint8_t> chunk(buffer.get(), length);
        if (!excluded || !(excluded->lower < end && start < excluded->upper)) {
            hash.update(chunk);
        } else {
            const std::uint64_t keepBefore = std::max(start, excluded->lower) - start;
            const std::uint64_t resumeAt = std::min(excluded->upper, end) - start;
            hash.update(chunk.first(keepBefore));
            hash.update(chunk.subspan(resumeAt));
        }
        start = end;
        if (length < kChunkSize) break;
    }
    return sha256HexString(hash.finish());
}

std::string sha256HexString(const platform::crypto::Sha256::Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
}

void moveItemExclusively(const std::filesystem::path& source, const std::filesystem::path& destination) {
    platform::fs::renameExclusive(source, destination);
}

bool volumeSupportsExclusiveRenaming(const std::filesystem::path& url) {
    try {
        return platform::fs::environment().volumeSupportsExclusiveRenaming(url);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<CompressionError::ReplaceBlocker> detectReplaceBlocker(const std::filesystem::path& url) {
    using Blocker = CompressionError::ReplaceBlocker;
    const auto file = platform::fs::tryStatNoFollow(url);
    if (file && (file->immutable || file->appendOnly)) return Blocker::locked;
    std::error_code ec;
    auto folder = std::filesystem::absolute(url, ec).lexically_normal().parent_path();
    auto realFolder = std::filesystem::weakly_canonical(folder, ec);
    if (ec) realFolder = folder;
    if (auto status = platform::fs::tryStatNoFollow(realFolder);
        status && (status->immutable || status->appendOnly)) {
        return Blocker::readOnlyFolder;
    }
    if (::access(realFolder.c_str(), W_OK) != 0) return Blocker::readOnlyFolder;
    // The new file must keep the original's owner, and only CAP_CHOWN may give a file away.
    if (file && file->owner != ::geteuid() && !platform::fs::environment().canChangeOwners()) {
        return Blocker::otherOwner;
    }
    if (!volumeSupportsExclusiveRenaming(url)) return Blocker::unsupportedVolume;
    return std::nullopt;
}

}  // namespace zorvane
