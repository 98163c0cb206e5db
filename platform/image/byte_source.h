#pragma once

// The bytes an image source reads: a regular file read with pread (a mapping of a user's file
// would kill the process if the file were truncated under it) or bytes held in memory. Reads
// never throw: an I/O error reads as the end of the data, which the decoders report as an
// incomplete image.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/fs/unique_fd.h"

namespace platform::image {

// One state of a file: its identity, size and times. A file rewritten or replaced since reads as
// another state.
struct FileState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const FileState&) const = default;
};

class ByteSource {
public:
    // Opens a regular file (never through a link, never a FIFO or device). Throws what
    // platform::fs::openRegularFile throws.
    static std::shared_ptr<const ByteSource> file(const std::filesystem::path& path);
    static std::shared_ptr<const ByteSource> memory(std::vector<std::uint8_t> bytes);
    // Bytes the caller holds and keeps, unchanged, for as long as the source lives: nothing copied.
    static std::shared_ptr<const ByteSource> borrowed(std::span<const std::uint8_t> bytes);
    // length bytes of parent from offset (fewer when parent ends sooner), read as a source of
    // their own: an image held inside another file.
    static std::shared_ptr<const ByteSource> slice(std::shared_ptr<const ByteSource> parent,
                                                   std::uint64_t offset, std::uint64_t length);

    // The size when the source was opened.
    std::uint64_t size() const { return size_; }
    // The file's state when it was opened; none for bytes in memory and slices.
    const std::optional<FileState>& fileState() const { return fileState_; }
    // Up to count bytes at offset; fewer at the end of the data or on a read error.
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const noexcept;
    // Exactly count bytes at offset, or false.
    bool readExact(std::uint64_t offset, std::uint8_t* out, std::size_t count) const noexcept {
        return read(offset, out, count) == count;
    }

    ByteSource(fs::UniqueFd fd, std::uint64_t size, std::optional<FileState> state = std::nullopt)
        : fd_(std::move(fd)), size_(size), fileState_(state) {}
    explicit ByteSource(std::vector<std::uint8_t> bytes)
        : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}
    explicit ByteSource(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
    ByteSource(std::shared_ptr<const ByteSource> parent, std::uint64_t offset, std::uint64_t size)
        : parent_(std::move(parent)), base_(offset), size_(size) {}

private:
    fs::UniqueFd fd_;
    std::vector<std::uint8_t> bytes_;
    const std::uint8_t* data_ = nullptr;  // the bytes in memory, held or borrowed
    std::shared_ptr<const ByteSource> parent_;
    std::uint64_t base_ = 0;
    std::uint64_t size_ = 0;
    std::optional<FileState> fileState_;
};

// A sequential reader with a read-ahead window, for the decoders' stream callbacks and the
// structure walks (chunk and block headers are read a few bytes at a time).
class SequentialReader {
public:
    explicit SequentialReader(const ByteSource& source, std::uint64_t offset = 0)
        : source_(source), position_(offset) {}

    std::uint64_t position() const { return position_; }
    void seek(std::uint64_t offset) { position_ = offset; }
    void skip(std::uint64_t count) { position_ += count; }
    // Up to count bytes; fewer only at the end of the data.
    std::size_t read(std::uint8_t* out, std::size_t count);
    bool readExact(std::uint8_t* out, std::size_t count) { return read(out, count) == count; }
    // One byte, or -1 at the end.
    int readByte() {
        std::uint8_t b;
        return read(&b, 1) == 1 ? b : -1;
    }

private:
    static constexpr std::size_t windowSize = 64 * 1024;
    const ByteSource& source_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
};

// A byte stream assembled from literal bytes and ranges of a source, for feeding a decoder a
// stream that differs from the file (one APNG frame as a PNG, one GIF frame with its terminator).
// A range shorter than announced (the file ended) just ends early.
class SyntheticStream {
public:
    explicit SyntheticStream(const ByteSource& source) : source_(source) {}

    void appendBytes(std::span<const std::uint8_t> bytes);
    void appendRange(std::uint64_t offset, std::uint64_t length);
    // Called with each range's bytes as they are read, for checksums kept by the caller.
    void setRangeObserver(
        std::function<void(std::size_t rangeIndex, std::span<const std::uint8_t>)> observer);

    // Up to count bytes; fewer only at the end of the stream.
    std::size_t read(std::uint8_t* out, std::size_t count);
    std::uint64_t size() const;

private:
    struct Segment {
        std::variant<std::vector<std::uint8_t>, std::pair<std::uint64_t, std::uint64_t>> content;
        std::size_t rangeIndex = 0;
        std::uint64_t length() const;
    };
    const ByteSource& source_;
    std::vector<Segment> segments_;
    std::size_t ranges_ = 0;
    std::size_t current_ = 0;
    std::uint64_t offsetInCurrent_ = 0;
    std::function<void(std::size_t, std::span<const std::uint8_t>)> observer_;
};

}  // namespace platform::image
