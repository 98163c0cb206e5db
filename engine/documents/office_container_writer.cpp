/*
 * Writes a rewritten copy of an opened document to a new destination. A ZIP container goes to the
 * archive writer, with recorded members' comments stamped. A folder package is copied member by
 * member through folder descriptors, then reopened as a container to check it. After that, chosen
 * members are swapped in by write-then-rename and record attributes are set. Names are checked
 * before anything is written for ZIP, but only after the copy for packages. prepareUntouched lets
 * a caller deflate unchanged ZIP members early and pass them back into write.
 */
#include "engine/documents/office_container_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/documents/document_zip_writer.h"
#include "engine/files/file_attributes.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"
#include "platform/runtime/task_context.h"

namespace zorvane::OfficeContainerWriter {
namespace {

namespace fs = std::filesystem;
using Failure = DocumentZIP::Failure;
using platform::fs::UniqueFd;

// One mebibyte (1 << 20 = 1,048,576 bytes), allocated afresh on each copyContents call.
constexpr std::size_t kCopyBuffer = 1 << 20;

// Every file-system failure here becomes a std::system_error whose message is the given path.
[[noreturn]] void throwErrno(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), path.string());
}

// Positioned reads and writes from offset zero, so neither descriptor's file offset matters. A
// short read is taken as the end: a 2.5 MiB file is copied as 1 MiB, 1 MiB and 0.5 MiB, with no
// fourth read.
void copyContents(int from, int to) {
    // The buffer is left uninitialised; only the bytes just read are ever written out.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t length = platform::fs::readUpToAt(from, buffer.get(), kCopyBuffer, offset);
        if (length == 0) return;
        platform::fs::writeAllAt(to, buffer.get(), length, offset);
        offset += length;
        if (length < kCopyBuffer) return;
    }
}

// A member file opened for reading through its folder's descriptor, refused unless it is still a
// regular file.
UniqueFd openMember(int folder, const char* name, const fs::path& shown) {
    // With O_NOFOLLOW a symbolic link fails with ELOOP, which is reported as unsupported rather
    // than as a system error. O_NONBLOCK keeps a FIFO from blocking the open before the
    // regular-file check can refuse it.
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) throw Failure::unsupported();
        throwErrno(errno, shown);
    }
    // The check runs on the opened descriptor, so a name swapped after the walk listed it is
    // judged by what was actually opened.
    if (!platform::fs::statDescriptor(fd.get()).isRegular()) throw Failure::unsupported();
    return fd;
}

UniqueFd createFile(int folder, const char* name, const fs::path& shown) {
    // O_EXCL with O_CREAT fails when the name exists, so no existing file is overwritten; the new
    // file starts owner-only (0600).
    UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throwErrno(errno, shown);
    return fd;
}

// The folder that holds a member of the package at root, each folder on the way opened relative
// to the one before, never through a link; leaf receives the member's own name.
UniqueFd memberFolder(const fs::path& root, const std::string& name, std::string& leaf) {
    // For "Data/Nested/deep.png" the loop opens Data, then Nested inside it, and leaf becomes
    // "deep.png". A name with no slash keeps the root folder and the whole name as leaf.
    auto folder = OfficeContainer::openFolder(root);
    std::size_t start = 0;
    for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1)
        folder = OfficeContainer::openFolderAt(folder.get(), name.substr(start, slash - start).c_str(), name);
    leaf = name.substr(start);
    return folder;
}

// Replaces a member by the bytes of a file: a new file beside it, flushed, then renamed over it,
// so the member is either the old or the whole new one.
void replaceAtomically(const fs::path& root, const std::string& name, const fs::path& replacement) {
    std::string leaf;
    const auto folder = memberFolder(root, name, leaf);
    // The replacement is opened before any temporary exists, so a missing replacement fails
    // without leaving one behind.
    const auto source = platform::fs::openRegularFile(replacement);
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        // A clash with an existing name (EEXIST) retries with a fresh number; after 101 clashing
        // tries the EEXIST error is thrown.
        const std::string temporary = "." + leaf + ".brimvaler-" + std::to_string(random());
        UniqueFd fd(::openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST && attempt < 100) continue;
            throwErrno(errno, root / name);
        }
        try {
            copyContents(source.get(), fd.get());
            // The new bytes are flushed before the name is switched to them.
            if (::fsync(fd.get()) != 0) throwErrno(errno, root / name);
            // Renaming within one folder replaces the existing leaf in a single step.
            if (::renameat(folder.get(), temporary.c_str(), folder.get(), leaf.c_str()) != 0)
                throwErrno(errno, root / name);
        } catch (...) {
            ::unlinkat(folder.get(), temporary.c_str(), 0);
            throw;
        }
        return;
    }
}

// A replaced or recorded name that is no member would be lost or written outside the members.
void requireMembers(const OfficeContainer& container, const std::map<std::string, fs::path>& replacements,
                    const OfficeResourceMarker::Lines& records) {
    for (const auto& [name, file] : replacements)
        if (!container.contains(name)) throw Failure::malformed();
    for (const auto& [name, line] : records)
        if (!container.contains(name)) throw Failure::malformed();
}

