/*
 * Writes the MP4 output sequentially through a buffer of up to one mebibyte. Appends that would
 * overflow it flush first, and appends of a buffer's length or more go straight to the file.
 * flushed_ tracks the length on disk and offset_ the logical end. overwrite splits a patch between
 * the two, and synchronize flushes before fsync.
 */
#include "engine/video-containers/mp4_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/formats/video-containers/webm_failure.h"
#include "platform/fs/regular_file.h"

namespace zorvane {

namespace {

// 1 << 20 = 1,048,576 bytes.
constexpr std::size_t bufferLength = 1 << 20;

}  // namespace

MP4Output::MP4Output(const std::filesystem::path& path)
    : file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)) {
    if (!file_) throw WebMFailure::encodingFailed();
    buffer_.reserve(bufferLength);
}

void MP4Output::append(std::span<const std::uint8_t> bytes) {
    // Flushing first keeps bytes in order on disk before a direct write or a buffer refill.
    if (buffer_.size() + bytes.size() > bufferLength) flush();
    if (bytes.size() >= bufferLength) {
        // Large blocks skip the copy into the buffer; the buffer is empty here, so the write lands
        // at flushed_.
        platform::fs::writeAllAt(file_.get(), bytes.data(), bytes.size(), flushed_);
        flushed_ += bytes.size();
    } else {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    offset_ += bytes.size();
}

void MP4Output::overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    // Written with a subtraction so at + size cannot overflow. The patch must lie wholly within
    // bytes already appended.
    if (at > offset_ || bytes.size() > offset_ - at) throw WebMFailure::encodingFailed();
    // What is still buffered is patched there; the rest on disk.
    const std::uint64_t onDisk = at < flushed_ ? std::min<std::uint64_t>(bytes.size(), flushed_ - at) : 0;
    if (onDisk > 0) platform::fs::writeAllAt(file_.get(), bytes.data(), static_cast<std::size_t>(onDisk), at);
    if (onDisk < bytes.size()) {
        const auto into = static_cast<std::ptrdiff_t>(at + onDisk - flushed_);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(onDisk), bytes.end(), buffer_.begin() + into);
    }
}

void MP4Output::flush() {
    if (buffer_.empty()) return;
    // The buffer always continues the file at flushed_, so a positional write there is correct.
    platform::fs::writeAllAt(file_.get(), buffer_.data(), buffer_.size(), flushed_);
    flushed_ += buffer_.size();
    buffer_.clear();
}

void MP4Output::synchronize() {
    flush();
    // Reports the failed fsync's errno as std::system_error.
    if (::fsync(file_.get()) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace zorvane
