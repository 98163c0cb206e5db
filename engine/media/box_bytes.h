#pragma once

// A bounded big-endian reader over a box payload: every read checks what remains and a short
// payload is the media error "malformed movie".

#include <cstdint>
#include <span>
#include <string>

namespace zorvane::media {

class BoxBytes {
public:
    explicit BoxBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t read(std::size_t width);
    std::uint8_t u8() { return static_cast<std::uint8_t>(read(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
    std::uint64_t u64() { return read(8); }
    std::string fourCC();
    std::span<const std::uint8_t> take(std::size_t count);
    void skip(std::size_t count) { (void)take(count); }
    std::size_t remaining() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Throws the media error for a movie that does not read.
[[noreturn]] void malformedMovie();

}  // namespace zorvane::media
