#pragma once

// The strict ZIP reader of Office and iWork documents. It accepts one small, well-understood subset
// of ZIP (one disk, no ZIP64, stored or deflated members, no encryption, safe and unique UTF-8
// names, no overlapping data) and refuses everything else instead of guessing. A file is read
// through its descriptor on demand, so listing even a large archive reads only its tail and the
// members' local headers.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/unique_fd.h"

namespace zorvane {

class DocumentZIP {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The one error of the archive reader and writer and of the iWork archive codec.
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t { malformed, unsupported, limitExceeded, checksum };
        // The ZIP features an unsupported archive was refused for, where one is to blame.
        enum class Feature : std::uint8_t {
            none,
            zip64,
            encryption,
            symbolicLink,
            overlappingEntries,
            implausibleCompression,  // a member declaring far more than deflate makes of its data
        };

        explicit Failure(Case kind, Feature feature = Feature::none) noexcept
            : kind_(kind), feature_(feature) {}
        static Failure malformed() noexcept { return Failure(Case::malformed); }
        static Failure unsupported() noexcept { return Failure(Case::unsupported); }
        static Failure limitExceeded() noexcept { return Failure(Case::limitExceeded); }
        static Failure checksum() noexcept { return Failure(Case::checksum); }
        // unsupported, for an archive that uses a feature this reader refuses.
        static Failure refused(Feature feature) noexcept { return Failure(Case::unsupported, feature); }

        Case kind() const noexcept { return kind_; }
        Feature feature() const noexcept { return feature_; }
        // What kind of archive it is, named by the refused feature ("ZIP64", "encrypted ZIP", …);
        // none without one.
        std::optional<std::string> refusedKind() const;
        const char* what() const noexcept override;
        bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_; }

    private:
        Case kind_;
        Feature feature_;
    };

    // Where a member's compressed bytes lie in the archive: [lowerBound, upperBound).
    struct Range {
        std::uint64_t lowerBound = 0;
        std::uint64_t upperBound = 0;
        std::uint64_t count() const { return upperBound - lowerBound; }
        bool operator==(const Range&) const = default;
    };

    // One member, as its central-directory record describes it.
    struct Entry {
        std::string name;          // valid UTF-8
        Bytes nameBytes;           // exactly as stored
        std::uint16_t method = 0;  // 0 stored, 8 deflated
        std::uint16_t flags = 0;
        std::uint16_t time = 0;
        std::uint16_t date = 0;
        std::uint32_t crc = 0;
        std::int64_t size = 0;  // uncompressed
        Range compressed;
        std::uint32_t external = 0;
        std::uint16_t madeBy = 0;
        Bytes extra;    // of the central record
        Bytes comment;  // of the central record
        bool operator==(const Entry&) const = default;
    };

    // The archive's bytes: a file opened at a fixed size and read with pread, or a buffer in
    // memory. Safe to read from several threads at once. Counts the bytes it hands out, so tests
    // can show how little of a large file a listing touches.
    class ByteSource {
    public:
        static std::shared_ptr<const ByteSource> inMemory(Bytes bytes);
        static std::shared_ptr<const ByteSource> fromFile(platform::fs::UniqueFd fd, std::uint64_t size);

        std::uint64_t size() const { return size_; }
        // count bytes at offset. A range outside the source, or a file that ended early because it
        // shrank after it was opened, is malformed; a read error is thrown as std::system_error.
        Bytes read(std::uint64_t offset, std::uint64_t count) const;
        void readInto(std::uint64_t offset, std::span<std::uint8_t> into) const;
        std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

        ByteSource(Bytes memory, platform::fs::UniqueFd fd, std::uint64_t size);

    private:
        Bytes memory_;
        platform::fs::UniqueFd fd_;
        std::uint64_t size_;
        mutable std::atomic<std::uint64_t> bytesRead_{0};
    };

    static constexpr std::uint64_t maximumArchiveSize = 2'147'483'648;
    static constexpr std::uint64_t maximumMemberSize = 536'870'912;
    static constexpr std::uint64_t maximumTotalSize = 2'147'483'648;
    static constexpr std::size_t maximumEntries = 19'999;
    // Deflate never makes more than this many bytes of one stored byte (a 258-byte match in two
    // bits): a member above the floor that declares more cannot be what it says and is refused
    // before anything is inflated. What a member may expand to is bounded by the byte budgets above,
    // on its declared size and on what inflating makes, which stops there.
    static constexpr std::uint64_t maximumCompressionRatio = 1032;
    static constexpr std::uint64_t compressionRatioFloor = 16'777'216;

    // Reads and parses a file. The file system's own errors are passed on; a path that is not a
    // regular file of 22 bytes to 2 GiB is limitExceeded.
    static DocumentZIP open(const std::filesystem::path& url);
    // Parses an archive held in memory.
    static DocumentZIP parse(Bytes bytes);

    const ByteSource& bytes() const { return *source_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // Every byte after the end record (at most 65,535).
    const Bytes& comment() const { return comment_; }

    // The uncompressed bytes of the first member with that name; malformed when there is none.
    Bytes extract(std::string_view name) const;
    // The uncompressed bytes of one entry, checked against its size and CRC-32.
    Bytes contents(const Entry& entry) const;

    // Not empty, not absolute, no backslash, colon or NUL, no "." or ".." part, and no empty part
    // except a trailing one (a folder entry's "/").
    static bool isSafeEntryName(std::string_view name);

    // Bounded reads: a negative offset or a range outside the data is malformed.
    static std::uint64_t readLittleEndian(std::int64_t offset, int count, std::span<const std::uint8_t> data);
    static Bytes slice(std::int64_t offset, std::int64_t length, std::span<const std::uint8_t> data);
    // Raw deflate data that must inflate, in one call, to exactly size bytes and use all its input.
    static Bytes inflateRaw(std::span<const std::uint8_t> data, std::int64_t size);
    static std::uint32_t crc32(std::span<const std::uint8_t> data);

private:
    DocumentZIP() = default;
    static DocumentZIP parseSource(std::shared_ptr<const ByteSource> source);

    std::shared_ptr<const ByteSource> source_;
    std::vector<Entry> entries_;
    Bytes comment_;
};

// Appends the low count bytes of value, low byte first.
void appendLittleEndian(std::uint64_t value, int count, std::vector<std::uint8_t>& into);

}  // namespace zorvane

template <>
struct std::hash<zorvane::DocumentZIP::Failure> {
    std::size_t operator()(const zorvane::DocumentZIP::Failure& f) const noexcept {
        return static_cast<std::size_t>(f.kind());
    }
};
