#include "engine/files/file_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/common/path_extension.h"
#include "engine/formats/documents/office_format.h"
#include "engine/vocabulary/export_format.h"
#include "engine/vocabulary/media_format.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "platform/fs/unique_fd.h"
#include "platform/runtime/task_context.h"
#include "platform/text/path_order.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Mode = FileCollector::Mode;

// Office detection with its errors dropped: an item it cannot judge is no document.
bool isOfficeDocument(const fs::path& path) {
    try {
        return OfficeFormat::detect(path).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

bool hasPackageExtension(const fs::path& path) {
    return OfficeFormat::packageExtensions().count(lowercasedExtension(path)) > 0;
}

// Linux has no package bit, and its file managers open every folder: only a folder named like an
// iWork document that holds one is a package, one document never walked. Any other folder, a
// bundle of another system (.app, .bundle, .rtfd, …) or a document-named folder holding no
// document, is walked like every folder.
bool isDocumentPackage(const fs::path& folder) {
    return hasPackageExtension(folder) && isOfficeDocument(folder);
}

bool hasMediaKind(const fs::path& path) {
    try {
        return MediaFormat::detect(path).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing without following a link at its last component, and only when it is
// still the folder that was seen (same file system and file number).
DirHandle openFolder(const fs::path& folder, const std::optional<platform::fs::FileStatus>& seen) {
    platform::fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return nullptr;
    if (seen) {
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || static_cast<std::uint64_t>(opened.st_ino) != seen->inode ||
            static_cast<std::uint64_t>(opened.st_dev) != seen->device) {
            return nullptr;
        }
    }
    DirHandle dir(::fdopendir(fd.get()));
    if (dir) fd.release();
    return dir;
}

// The walk of one dropped folder: depth first with a list of folders still to list, so a deep
// tree holds one descriptor at a time. Hidden items (a name beginning with ".") are never
// visited; a subfolder that cannot be listed adds nothing.
class FolderWalk {
public:
    explicit FolderWalk(Mode mode) : mode_(mode) {}

    std::vector<fs::path> run(const fs::path& root) {
        pending_.emplace_back(root, std::nullopt);
        while (!pending_.empty() && !stopped_) {
            auto [folder, seen] = std::move(pending_.back());
            pending_.pop_back();
            listFolder(folder, seen);
        }
        return std::move(kept_);
    }

private:
    void listFolder(const fs::path& folder, const std::optional<platform::fs::FileStatus>& seen) {
        DirHandle dir = openFolder(folder, seen);
        if (!dir) return;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name(entry->d_name);
            if (name.empty() || name.front() == '.') continue;  // hidden, and "." and ".."
            if (platform::isCancelled()) {
                stopped_ = true;
                return;
            }
            visit(folder / name);
        }
    }

    void visit(fs::path item) {
        const auto status = platform::fs::tryStatNoFollow(item);
        if (status && status->isSymlink()) return;
        if (status && status->isDirectory()) {
            if (!isDocumentPackage(item)) {
                pending_.emplace_back(item, status);
            } else if (mode_ == Mode::compress) {
                kept_.push_back(std::move(item));
            }
            return;
        }
        if (mode_ == Mode::compress && status && status->isRegular() && hasPackageExtension(item) &&
            isOfficeDocument(item)) {
            kept_.push_back(std::move(item));
            return;
        }
        if (!status || !status->isRegular() || status->size < 1) return;

        if (mode_ == Mode::convert) {
            if (!ExportFormat::choices(item).empty()) kept_.push_back(std::move(item));
            return;
        }
        // A placeholder is judged by its name: reading it would start its download.
        if (platform::fs::environment().isCloudPlaceholder(item)) {
            if (MediaFormat::compressibleExtensions().count(lowercasedExtension(item)) > 0) {
                kept_.push_back(std::move(item));
            }
            return;
        }
        if (hasMediaKind(item)) kept_.push_back(std::move(item));
    }

    Mode mode_;
    bool stopped_ = false;
    std::vector<std::pair<fs::path, std::optional<platform::fs::FileStatus>>> pending_;
    std::vector<fs::path> kept_;
};

// The keys of files that are no links: a file's key is its folder's key and its name, and each
// folder is resolved once instead of once per file.
class FolderKeys {
public:
    std::string keyOf(const fs::path& url) {
        const fs::path name = url.filename();
        if (name.empty() || name == "." || name == ".." || !url.has_parent_path()) {
            return FileCollector::collectionKey(url);
        }
        auto [it, inserted] = folders_.try_emplace(url.parent_path().native());
        if (inserted) it->second = FileCollector::collectionKey(url.parent_path());
        return (fs::path(it->second) / name).string();
    }

private:
    std::unordered_map<std::string, std::string> folders_;
};

}  // namespace

DropContents FileCollector::collect(const std::vector<fs::path>& urls, Mode mode) {
    DropContents contents;
    std::unordered_set<std::string> keys;
    // Nothing added is itself a link (links are skipped).
    FolderKeys folderKeys;
    auto add = [&](const fs::path& url) {
        if (keys.insert(folderKeys.keyOf(url)).second) contents.files.push_back(url);
    };

    for (const auto& url : urls) {
        if (platform::isCancelled()) break;
        const auto status = platform::fs::tryStatNoFollow(url);
        if (!status) {
            add(url);
            continue;
        }
        if (status->isSymlink()) continue;  // never followed, whatever it points to
        if (!status->isDirectory()) {
            // Dropped files are kept whatever their kind, size or visibility; later stages decide.
            add(url);
            continue;
        }
        if (isDocumentPackage(url)) {
            if (mode == Mode::compress) add(url);
            continue;
        }
        ++contents.expandedFolders;
        for (const auto& file : enumerateFolder(url, mode)) add(file);
    }

    for (const auto& file : contents.files) {
        const auto status = platform::fs::tryStatNoFollow(file);
        if (!status || !platform::fs::environment().isCloudPlaceholder(file)) continue;
        contents.cloudFiles.push_back(file);
        contents.cloudBytes += status->size;
    }
    return contents;
}

std::vector<fs::path> FileCollector::enumerateFolder(const fs::path& folder, Mode mode) {
    auto files = FolderWalk(mode).run(folder);
    sortByPath(files);
    return files;
}

void FileCollector::sortByPath(std::vector<fs::path>& urls) {
    std::stable_sort(urls.begin(), urls.end(), [](const fs::path& a, const fs::path& b) {
        return platform::text::comparePathsForDisplay(a.native(), b.native()) < 0;
    });
}

std::vector<std::string> FileCollector::collectionKeys(const std::vector<fs::path>& urls) {
    FolderKeys folderKeys;
    std::vector<std::string> keys;
    keys.reserve(urls.size());
    for (const fs::path& url : urls) {
        const auto status = platform::fs::tryStatNoFollow(url);
        keys.push_back(status && status->isSymlink() ? collectionKey(url) : folderKeys.keyOf(url));
    }
    return keys;
}

std::string FileCollector::collectionKey(const fs::path& url) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(url, error);
    if (error) {
        resolved = fs::absolute(url, error);
        if (error) resolved = url;
    }
    resolved = resolved.lexically_normal();
    // "/a/b/" and "/a/b" are one item.
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved.string();
}

}  // namespace zorvane
