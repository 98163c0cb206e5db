#pragma once

// An Office or iWork document opened for reading member by member: a ZIP archive, or a folder
// package (Pages, Keynote, Numbers saved as a folder) whose regular files are its members. A
// package is walked and read through descriptors, folder by folder, never through a symbolic link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/formats/documents/document_zip.h"
#include "platform/fs/file_status.h"
#include "platform/fs/unique_fd.h"

namespace zorvane {

class OfficeContainer {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Limits of a folder package; a ZIP archive has the reader's own.
    static constexpr std::size_t maximumPackageEntries = 19'999;  // files and folders
    static constexpr std::size_t maximumPathComponents = 63;
    static constexpr std::uint64_t maximumMemberSize = 536'870'912;
    static constexpr std::uint64_t maximumPackageSize = 2'147'483'648;

    struct Package {
        std::filesystem::path url;
    };
    using Storage = std::variant<std::shared_ptr<const DocumentZIP>, Package>;

    // A regular file, whatever its name, is read as a ZIP archive; a folder whose lower-cased
    // extension is an iWork package extension is walked as a package. Throws DocumentZIP::Failure:
    // unsupported for anything else (a symbolic link, a device, another folder) and for a package
    // item that is neither a regular file nor a folder; malformed for a package name that is not
    // UTF-8, not safe, or the same as another after NFC composition; limitExceeded beyond the
    // package limits; the archive reader's refusals. File-system errors are thrown as
    // std::system_error, and cancellation (tested before each package item) as platform::Cancelled.
    static OfficeContainer open(const std::filesystem::path& url);

    // The document's location, without a trailing separator.
    const std::filesystem::path& url() const { return url_; }
    const Storage& storage() const { return storage_; }
    bool isPackage() const { return std::holds_alternative<Package>(storage_); }
    // The archive of a ZIP document; null for a package.
    const DocumentZIP* zip() const;

    // The members: for a ZIP archive the names of its entries that do not end in "/", in archive
    // order; for a package the relative paths of its regular files as they are on disk (not
    // normalised, since on Linux another composition can name another file), in member-name order.
    const std::vector<std::string>& names() const { return names_; }
    bool contains(std::string_view name) const;
    // A listed member's size as the container knows it: the archive's recorded size, or the
    // package file's size when it was walked (a read can find it changed). 0 for a name not listed.
    std::uint64_t sizeOf(std::string_view name) const;

    // A member's bytes. Throws malformed for a name that is not listed; for a package, unsupported
    // when a folder on the way or the member is no longer a folder or a regular file of at most
    // maximumMemberSize bytes (a link is refused, never followed), and the file system's errors.
    Bytes read(const std::string& name) const;

    // One item met by walkPackage.
    struct PackageItem {
        const std::string& path;  // relative to the package, "/" between components
        int folder;               // the open folder that holds it
        const char* name;         // its name in that folder
        const platform::fs::FileStatus& status;
    };
    // Walks the package folder open at packageFolder, at all depths, hidden items included, with
    // every rule of open, and calls visit for each item once it has passed them: a folder before
    // what it holds. Errors as open's.
    static void walkPackage(int packageFolder, const std::function<void(const PackageItem&)>& visit);
    // Opens a folder read-only without following a link at its last component. Throws unsupported
    // when the item is no folder (or a link), std::system_error when it cannot be opened.
    static platform::fs::UniqueFd openFolder(const std::filesystem::path& url);
    static platform::fs::UniqueFd openFolderAt(int folder, const char* name, const std::string& shownPath);

private:
    std::filesystem::path url_;
    Storage storage_;
    std::vector<std::string> names_;
    // Name to entry index (for a package the index into names).
    std::shared_ptr<const std::unordered_map<std::string, std::size_t>> index_;
    // The package files' sizes, in the order of names.
    std::shared_ptr<const std::vector<std::uint64_t>> packageSizes_;
};

}  // namespace zorvane