void writeArchive(const DocumentZIP& archive, const fs::path& destination,
                  const std::map<std::string, fs::path>& replacements, CompressionEffort effort, bool iWork,
                  const OfficeResourceMarker::Lines& records, DocumentZIPWriter::PreparedMembers ahead) {
    // Only entries with a record get a comment, built from the entry's existing comment;
    // requireMembers has already refused records for absent names.
    std::map<std::string, DocumentZIPWriter::Bytes> comments;
    for (const auto& entry : archive.entries()) {
        if (const auto record = records.find(entry.name); record != records.end())
            comments[entry.name] = OfficeResourceMarker::stampComment(entry.comment, record->second);
    }
    // !iWork asks the archive writer to deflate untouched members again; only maximum effort is
    // passed as true.
    DocumentZIPWriter::write(archive, destination, replacements, !iWork, effort == CompressionEffort::maximum,
                             comments, std::move(ahead));
}

void writePackage(const OfficeContainer& container, const fs::path& destination,
                  const std::map<std::string, fs::path>& replacements,
                  const OfficeResourceMarker::Lines& records) {
    const fs::path& source = container.url();
    // The folders with their attributes, in walk order; re-applied last, since writing inside a
    // folder changes its date.
    std::vector<std::pair<fs::path, FileAttributes>> folders;
    // The root is captured under an empty path, which the final loop maps back to destination
    // itself.
    folders.emplace_back(fs::path(), FileAttributes::capture(source));

    // mkdir fails with EEXIST when destination already exists, so an existing path is never
    // written into.
    if (::mkdir(destination.c_str(), 0700) != 0) throwErrno(errno, destination);
    {
        const auto from = OfficeContainer::openFolder(source);
        OfficeContainer::walkPackage(from.get(), [&](const OfficeContainer::PackageItem& item) {
            const fs::path target = destination / item.path;
            if (item.status.isDirectory()) {
                if (::mkdir(target.c_str(), 0700) != 0) throwErrno(errno, target);
                folders.emplace_back(item.path, FileAttributes::capture(source / item.path));
                return;
            }
            // The member is opened through the descriptor of its folder held by the walk; the full
            // source path is used only in error messages.
            const auto input = openMember(item.folder, item.name, source / item.path);
            // The folders on the way were made by this walk.
            const auto output = createFile(AT_FDCWD, target.c_str(), target);
            copyContents(input.get(), output.get());
            // Each copied file takes its source's mode, date and attributes at once; replaced and
            // recorded members re-capture these later.
            FileAttributes::capture(source / item.path).apply(target);
        });
    }

    // The copy must itself be a package this program accepts.
    const auto copy = OfficeContainer::open(destination);
    // A malformed name here leaves the finished copy at destination.
    requireMembers(copy, replacements, records);
    for (const auto& [name, replacement] : replacements) {
        platform::checkCancellation();
        const fs::path target = destination / name;
        // Captured from the copied member before the rename, then applied to the new file, so the
        // replacement keeps the member's mode, date and attributes.
        const auto attributes = FileAttributes::capture(target);
        replaceAtomically(destination, name, replacement);
        attributes.apply(target);
    }
    for (const auto& [name, record] : records) {
        platform::checkCancellation();
        const fs::path target = destination / name;
        const auto attributes = FileAttributes::capture(target);
        // A false result means the record could not be set on the member; it is refused as
        // unsupported.
        if (!OfficeResourceMarker::writeAttribute(record, target)) throw Failure::unsupported();
        attributes.apply(target);
    }
    // Reversed walk order sets each folder after the folders inside it; the root, captured first,
    // is set last.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        folder->second.apply(folder->first.empty() ? destination : destination / folder->first);
}

}  // namespace

void write(const OfficeContainer& container, const fs::path& destination,
           const std::map<std::string, fs::path>& replacements, CompressionEffort effort, bool iWork,
           const OfficeResourceMarker::Lines& records, DocumentZIPWriter::PreparedMembers ahead) {
    // A non-null zip() selects the archive path; otherwise the container is a folder package.
    if (const DocumentZIP* archive = container.zip()) {
        requireMembers(container, replacements, records);
        writeArchive(*archive, destination, replacements, effort, iWork, records, std::move(ahead));
    } else {
        writePackage(container, destination, replacements, records);
    }
}

DocumentZIPWriter::PreparedMembers prepareUntouched(const OfficeContainer& container, bool iWork,
                                                    CompressionEffort effort,
                                                    const std::function<bool(const std::string&)>& leftOut) {
    const DocumentZIP* archive = container.zip();
    // Empty for folder packages and for iWork, whose untouched members write never deflates again.
    if (!archive || iWork) return {};
    return DocumentZIPWriter::prepareUntouched(*archive, leftOut, effort == CompressionEffort::maximum);
}

}  // namespace zorvane::OfficeContainerWriter
