#include "engine/files/revert.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "engine/files/coordinated_write.h"
#include "engine/files/file_version.h"
#include "engine/files/recovery_journal.h"
#include "engine/files/trash_disposer.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/file_status.h"

namespace zorvane {
namespace {

constexpr std::array<std::string_view, 5> kCaseNames{"originalMissing", "fileChanged", "pathTaken", "failed",
                                                     "bothInTrash"};

bool laterThan(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool sameStamp(const std::optional<FileStamp>& stamp, const FileStamp& expected) {
    return stamp && *stamp == expected;
}

std::optional<RevertError> revertBody(const RevertTicket& ticket, const std::filesystem::path& granted,
                                      OriginalDisposing& disposer) {
    const auto& original = ticket.originalURL;
    if (!sameStamp(captureFileStamp(ticket.trashedURL), ticket.trashedStamp)) {
        return RevertError::originalMissing(original);
    }
    if (!sameStamp(captureFileStamp(granted), ticket.currentStamp)) return RevertError::fileChanged(original);
    if (!volumeSupportsExclusiveRenaming(original)) {
        return RevertError::failed(original, "This volume cannot move files back safely");
    }
    if (granted != original && platform::fs::tryStatNoFollow(original))
        return RevertError::pathTaken(original);

    // Journaled like a commit: a process killed between the two moves leaves a record from which
    // the next one puts the replacing file back, so the path is never left empty.
    const auto replacingIdentity = fileIdentityAt(granted);
    const auto originalIdentity = fileIdentityAt(ticket.trashedURL);
    if (!replacingIdentity || !originalIdentity) return RevertError::fileChanged(original);
    RecoveryJournal::Commit journaled(granted, *replacingIdentity);
    journaled.recordRestoring(original, *originalIdentity);
    std::optional<std::filesystem::path> replacingInTrash;
    try {
        replacingInTrash = disposer.dispose(granted);
        if (replacingInTrash) journaled.recordTrashLocation(*replacingInTrash);
    } catch (const std::exception& error) {
        return RevertError::failed(original, error.what());
    }
    try {
        takeOutOfTrash(ticket.trashedURL, original);
        journaled.restored();
        return std::nullopt;
    } catch (const std::exception& error) {
        if (replacingInTrash) {
            try {
                takeOutOfTrash(*replacingInTrash, granted);
                return RevertError::failed(original, error.what());
            } catch (const std::exception&) {
            }
        }
        return RevertError::bothInTrash(original, error.what());
    }
}

}  // namespace

RevertError::RevertError(Case kind, std::filesystem::path url, std::string reason)
    : kind_(kind), url_(std::move(url)), reason_(std::move(reason)) {
    description_ = std::string(caseName());
    if (!reason_.empty()) description_ += ": " + reason_;
    description_ += " (" + url_.string() + ")";
}

RevertError RevertError::originalMissing(std::filesystem::path url) {
    return RevertError(Case::originalMissing, std::move(url), {});
}
RevertError RevertError::fileChanged(std::filesystem::path url) {
    return RevertError(Case::fileChanged, std::move(url), {});
}
RevertError RevertError::pathTaken(std::filesystem::path url) {
    return RevertError(Case::pathTaken, std::move(url), {});
}
RevertError RevertError::failed(std::filesystem::path url, std::string reason) {
    return RevertError(Case::failed, std::move(url), std::move(reason));
}
RevertError RevertError::bothInTrash(std::filesystem::path url, std::string reason) {
    return RevertError(Case::bothInTrash, std::move(url), std::move(reason));
}

std::string_view RevertError::caseName() const {
    return kCaseNames[static_cast<std::size_t>(kind_)];
}

std::optional<FileStamp> captureFileStamp(const std::filesystem::path& url) {
    auto status = platform::fs::tryStatNoFollow(url);
    if (!status) return std::nullopt;
    FileStamp stamp;
    stamp.identity = fileIdentity(*status);
    if (status->isRegular()) {
        stamp.size = status->size;
        stamp.modified = status->modified;
        return stamp;
    }
    if (!status->isDirectory()) return std::nullopt;
    timespec latest = status->modified;
    std::int64_t total = 0;
    // Only regular files have a content size; links and folders inside add their dates.
    const bool walked = platform::fs::walkTree(url, [&](const platform::fs::FileStatus& item) {
        if (item.isRegular()) total += item.size;
        if (laterThan(item.modified, latest)) latest = item.modified;
    });
    if (!walked) return std::nullopt;
    stamp.size = total;
    stamp.modified = latest;
    return stamp;
}

void revert(const RevertTicket& ticket, OriginalDisposing& disposer) {
    std::optional<RevertError> failure;
    try {
        failure = coordinatedWrite(ticket.currentURL, [&](const std::filesystem::path& granted) {
            try {
                return revertBody(ticket, granted, disposer);
            } catch (const std::exception& error) {
                return std::optional<RevertError>(RevertError::failed(ticket.originalURL, error.what()));
            }
        });
    } catch (const std::exception& error) {
        failure = RevertError::failed(ticket.originalURL, error.what());
    }
    if (failure) throw *failure;
}

void revert(const RevertTicket& ticket) {
    TrashDisposer disposer;
    revert(ticket, disposer);
}

}  // namespace zorvane
