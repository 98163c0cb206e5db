/*
 * Reads a ZIP archive from a regular file or an in-memory buffer, and checks the whole central
 * directory before any member is read. open and parse wrap the bytes in a shared ByteSource.
 * parseSource finds the end record, loads the directory into one buffer, and checks each central
 * record against its local header and the size limits. It then refuses overlapping data and files
 * that shadow folders. contents reads a member's compressed range back from the same source,
 * inflates it to its declared size and checks its CRC-32.
 */
#include "engine/formats/documents/document_zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "engine/common/utf8.h"
#include "engine/formats/documents/composed_form.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = DocumentZIP::Bytes;
using Failure = DocumentZIP::Failure;

constexpr std::uint32_t endSignature = 0x06054B50;
constexpr std::uint32_t centralSignature = 0x02014B50;
constexpr std::uint32_t localSignature = 0x04034B50;
// Fixed lengths of the end record, a central record and a local header, before their
// variable-length fields.
constexpr std::uint64_t endRecordLength = 22;
constexpr std::uint64_t centralRecordLength = 46;
constexpr std::uint64_t localHeaderLength = 30;
// The end record lies within its longest possible comment, 65 535 bytes, plus its own 22 bytes of
// the file's end.
constexpr std::uint64_t endSearchWindow = 65'535 + endRecordLength;
// Bits 1 and 2 carry deflate options, bit 3 a data descriptor and bit 11 UTF-8 names. Bit 0,
// encryption, is tested before this mask.
constexpr std::uint16_t allowedFlags = 0x080E;  // bits 1, 2, 3 and 11
constexpr std::uint16_t dataDescriptorFlag = 0x0008;

// Little-endian fields of a buffer that holds the archive's bytes from base on.
class Window {
public:
    Window(std::span<const std::uint8_t> data, std::uint64_t base) : data_(data), base_(base) {}

    std::uint64_t at(std::uint64_t position, int count) const {
        return DocumentZIP::readLittleEndian(relative(position), count, data_);
    }
    std::span<const std::uint8_t> bytes(std::uint64_t position, std::uint64_t count) const {
        const std::uint64_t offset = static_cast<std::uint64_t>(relative(position));
        // A position before base comes back as -1, so the cast makes a huge offset that fails the
        // first test. The second test subtracts so that a huge count cannot wrap.
        if (offset > data_.size() || count > data_.size() - offset) throw Failure::malformed();
        return data_.subspan(offset, count);
    }

private:
    std::int64_t relative(std::uint64_t position) const {
        return position < base_ ? -1 : static_cast<std::int64_t>(position - base_);
    }
    std::span<const std::uint8_t> data_;
    std::uint64_t base_;
};

// The central extra field as (id, length, data) blocks: ZIP64 information and blocks running past
// the field are refused.
void walkExtraField(std::span<const std::uint8_t> extra) {
    std::size_t position = 0;
    while (position < extra.size()) {
        // Each block needs 4 header bytes. A leftover of 1 to 3 bytes is malformed, while a block
        // length running past the field is only unsupported.
        if (extra.size() - position < 4) throw Failure::malformed();
        const auto id = DocumentZIP::readLittleEndian(static_cast<std::int64_t>(position), 2, extra);
        const auto length = DocumentZIP::readLittleEndian(static_cast<std::int64_t>(position) + 2, 2, extra);
        // Id 1 is the ZIP64 extended information block.
        if (id == 1) throw Failure::refused(Failure::Feature::zip64);
        if (length > extra.size() - position - 4) throw Failure::unsupported();
        position += 4 + length;
    }
}

// A file member whose name is also a leading run of another member's path.
void checkFolderConflicts(const std::vector<DocumentZIP::Entry>& entries) {
    std::unordered_set<std::string_view> files;
    for (const auto& entry : entries)
        if (entry.name.empty() || entry.name.back() != '/') files.insert(entry.name);
    for (const auto& entry : entries) {
        const std::string_view name = entry.name;
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        // Splits on '/' and drops empty parts: "a/b/c.txt" gives a, b and c.txt.
        while (start <= name.size()) {
            const std::size_t slash = std::min(name.find('/', start), name.size());
            if (slash > start) parts.push_back(name.substr(start, slash - start));
            start = slash + 1;
        }
        std::string run;
        // Only the leading runs are looked up, not the full name: for "a/b/c.txt" these are "a"
        // and "a/b", and a file member named either one fails.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i > 0) run += '/';
            run += parts[i];
            if (files.contains(run)) throw Failure::malformed();
        }
    }
}

