/*
 * take() bounds every read by what remains and then advances the position. read() folds the taken
 * bytes big-endian, so 00 01 00 00 gives 65536.
 */
#include "engine/media/box_bytes.h"

#include "platform/media/media_error.h"

namespace zorvane::media {

void malformedMovie() {
    throw platform::media::MediaError("malformed movie");
}

std::uint64_t BoxBytes::read(std::size_t width) {
    const auto bytes = take(width);
    std::uint64_t value = 0;
    for (const auto byte : bytes) value = (value << 8) | byte;
    return value;
}

std::string BoxBytes::fourCC() {
    const auto bytes = take(4);
    return std::string(bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> BoxBytes::take(std::size_t count) {
    if (count > remaining()) malformedMovie();
    const auto bytes = bytes_.subspan(at_, count);
    at_ += count;
    return bytes;
}

}  // namespace zorvane::media
