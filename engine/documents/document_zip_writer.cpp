#include "engine/documents/document_zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/images/core/deflate.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/concurrent_perform.h"
#include "platform/runtime/task_context.h"

namespace zorvane::DocumentZIPWriter {
namespace {

using Failure = DocumentZIP::Failure;

constexpr std::uint16_t versionNeeded = 20;
constexpr std::uint16_t keptFlags = 0x0800;  // UTF-8 names
constexpr std::size_t maximumComment = 65'535;
constexpr std::size_t copyChunk = 4 << 20;
// What zlib writes for no input: one final block with fixed codes holding only its end code.
const Bytes emptyRawStream{0x03, 0x00};

// The whole content of a replacement file.
Bytes readReplacement(const std::filesystem::path& path) {
    const auto fd = platform::fs::openRegularFile(path);
    const auto size = platform::fs::statDescriptor(fd.get()).size;
    if (size < 0 || static_cast<std::uint64_t>(size) > maximumField) throw Failure::limitExceeded();
    Bytes content(static_cast<std::size_t>(size));
    if (platform::fs::readUpToAt(fd.get(), content.data(), content.size(), 0) != content.size())
        throw platform::fs::FileError(platform::fs::FileError::Code::fileReadUnknown, path);
    return content;
}

// The fields that the local header and the central record share, from "version needed" on.
void appendCommonFields(Bytes& into, std::uint16_t flags, std::uint16_t method,
                        const DocumentZIP::Entry& entry, std::uint32_t crc, std::uint64_t dataLength,
                        std::uint64_t size) {
    appendLittleEndian(versionNeeded, 2, into);
    appendLittleEndian(flags, 2, into);
    appendLittleEndian(method, 2, into);
    appendLittleEndian(entry.time, 2, into);
    appendLittleEndian(entry.date, 2, into);
    appendLittleEndian(crc, 4, into);
    appendLittleEndian(dataLength, 4, into);
    appendLittleEndian(size, 4, into);
    appendLittleEndian(entry.nameBytes.size(), 2, into);
    appendLittleEndian(entry.extra.size(), 2, into);
}

void append(Bytes& into, std::span<const std::uint8_t> bytes) {
    into.insert(into.end(), bytes.begin(), bytes.end());
}

void writeAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    platform::fs::writeAllAt(fd, bytes.data(), bytes.size(), offset);
}

// A member's stored bytes, copied from the source archive a few megabytes at a time.
void copyStored(const DocumentZIP& archive, const DocumentZIP::Range& range, int fd, std::uint64_t offset) {
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(range.count(), copyChunk)));
    for (std::uint64_t done = 0; done < range.count();) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(range.count() - done, buffer.size()));
        const std::span<std::uint8_t> chunk(buffer.data(), count);
        archive.bytes().readInto(range.lowerBound + done, chunk);
        writeAt(fd, chunk, offset + done);
        done += count;
    }
}

// Untouched members of this size are deflated again when asked.
bool isRedeflated(const DocumentZIP::Entry& entry) {
    return entry.size >= 1 && entry.size <= maximumRecompressedSize;
}

PreparedMember prepare(const DocumentZIP& archive, const DocumentZIP::Entry& entry,
                       const std::filesystem::path* replacement, bool recompressUntouched,
                       bool maximumEffort) {
    PreparedMember member{entry.method, entry.crc, static_cast<std::uint64_t>(entry.size), std::nullopt,
                          entry.compressed.count()};
    if (replacement) {
        Bytes content = readReplacement(*replacement);
        member.size = content.size();
        member.crc = DocumentZIP::crc32(content);
        member.data = entry.method == 8 ? deflateRaw(content, false) : std::move(content);
        member.dataLength = member.data->size();
    } else if (recompressUntouched && isRedeflated(entry)) {
        const Bytes content = archive.contents(entry);
        Bytes deflated = deflateRaw(content, maximumEffort && entry.size <= maximumZopfliSize);
        if (deflated.size() < member.dataLength) {
            member.dataLength = deflated.size();
            member.data = std::move(deflated);
            member.method = 8;
        }
    }
    return member;
}