void checkOverlaps(const std::vector<DocumentZIP::Entry>& entries) {
    std::vector<DocumentZIP::Range> ranges;
    ranges.reserve(entries.size());
    for (const auto& entry : entries) ranges.push_back(entry.compressed);
    // After sorting by start, each range must begin at or after the previous range's end. An empty
    // member that starts inside another member's data also counts as overlapping.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.lowerBound < b.lowerBound; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].lowerBound < ranges[i - 1].upperBound)
            throw Failure::refused(Failure::Feature::overlappingEntries);
}

std::uint16_t u16(std::uint64_t value) {
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> DocumentZIP::Failure::refusedKind() const {
    switch (feature_) {
        case Feature::none:
            break;
        case Feature::zip64:
            return "ZIP64";
        case Feature::encryption:
            return "encrypted ZIP";
        case Feature::symbolicLink:
            return "ZIP with symbolic links";
        case Feature::overlappingEntries:
            return "ZIP with overlapping entries";
        case Feature::implausibleCompression:
            return "ZIP bomb";
    }
    return std::nullopt;
}

const char* DocumentZIP::Failure::what() const noexcept {
    switch (kind_) {
        case Case::malformed:
            return "malformed";
        case Case::unsupported:
            return "unsupported";
        case Case::limitExceeded:
            return "limitExceeded";
        case Case::checksum:
            return "checksum";
    }
    return "malformed";
}

DocumentZIP::ByteSource::ByteSource(Bytes memory, platform::fs::UniqueFd fd, std::uint64_t size)
    : memory_(std::move(memory)), fd_(std::move(fd)), size_(size) {}

std::shared_ptr<const DocumentZIP::ByteSource> DocumentZIP::ByteSource::inMemory(Bytes bytes) {
    const auto size = bytes.size();
    return std::make_shared<const ByteSource>(std::move(bytes), platform::fs::UniqueFd(), size);
}

std::shared_ptr<const DocumentZIP::ByteSource> DocumentZIP::ByteSource::fromFile(platform::fs::UniqueFd fd,
                                                                                 std::uint64_t size) {
    return std::make_shared<const ByteSource>(Bytes(), std::move(fd), size);
}

// Bounds are checked against the size captured at open, not the file's current length; a file that
// has shrunk since then gives a short read and fails as malformed.
void DocumentZIP::ByteSource::readInto(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset > size_ || into.size() > size_ - offset) throw Failure::malformed();
    if (into.empty()) return;
    if (fd_) {
        const auto got = platform::fs::readUpToAt(fd_.get(), into.data(), into.size(), offset);
        if (got != into.size()) throw Failure::malformed();
    } else {
        std::memcpy(into.data(), memory_.data() + offset, into.size());
    }
    // A relaxed atomic add, because this const method counts on a shared source and the count
    // orders no other memory.
    bytesRead_.fetch_add(into.size(), std::memory_order_relaxed);
}

Bytes DocumentZIP::ByteSource::read(std::uint64_t offset, std::uint64_t count) const {
    if (offset > size_ || count > size_ - offset) throw Failure::malformed();
    Bytes bytes(count);
    readInto(offset, bytes);
    return bytes;
}

DocumentZIP DocumentZIP::open(const std::filesystem::path& url) {
    // statNoFollow makes a symbolic link to an archive fail the isRegular test.
    const auto status = platform::fs::statNoFollow(url);
    const auto inRange = [](std::int64_t size) {
        return size >= static_cast<std::int64_t>(endRecordLength) &&
               static_cast<std::uint64_t>(size) <= maximumArchiveSize;
    };
    if (!status.isRegular() || !inRange(status.size)) throw Failure::limitExceeded();
    auto fd = platform::fs::openRegularFile(url);
    // The size of what was actually opened is the one the archive is read at.
    const auto opened = platform::fs::statDescriptor(fd.get());
    if (!inRange(opened.size)) throw Failure::limitExceeded();
    return parseSource(ByteSource::fromFile(std::move(fd), static_cast<std::uint64_t>(opened.size)));
}

DocumentZIP DocumentZIP::parse(Bytes bytes) {
    return parseSource(ByteSource::inMemory(std::move(bytes)));
}

