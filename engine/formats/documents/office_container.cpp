/*
 * Opens a document as a ZIP archive or as a folder package and serves its members by name. open
 * stats the path without following a link. For a package it runs walkPackage, which drives the
 * recursive walkFolder through folder descriptors and applies the naming, count, depth and size
 * rules before each visit. The regular files it finds are sorted by compareMemberNames and indexed
 * by their sorted position. For an archive, each entry not ending in "/" is indexed by its archive
 * position. read looks a name up in that shared index, then either asks the archive for the bytes
 * or reopens the package folder by folder from url_.
 */
#include "engine/formats/documents/office_container.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "engine/common/path_extension.h"
#include "engine/common/utf8.h"
#include "engine/formats/documents/composed_form.h"
#include "engine/formats/documents/office_format.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Failure = DocumentZIP::Failure;
namespace fs = std::filesystem;

// The generic category lets callers compare the code with std::errc values, and what carries the
// path the error concerns.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A folder replaced by a link or a file after it was seen is refused like a link seen at once.
bool isNotAFolder(int error) {
    // O_NOFOLLOW meeting a link at the last component gives ELOOP, and O_DIRECTORY meeting
    // anything but a folder gives ENOTDIR. Both become unsupported rather than a system error.
    return error == ELOOP || error == ENOTDIR;
}

// closedir also closes the descriptor that fdopendir took over, so the DIR owns the duplicate made
// in walkFolder.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// One state is shared by every level of the recursion, so the duplicate check, the item count and
// the byte total cover the whole package, not each folder. visit is held by reference and must
// outlive the walk.
struct WalkState {
    const std::function<void(const OfficeContainer::PackageItem&)>& visit;
    std::set<std::string> seen;  // NFC forms
    std::uint64_t total = 0;
};

void walkFolder(int folder, const std::string& prefix, std::size_t depth, WalkState& state) {
    // fdopendir takes ownership of the descriptor it is given, so it gets a duplicate. The
    // caller's folder stays open for tryStatAt, for openFolderAt and for the caller itself.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throwErrno(errno, prefix);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    // On failure fdopendir has not taken the duplicate, so it is closed here. errno is saved first
    // because close may overwrite it.
    if (!dir) {
        const int error = errno;
        ::close(copy);
        throwErrno(error, prefix);
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) throwErrno(errno, prefix);
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        platform::checkCancellation();
        // Components are always joined with "/". The top level has no prefix, so "Data" is
        // followed by "Data/a.png".
        const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
        int error = 0;
        const auto status = platform::fs::tryStatAt(folder, entry->d_name, &error);
        if (!status) throwErrno(error, path);
        // A pipe, a device or any other item that is neither a regular file nor a folder is
        // refused before its name is checked.
        if (!status->isRegular() && !status->isDirectory()) throw Failure::unsupported();
        // Only the last component is checked as UTF-8, since the prefix was checked at its own
        // level. The whole path goes through isSafeEntryName.
        if (!isValidUTF8(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) ||
            !DocumentZIP::isSafeEntryName(path))
            throw Failure::malformed();
        // Duplicates are caught on the NFC form. Two spellings of one name in a folder are
        // malformed, and so are two folders whose names compose alike, even when their contents
        // differ.
        if (!state.seen.insert(composedForm(path)).second) throw Failure::malformed();
        // The count includes folders as well as files and is tested after insertion. The 19,999th
        // item passes and the 20,000th is refused.
        if (state.seen.size() > OfficeContainer::maximumPackageEntries) throw Failure::limitExceeded();
        // depth counts the components of prefix, so this item has depth + 1. At depth 62 an item
        // of 63 components passes; at depth 63 it is refused.
        if (depth + 1 > OfficeContainer::maximumPathComponents) throw Failure::limitExceeded();
        if (status->isRegular()) {
            // A negative reported size is taken as 0.
            const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(status->size, 0));
            if (size > OfficeContainer::maximumMemberSize) throw Failure::limitExceeded();
            // The total is cumulative. Four files of 536,870,912 bytes sum to exactly
            // 2,147,483,648 and pass, and one more byte is refused. The sum cannot overflow, since
            // total stays at most 2^31 and size at most 2^29.
            if (state.total + size > OfficeContainer::maximumPackageSize) throw Failure::limitExceeded();
            state.total += size;
        }
        // visit runs only once every check has passed, and before descending, so a folder is seen
        // before what it holds. The item's references to path and status last only for this call.
        state.visit({path, folder, entry->d_name, *status});
        if (status->isDirectory()) {
            // The folder is reopened without following a link, so a folder swapped for a link
            // after the stat is refused. The child descriptor closes when the recursion returns.
            const auto child = OfficeContainer::openFolderAt(folder, entry->d_name, path);
            walkFolder(child.get(), path, depth + 1, state);
        }
    }
}

}  // namespace

platform::fs::UniqueFd OfficeContainer::openFolderAt(int folder, const char* name,
                                                     const std::string& shownPath) {
    // O_NOFOLLOW guards only the last component. Relative to AT_FDCWD, the earlier components of a
    // path are resolved as usual.
    platform::fs::UniqueFd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (isNotAFolder(errno)) throw Failure::unsupported();
        throwErrno(errno, shownPath);
    }
    return fd;
}

platform::fs::UniqueFd OfficeContainer::openFolder(const fs::path& url) {
    // A relative url is resolved against the current working folder.
    return openFolderAt(AT_FDCWD, url.c_str(), url.string());
}

void OfficeContainer::walkPackage(int packageFolder, const std::function<void(const PackageItem&)>& visit) {
    WalkState state{visit, {}, 0};
    walkFolder(packageFolder, "", 0, state);
}