// About how many bytes preparing a member holds: its content when it is replaced or deflated
// again, nothing when its stored bytes are copied.
std::uint64_t workBytes(const DocumentZIP::Entry& entry, bool replaced, bool recompressUntouched) {
    if (replaced) return static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
    if (recompressUntouched && isRedeflated(entry)) return static_cast<std::uint64_t>(entry.size);
    return 0;
}

// Members are prepared in batches of at most this many, holding at most this many bytes of
// content (a larger member alone).
constexpr std::size_t kBatchMembers = 64;
constexpr std::uint64_t kBatchBytes = 32 << 20;

template <class Work>
std::size_t batchEnd(const std::vector<DocumentZIP::Entry>& entries, std::size_t first, const Work& work) {
    std::size_t end = first;
    std::uint64_t bytes = 0;
    while (end < entries.size() && end - first < kBatchMembers) {
        const std::uint64_t next = work(entries[end]);
        if (end > first && bytes + next > kBatchBytes) break;
        bytes += next;
        ++end;
    }
    return end;
}

}  // namespace

void checkCentralDirectoryFits(std::uint64_t offset, std::uint64_t size) {
    if (offset > maximumField || size > maximumField) throw Failure::limitExceeded();
}

PreparedMembers prepareUntouched(const DocumentZIP& archive,
                                 const std::function<bool(const std::string&)>& leftOut, bool maximumEffort) {
    std::vector<const DocumentZIP::Entry*> chosen;
    std::uint64_t bytes = 0;
    for (const auto& entry : archive.entries()) {
        if (!isRedeflated(entry) || leftOut(entry.name)) continue;
        if (bytes + static_cast<std::uint64_t>(entry.size) > maximumPreparedBytes) break;
        bytes += static_cast<std::uint64_t>(entry.size);
        chosen.push_back(&entry);
    }
    std::vector<std::variant<PreparedMember, std::exception_ptr>> made(chosen.size());
    platform::concurrentPerform(chosen.size(), [&](std::size_t k) {
        try {
            made[k] = prepare(archive, *chosen[k], nullptr, true, maximumEffort);
        } catch (...) {
            made[k] = std::current_exception();
        }
    });
    PreparedMembers prepared;
    for (std::size_t k = 0; k < chosen.size(); ++k) prepared.emplace(chosen[k]->name, std::move(made[k]));
    return prepared;
}