DocumentZIP DocumentZIP::parseSource(std::shared_ptr<const ByteSource> source) {
    const std::uint64_t size = source->size();
    // Checked here too, because parse reaches this point without open's test.
    if (size < endRecordLength || size > maximumArchiveSize) throw Failure::limitExceeded();

    // The end record: the highest signature whose comment ends exactly at the end of the file.
    const std::uint64_t windowLength = std::min(size, endSearchWindow);
    const std::uint64_t windowStart = size - windowLength;
    const Bytes tail = source->read(windowStart, windowLength);
    std::optional<std::uint64_t> found;
    // p runs from windowLength - 22 down to 0, so the highest start is tested first, and the
    // comment-length check rejects a signature that only occurs inside a comment or data. For a
    // 100-byte file with no comment, the window is 100 bytes and p = 78 matches, since 78 + 22 + 0
    // = 100.
    for (std::uint64_t p = windowLength - endRecordLength + 1; p-- > 0;) {
        if (readLittleEndian(static_cast<std::int64_t>(p), 4, tail) == endSignature &&
            p + endRecordLength + readLittleEndian(static_cast<std::int64_t>(p) + 20, 2, tail) ==
                windowLength) {
            found = p;
            break;
        }
    }
    if (!found) throw Failure::malformed();
    const std::uint64_t endOffset = windowStart + *found;
    const Window end(tail, windowStart);

    // Both disk numbers must be zero, and the entries on this disk must equal the total, so
    // multi-disk archives are unsupported.
    if (end.at(endOffset + 4, 2) != 0 || end.at(endOffset + 6, 2) != 0) throw Failure::unsupported();
    const auto total = end.at(endOffset + 10, 2);
    if (end.at(endOffset + 8, 2) != total) throw Failure::unsupported();
    if (total > maximumEntries) throw Failure::limitExceeded();
    const auto directorySize = end.at(endOffset + 12, 4);
    const auto directoryOffset = end.at(endOffset + 16, 4);
    // The directory must end exactly where the end record starts, leaving no bytes between them.
    if (directoryOffset > endOffset || directorySize != endOffset - directoryOffset)
        throw Failure::unsupported();

    // Everything from the central directory to the end of the file, in one buffer.
    Bytes directoryBytes;
    // When the directory starts inside the window, the tail already holds it; otherwise only the
    // gap before the window is read, and the tail is appended to it.
    if (directoryOffset >= windowStart) {
        const auto from = tail.begin() + static_cast<std::ptrdiff_t>(directoryOffset - windowStart);
        directoryBytes.assign(from, tail.end());
    } else {
        directoryBytes = source->read(directoryOffset, windowStart - directoryOffset);
        directoryBytes.insert(directoryBytes.end(), tail.begin(), tail.end());
    }
    const Window directory(directoryBytes, directoryOffset);

    DocumentZIP archive;
    archive.entries_.reserve(total);
    // Names are deduplicated by their NFC form, so two encodings of one accented name count as the
    // same member.
    std::unordered_set<std::string> seenNames;
    std::uint64_t sizes = 0;
    std::uint64_t position = directoryOffset;
    Bytes local;
    for (std::uint64_t index = 0; index < total; ++index) {
        platform::checkCancellation();
        Entry entry;
        if (directory.at(position, 4) != centralSignature) throw Failure::malformed();
        entry.madeBy = u16(directory.at(position + 4, 2));
        entry.flags = u16(directory.at(position + 8, 2));
        if ((entry.flags & 1) != 0) throw Failure::refused(Failure::Feature::encryption);
        if ((entry.flags & ~allowedFlags) != 0) throw Failure::unsupported();
        entry.method = u16(directory.at(position + 10, 2));
        // Only methods 0 (stored) and 8 (deflate) pass, because clearing bit 3 leaves zero for
        // exactly those two.
        if ((entry.method & 0xFFF7) != 0) throw Failure::unsupported();
        if (directory.at(position + 34, 2) != 0) throw Failure::unsupported();
        entry.time = u16(directory.at(position + 12, 2));
        entry.date = u16(directory.at(position + 14, 2));
        entry.crc = static_cast<std::uint32_t>(directory.at(position + 16, 4));
        const auto compressedSize = directory.at(position + 20, 4);
        // The ZIP64 marker: the real size is in an extra field this reader refuses.
        if (compressedSize == 0xFFFFFFFF) throw Failure::refused(Failure::Feature::zip64);
        const auto uncompressedSize = directory.at(position + 24, 4);
        if (uncompressedSize > maximumMemberSize) throw Failure::limitExceeded();
        // Deflated members larger than compressionRatioFloor may not expand more than
        // maximumCompressionRatio times. A compressed size of zero counts as 1, so the division is
        // never by zero.
        if (entry.method == 8 && uncompressedSize > compressionRatioFloor &&
            uncompressedSize / std::max<std::uint64_t>(compressedSize, 1) > maximumCompressionRatio)
            throw Failure::refused(Failure::Feature::implausibleCompression);
        // A running total of declared sizes, checked after each member, bounds the output of the
        // whole archive.
        sizes += uncompressedSize;
        if (sizes > maximumTotalSize) throw Failure::limitExceeded();
        entry.size = static_cast<std::int64_t>(uncompressedSize);

        const auto nameLength = directory.at(position + 28, 2);
        const auto extraLength = directory.at(position + 30, 2);
        const auto commentLength = directory.at(position + 32, 2);
        const auto name = directory.bytes(position + centralRecordLength, nameLength);
        if (!isValidUTF8(name)) throw Failure::malformed();
        entry.nameBytes.assign(name.begin(), name.end());
        entry.name.assign(name.begin(), name.end());
        if (!isSafeEntryName(entry.name)) throw Failure::malformed();
        if (!seenNames.insert(composedForm(entry.name)).second) throw Failure::malformed();
        const auto extra = directory.bytes(position + centralRecordLength + nameLength, extraLength);
        walkExtraField(extra);
        entry.extra.assign(extra.begin(), extra.end());
        entry.external = static_cast<std::uint32_t>(directory.at(position + 38, 4));
        // When set, the upper 16 bits hold a Unix mode: 0xA000 is a symbolic link, 0x4000 a folder
        // and 0x8000 a regular file, while 0 gives no type.
        const auto fileType = (entry.external >> 16) & 0xF000;
        if (fileType == 0xA000) throw Failure::refused(Failure::Feature::symbolicLink);
        if (fileType != 0 && fileType != 0x4000 && fileType != 0x8000) throw Failure::unsupported();

        // The local header must repeat the central record; its name is read in the same call.
        const auto localOffset = directory.at(position + 42, 4);
        // The header must start inside the file. The read is cut at the file's end, so a truncated
        // header fails in the bounded Window reads rather than in readInto.
        if (localOffset >= size) throw Failure::malformed();
        local.resize(std::min<std::uint64_t>(localHeaderLength + nameLength, size - localOffset));
        source->readInto(localOffset, local);
        const Window header(local, localOffset);
        if (header.at(localOffset, 4) != localSignature) throw Failure::malformed();
        if (header.at(localOffset + 6, 2) != entry.flags || header.at(localOffset + 8, 2) != entry.method)
            throw Failure::malformed();
        // With a data descriptor the local CRC and sizes may be zero, so they are compared only
        // when there is none.
        if ((entry.flags & dataDescriptorFlag) == 0 && (header.at(localOffset + 14, 4) != entry.crc ||
                                                        header.at(localOffset + 18, 4) != compressedSize ||
                                                        header.at(localOffset + 22, 4) != uncompressedSize))
            throw Failure::malformed();
        const auto localNameLength = header.at(localOffset + 26, 2);
        const auto localExtraLength = header.at(localOffset + 28, 2);
        if (localNameLength != nameLength) throw Failure::malformed();
        const auto localName = header.bytes(localOffset + localHeaderLength, localNameLength);
        if (!std::equal(localName.begin(), localName.end(), name.begin(), name.end()))
            throw Failure::malformed();

        const std::uint64_t dataStart = localOffset + localHeaderLength + localNameLength + localExtraLength;
        entry.compressed = Range{dataStart, dataStart + compressedSize};
        // The data must end before the central directory begins, which also keeps it inside the
        // file.
        if (entry.compressed.upperBound > directoryOffset) throw Failure::malformed();

        const auto comment =
            directory.bytes(position + centralRecordLength + nameLength + extraLength, commentLength);
        entry.comment.assign(comment.begin(), comment.end());
        position += centralRecordLength + nameLength + extraLength + commentLength;
        archive.entries_.push_back(std::move(entry));
    }
    // After the last record the walk must land exactly on the end record, so any leftover or
    // missing bytes fail.
    if (position != endOffset) throw Failure::malformed();

    checkOverlaps(archive.entries_);
    checkFolderConflicts(archive.entries_);
    // The comment is everything after the end record's fixed part, and the search proved that its
    // length equals the declared comment length.
    archive.comment_.assign(tail.begin() + static_cast<std::ptrdiff_t>(*found + endRecordLength), tail.end());
    // The archive keeps the source, so the opened file stays readable for later contents calls.
    archive.source_ = std::move(source);
    return archive;
}