// A regular file becomes an archive, a folder with an iWork extension becomes a package, and
// anything else throws. The index is built once here and shared by later copies of the container.
OfficeContainer OfficeContainer::open(const fs::path& given) {
    // A trailing separator would make the system follow a link at the last component.
    const fs::path url = given.has_filename() ? given : given.parent_path();
    // A link at url is not followed, so it is neither a folder nor a regular file and falls to the
    // final refusal, whatever it points to.
    const auto status = platform::fs::statNoFollow(url);
    OfficeContainer container;
    container.url_ = url;
    auto index = std::make_shared<std::unordered_map<std::string, std::size_t>>();
    if (status.isDirectory()) {
        // The lower-cased extension must be a package extension, so "Report.PAGES" passes while
        // "Folder.docx" or a folder with no extension is refused.
        if (OfficeFormat::packageExtensions().count(lowercasedExtension(url)) == 0)
            throw Failure::unsupported();
        const auto folder = openFolder(url);
        std::vector<std::pair<std::string, std::uint64_t>> files;
        // Folders count toward the walk's limits but only regular files become members.
        walkPackage(folder.get(), [&](const PackageItem& item) {
            if (item.status.isRegular())
                files.emplace_back(item.path,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(item.status.size, 0)));
        });
        // Positions in the index, sizes and names_ all follow this sorted order, so one index
        // serves names_ and packageSizes_ alike.
        std::sort(files.begin(), files.end(),
                  [](const auto& a, const auto& b) { return compareMemberNames(a.first, b.first) < 0; });
        auto sizes = std::make_shared<std::vector<std::uint64_t>>();
        for (std::size_t i = 0; i < files.size(); ++i) {
            index->emplace(files[i].first, i);
            sizes->push_back(files[i].second);
            container.names_.push_back(std::move(files[i].first));
        }
        container.packageSizes_ = std::move(sizes);
        container.storage_ = Package{url};
    } else if (status.isRegular()) {
        // Here the index stores the archive's entry position, not the position in names_, because
        // folder entries are skipped. With entries b.xml, Data/, Data/x.png, the name "Data/x.png"
        // maps to 2 but sits at names_[1].
        auto archive = std::make_shared<const DocumentZIP>(DocumentZIP::open(url));
        const auto& entries = archive->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].name.ends_with('/')) continue;
            container.names_.push_back(entries[i].name);
            index->emplace(entries[i].name, i);
        }
        container.storage_ = std::move(archive);
    } else {
        throw Failure::unsupported();
    }
    container.index_ = std::move(index);
    return container;
}

const DocumentZIP* OfficeContainer::zip() const {
    const auto* archive = std::get_if<std::shared_ptr<const DocumentZIP>>(&storage_);
    return archive ? archive->get() : nullptr;
}

bool OfficeContainer::contains(std::string_view name) const {
    // index_ is null only for a container not made by open, which then contains nothing.
    return index_ && index_->contains(std::string(name));
}

std::uint64_t OfficeContainer::sizeOf(std::string_view name) const {
    if (!index_) return 0;
    const auto found = index_->find(std::string(name));
    if (found == index_->end()) return 0;
    // An archive answers with its recorded entry size; a package answers with the size seen during
    // the walk.
    if (const DocumentZIP* archive = zip())
        return static_cast<std::uint64_t>(archive->entries()[found->second].size);
    return (*packageSizes_)[found->second];
}

OfficeContainer::Bytes OfficeContainer::read(const std::string& name) const {
    if (!index_) throw Failure::malformed();
    const auto found = index_->find(name);
    // Only listed names are read, and a listed name is still checked for safety before any
    // file-system path is built from it.
    if (found == index_->end() || !DocumentZIP::isSafeEntryName(name)) throw Failure::malformed();
    if (const DocumentZIP* archive = zip()) return archive->contents(archive->entries()[found->second]);

    // Each folder on the way is opened relative to the one before, so no link is ever followed,
    // not even one swapped in since the package was opened.
    auto folder = openFolder(url_);
    std::size_t start = 0;
    // The name is split on "/". "Data/a.png" opens "Data" under the package folder, then leaves
    // "a.png" as the leaf. Each reassignment closes the previous folder's descriptor.
    for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = name.substr(start, slash - start);
        folder = openFolderAt(folder.get(), part.c_str(), name);
    }
    const std::string leaf = name.substr(start);
    // The stat refuses a folder or a pipe before opening. O_NONBLOCK below also keeps a pipe
    // swapped in after the stat from blocking the open.
    if (auto seen = platform::fs::tryStatAt(folder.get(), leaf.c_str()); seen && !seen->isRegular())
        throw Failure::unsupported();
    platform::fs::UniqueFd file(
        ::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        if (errno == ELOOP) throw Failure::unsupported();
        throwErrno(errno, (url_ / name).string());
    }
    // The status is checked again on the open descriptor, since the file may have changed since
    // the walk or the stat. The size cap bounds the buffer allocated below.
    const auto status = platform::fs::statDescriptor(file.get());
    if (!status.isRegular() || status.size < 0 || static_cast<std::uint64_t>(status.size) > maximumMemberSize)
        throw Failure::unsupported();
    Bytes bytes(static_cast<std::size_t>(status.size));
    // A file that shrank since the stat yields fewer bytes, and the buffer is trimmed to what was
    // read. A file that grew is read only up to the size taken from the stat.
    bytes.resize(platform::fs::readUpToAt(file.get(), bytes.data(), bytes.size(), 0));
    return bytes;
}

}  // namespace zorvane