void write(const DocumentZIP& archive, const std::filesystem::path& destination,
           const std::map<std::string, std::filesystem::path>& replacements, bool recompressUntouched,
           bool maximumEffort, const std::map<std::string, Bytes>& comments, PreparedMembers ahead) {
    const platform::fs::UniqueFd fd(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), destination.string());

    const auto& entries = archive.entries();
    const auto replacementOf = [&](const DocumentZIP::Entry& entry) -> const std::filesystem::path* {
        const auto found = replacements.find(entry.name);
        return found == replacements.end() ? nullptr : &found->second;
    };
    // What was made ahead for an untouched member, if anything.
    const auto madeAhead =
        [&](const DocumentZIP::Entry& entry) -> std::variant<PreparedMember, std::exception_ptr>* {
        if (!recompressUntouched || replacementOf(entry)) return nullptr;
        const auto found = ahead.find(entry.name);
        return found == ahead.end() ? nullptr : &found->second;
    };
    std::uint64_t offset = 0;
    Bytes directory;
    Bytes header;
    for (std::size_t first = 0; first < entries.size();) {
        const std::size_t end = batchEnd(entries, first, [&](const DocumentZIP::Entry& entry) {
            return madeAhead(entry) ? 0
                                    : workBytes(entry, replacementOf(entry) != nullptr, recompressUntouched);
        });
        // The members of a batch are deflated side by side; they are written in order, and the
        // first failure in member order is the one thrown, as if they had been done one by one.
        std::vector<PreparedMember> prepared(end - first);
        std::vector<std::exception_ptr> failures(end - first);
        platform::concurrentPerform(prepared.size(), [&](std::size_t k) {
            try {
                const auto& entry = entries[first + k];
                if (auto* made = madeAhead(entry)) {
                    if (auto* error = std::get_if<std::exception_ptr>(made)) std::rethrow_exception(*error);
                    prepared[k] = std::move(std::get<PreparedMember>(*made));
                } else {
                    prepared[k] =
                        prepare(archive, entry, replacementOf(entry), recompressUntouched, maximumEffort);
                }
            } catch (...) {
                failures[k] = std::current_exception();
            }
        });
        for (std::size_t k = 0; k < prepared.size(); ++k) {
            const auto& entry = entries[first + k];
            platform::checkCancellation();
            const auto replacedComment = comments.find(entry.name);
            const Bytes& comment =
                replacedComment != comments.end() ? replacedComment->second : entry.comment;
            if (comment.size() > maximumComment) throw Failure::limitExceeded();
            if (failures[k]) std::rethrow_exception(failures[k]);
            auto& [method, crc, size, data, dataLength] = prepared[k];
            if (offset > maximumField || dataLength > maximumField || size > maximumField)
                throw Failure::limitExceeded();

            const auto flags = static_cast<std::uint16_t>(entry.flags & keptFlags);
            header.clear();
            appendLittleEndian(0x04034B50, 4, header);
            appendCommonFields(header, flags, method, entry, crc, dataLength, size);
            append(header, entry.nameBytes);
            append(header, entry.extra);
            writeAt(fd.get(), header, offset);
            if (data)
                writeAt(fd.get(), *data, offset + header.size());
            else
                copyStored(archive, entry.compressed, fd.get(), offset + header.size());
            // Written out: its bytes need not wait for the rest of the batch.
            data.reset();

            appendLittleEndian(0x02014B50, 4, directory);
            appendLittleEndian(entry.madeBy, 2, directory);
            appendCommonFields(directory, flags, method, entry, crc, dataLength, size);
            appendLittleEndian(comment.size(), 2, directory);
            appendLittleEndian(0, 2, directory);  // disk number start
            appendLittleEndian(0, 2, directory);  // internal attributes
            appendLittleEndian(entry.external, 4, directory);
            appendLittleEndian(offset, 4, directory);
            append(directory, entry.nameBytes);
            append(directory, entry.extra);
            append(directory, comment);
            offset += header.size() + dataLength;
        }
        first = end;
    }

    const auto directorySize = directory.size();
    checkCentralDirectoryFits(offset, directorySize);
    const auto count = archive.entries().size();
    appendLittleEndian(0x06054B50, 4, directory);
    appendLittleEndian(0, 4, directory);  // this disk and the directory's disk
    appendLittleEndian(count, 2, directory);
    appendLittleEndian(count, 2, directory);
    appendLittleEndian(directorySize, 4, directory);
    appendLittleEndian(offset, 4, directory);
    appendLittleEndian(archive.comment().size(), 2, directory);
    append(directory, archive.comment());
    writeAt(fd.get(), directory, offset);
    if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category(), destination.string());
}

Bytes deflateRaw(std::span<const std::uint8_t> data, bool zopfli) {
    platform::checkCancellation();
    if (zopfli && !data.empty()) {
        if (const auto stream = Deflate::zopfliZlib(data, 5); stream && stream->size() > 6) {
            platform::checkCancellation();
            return Bytes(stream->begin() + 2, stream->end() - 4);
        }
    }
    // zlib's raw stream at level 9 and memLevel 9 is the zlib stream of the same settings without
    // its 2-byte header and 4-byte Adler-32 trailer.
    if (data.empty()) return emptyRawStream;
    const auto stream = Deflate::compress(data, 9, Deflate::Strategy::standard);
    if (!stream || stream->size() <= 6) throw Failure::malformed();
    return Bytes(stream->begin() + 2, stream->end() - 4);
}

}  // namespace zorvane::DocumentZIPWriter