// A linear search by exact bytes, not by NFC form; a name that is not present fails as malformed.
Bytes DocumentZIP::extract(std::string_view name) const {
    for (const auto& entry : entries_)
        if (entry.name == name) return contents(entry);
    throw Failure::malformed();
}

Bytes DocumentZIP::contents(const Entry& entry) const {
    platform::checkCancellation();
    if (entry.compressed.upperBound < entry.compressed.lowerBound) throw Failure::malformed();
    Bytes data = source_->read(entry.compressed.lowerBound, entry.compressed.count());
    Bytes result;
    if (entry.method == 0) {
        // A stored member's data must be exactly its declared size.
        if (entry.size < 0 || data.size() != static_cast<std::uint64_t>(entry.size))
            throw Failure::malformed();
        result = std::move(data);
    } else if (entry.method == 8) {
        result = inflateRaw(data, entry.size);
    } else {
        throw Failure::unsupported();
    }
    // The CRC covers the uncompressed result, and a mismatch throws the checksum case.
    if (crc32(result) != entry.crc) throw Failure::checksum();
    return result;
}

bool DocumentZIP::isSafeEntryName(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    // Backslash, colon and NUL are refused; the explicit length of 3 keeps the NUL in the set.
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    // Walks the parts between slashes. "." or ".." anywhere fails, and an empty part fails unless
    // it is the last, so "a/" passes as a folder but "a//b" does not.
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        if (part.empty()) return false;
        start = slash + 1;
    }
}

