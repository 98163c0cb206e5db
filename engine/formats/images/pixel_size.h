/*
 * A width and height in pixels, zero by default, compared member by member.
 */
#pragma once

#include <cstdint>

namespace zorvane {

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

}  // namespace zorvane
