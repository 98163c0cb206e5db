#include "engine/files/file_attributes.h"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "engine/files/generation_marker.h"
#include "platform/fs/environment.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_operations.h"
#include "platform/fs/file_status.h"

namespace zorvane {
namespace {

// The names the code spells carry no namespace, and Linux refuses attribute names without one;
// they live on disk in the "user." namespace, so that is the form compared with disk names.
constexpr std::string_view kUserNamespace = "user.";

// Dates read back from the new file must agree this closely with the recorded ones.
constexpr double kDateTolerance = 1e-5;

bool sameOptionalInstant(const std::optional<timespec>& a, const std::optional<timespec>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || platform::fs::sameInstant(*a, *b);
}

bool dateArrived(const std::optional<timespec>& recorded, const std::optional<timespec>& actual) {
    if (!recorded) return true;
    return actual && std::fabs(platform::fs::secondsBetween(*recorded, *actual)) < kDateTolerance;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error ? error : EIO, std::generic_category(), what);
}

// The original's access-control list onto the new file, or none when the original has none (a new
// file in a folder with a default list inherits one).
void copyAccessControlList(const std::filesystem::path& original, const std::filesystem::path& newFile) {
    using platform::fs::kAccessControlListAttribute;
    int readError = 0;
    if (auto list = platform::fs::readExtendedAttribute(kAccessControlListAttribute, original, &readError)) {
        if (int error = platform::fs::writeExtendedAttribute(kAccessControlListAttribute, *list, newFile)) {
            throwErrno(error, "copy the access control list to " + newFile.string());
        }
        return;
    }
    if (readError != ENODATA && readError != ENOTSUP) {
        throwErrno(readError, "read the access control list of " + original.string());
    }
    int error = platform::fs::removeExtendedAttribute(kAccessControlListAttribute, newFile);
    if (error && error != ENODATA && error != ENOTSUP) {
        throwErrno(error, "remove the access control list of " + newFile.string());
    }
}

}  // namespace

const std::set<std::string, std::less<>>& FileAttributes::excludedNames() {
    static const std::set<std::string, std::less<>> names{"com.apple.provenance"};
    return names;
}

bool FileAttributes::isCarried(std::string_view diskName) {
    if (diskName.substr(0, kUserNamespace.size()) != kUserNamespace) return true;
    const auto spelled = diskName.substr(kUserNamespace.size());
    return !GenerationMarker::attributeNames().contains(spelled) && !excludedNames().contains(spelled);
}

FileAttributes FileAttributes::capture(const std::filesystem::path& url) {
    FileAttributes attributes;
    if (auto status = platform::fs::tryStatNoFollow(url)) {
        attributes.permissions = status->permissions;
        attributes.owner = status->owner;
        attributes.group = status->group;
        attributes.modificationDate = status->modified;
    }
    attributes.extendedAttributes = readExtendedAttributes(url);
    attributes.hidden = platform::fs::environment().hiddenFlag(url);
    return attributes;
}

void FileAttributes::applyOwner(const std::filesystem::path& url) const {
    if (!owner && !group) return;
    auto status = platform::fs::tryStatNoFollow(url);
    if (!status) return;
    const uid_t newOwner = owner && *owner != status->owner ? *owner : static_cast<uid_t>(-1);
    const gid_t newGroup = group && *group != status->group ? *group : static_cast<gid_t>(-1);
    if (newOwner != static_cast<uid_t>(-1) || newGroup != static_cast<gid_t>(-1)) {
        platform::fs::setOwnerNoFollow(url, newOwner, newGroup);
    }
}

void FileAttributes::apply(const std::filesystem::path& url) const {
    // A change of owner clears security.capability and the set-id bits, so it comes first.
    applyOwner(url);
    for (const auto& [name, value] : extendedAttributes) {
        if (isCarried(name)) writeExtendedAttribute(name, value, url);
    }
    if (permissions) platform::fs::setPermissionsNoFollow(url, *permissions);
    // creationDate cannot be set on Linux.
    if (modificationDate) platform::fs::setModificationDateNoFollow(url, *modificationDate);
    if (hidden) applyHiddenFlag(*hidden, url);
}

void FileAttributes::applyHiddenFlag(bool hidden, const std::filesystem::path& url) {
    auto& environment = platform::fs::environment();
    auto current = environment.hiddenFlag(url);
    if (!current || *current == hidden) return;
    environment.setHiddenFlag(url, hidden);
}

void FileAttributes::copyAndVerify(const std::filesystem::path& original,
                                   const std::filesystem::path& newFile) const {
    applyOwner(newFile);
    copyAccessControlList(original, newFile);
    apply(newFile);
    const auto actual = capture(newFile);
    bool arrived = permissions == actual.permissions && owner == actual.owner && group == actual.group &&
                   dateArrived(creationDate, actual.creationDate) &&
                   dateArrived(modificationDate, actual.modificationDate);
    for (auto it = extendedAttributes.begin(); arrived && it != extendedAttributes.end(); ++it) {
        if (!isCarried(it->first)) continue;
        auto found = actual.extendedAttributes.find(it->first);
        arrived = found != actual.extendedAttributes.end() && found->second == it->second;
    }
    if (!arrived) throw platform::fs::FileError(platform::fs::FileError::Code::fileWriteUnknown, newFile);
}

bool FileAttributes::operator==(const FileAttributes& other) const {
    return permissions == other.permissions && owner == other.owner && group == other.group &&
           sameOptionalInstant(creationDate, other.creationDate) &&
           sameOptionalInstant(modificationDate, other.modificationDate) &&
           extendedAttributes == other.extendedAttributes && hidden == other.hidden;
}

std::map<std::string, FileAttributes::Bytes> FileAttributes::readExtendedAttributes(
    const std::filesystem::path& url) {
    return platform::fs::readExtendedAttributes(url);
}

std::vector<std::string> FileAttributes::listExtendedAttributeNames(const std::filesystem::path& url) {
    return platform::fs::listExtendedAttributeNames(url);
}

std::optional<FileAttributes::Bytes> FileAttributes::readExtendedAttribute(std::string_view name,
                                                                           const std::filesystem::path& url) {
    return platform::fs::readExtendedAttribute(name, url);
}

void FileAttributes::writeExtendedAttribute(std::string_view name, const Bytes& value,
                                            const std::filesystem::path& url) {
    platform::fs::writeExtendedAttribute(name, value, url);
}

}  // namespace zorvane