std::uint64_t DocumentZIP::readLittleEndian(std::int64_t offset, int count,
                                            std::span<const std::uint8_t> data) {
    // The bounds are tested with subtraction so that offset + count cannot overflow, and count
    // must be 1 to 8 to fit a uint64.
    if (offset < 0 || count < 1 || count > 8 || static_cast<std::uint64_t>(offset) > data.size() ||
        static_cast<std::uint64_t>(count) > data.size() - static_cast<std::uint64_t>(offset))
        throw Failure::malformed();
    std::uint64_t value = 0;
    for (int i = count; i-- > 0;)
        value = (value << 8) | data[static_cast<std::size_t>(offset) + static_cast<std::size_t>(i)];
    return value;
}

Bytes DocumentZIP::slice(std::int64_t offset, std::int64_t length, std::span<const std::uint8_t> data) {
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > data.size() ||
        static_cast<std::uint64_t>(length) > data.size() - static_cast<std::uint64_t>(offset))
        throw Failure::malformed();
    const auto from = data.begin() + offset;
    return Bytes(from, from + length);
}

// The output buffer is exactly the declared size, so one Z_FINISH call either fills it or fails.
// The stream must end there, having used every input byte, with output neither short nor extra.
Bytes DocumentZIP::inflateRaw(std::span<const std::uint8_t> data, std::int64_t size) {
    if (size > static_cast<std::int64_t>(maximumMemberSize)) throw Failure::limitExceeded();
    if (size < 0 || data.size() > std::numeric_limits<uInt>::max()) throw Failure::malformed();
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw Failure::malformed();
    // An empty member still gets one byte, so out.data() points at real storage; the result is
    // resized back to size at the end.
    Bytes out(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = ::inflate(&stream, Z_FINISH);
    const bool complete = result == Z_STREAM_END && stream.total_out == static_cast<uLong>(size) &&
                          stream.total_in == static_cast<uLong>(data.size());
    inflateEnd(&stream);
    if (!complete) throw Failure::malformed();
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::uint32_t DocumentZIP::crc32(std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

void appendLittleEndian(std::uint64_t value, int count, std::vector<std::uint8_t>& into) {
    for (int i = 0; i < count; ++i) into.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace zorvane
