#include "platform/image/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs/regular_file.h"

namespace platform::image {

std::shared_ptr<const ByteSource> ByteSource::file(const std::filesystem::path& path) {
    fs::UniqueFd fd = fs::openRegularFile(path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    const FileState state{static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino),
                          size,
                          status.st_mtim.tv_sec,
                          status.st_mtim.tv_nsec,
                          status.st_ctim.tv_sec,
                          status.st_ctim.tv_nsec};
    return std::make_shared<const ByteSource>(std::move(fd), size, state);
}

std::shared_ptr<const ByteSource> ByteSource::memory(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const ByteSource>(std::move(bytes));
}

std::shared_ptr<const ByteSource> ByteSource::borrowed(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const ByteSource>(bytes);
}

std::shared_ptr<const ByteSource> ByteSource::slice(std::shared_ptr<const ByteSource> parent,
                                                    std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t available = offset < parent->size() ? parent->size() - offset : 0;
    return std::make_shared<const ByteSource>(std::move(parent), offset, std::min(length, available));
}

std::size_t ByteSource::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const noexcept {
    if (offset >= size_ || count == 0) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    if (parent_) return parent_->read(base_ + offset, out, count);
    if (!fd_) {
        std::memcpy(out, data_ + offset, count);
        return count;
    }
    try {
        return fs::readUpToAt(fd_.get(), out, count, offset);
    } catch (const std::exception&) {
        return 0;
    }
}

std::size_t SequentialReader::read(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t windowEnd = windowStart_ + window_.size();
        if (position_ >= windowStart_ && position_ < windowEnd) {
            const auto available = static_cast<std::size_t>(windowEnd - position_);
            const std::size_t n = std::min(available, count - done);
            std::memcpy(out + done, window_.data() + (position_ - windowStart_), n);
            done += n;
            position_ += n;
            continue;
        }
        // Large reads bypass the window.
        if (count - done >= windowSize) {
            const std::size_t n = source_.read(position_, out + done, count - done);
            done += n;
            position_ += n;
            break;
        }
        window_.resize(windowSize);
        const std::size_t n = source_.read(position_, window_.data(), windowSize);
        window_.resize(n);
        windowStart_ = position_;
        if (n == 0) break;
    }
    return done;
}

std::uint64_t SyntheticStream::Segment::length() const {
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&content)) return bytes->size();
    return std::get<std::pair<std::uint64_t, std::uint64_t>>(content).second;
}

void SyntheticStream::appendBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    segments_.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0});
}

void SyntheticStream::appendRange(std::uint64_t offset, std::uint64_t length) {
    segments_.push_back({std::pair{offset, length}, ranges_++});
}

void SyntheticStream::setRangeObserver(
    std::function<void(std::size_t rangeIndex, std::span<const std::uint8_t>)> observer) {
    observer_ = std::move(observer);
}

std::uint64_t SyntheticStream::size() const {
    std::uint64_t total = 0;
    for (const auto& segment : segments_) total += segment.length();
    return total;
}

std::size_t SyntheticStream::read(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count && current_ < segments_.size()) {
        const Segment& segment = segments_[current_];
        const std::uint64_t left = segment.length() - offsetInCurrent_;
        if (left == 0) {
            ++current_;
            offsetInCurrent_ = 0;
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, count - done));
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&segment.content)) {
            std::memcpy(out + done, bytes->data() + offsetInCurrent_, n);
            done += n;
            offsetInCurrent_ += n;
            continue;
        }
        const auto& range = std::get<std::pair<std::uint64_t, std::uint64_t>>(segment.content);
        const std::size_t got = source_.read(range.first + offsetInCurrent_, out + done, n);
        if (observer_ && got > 0) observer_(segment.rangeIndex, std::span(out + done, got));
        done += got;
        offsetInCurrent_ += got;
        if (got < n) {
            // The file ended inside this range: the stream ends here.
            current_ = segments_.size();
            break;
        }
    }
    return done;
}

}  // namespace platform::image
