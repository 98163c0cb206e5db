#pragma once

// Shared by the tests of the image sources: a byte limit no fixture comes near, and a file opened
// under it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/image/image_source.h"

namespace image_source_test {

inline platform::image::ImageSource::Options limit() {
    return {.byteLimit = std::uint64_t{1} << 30};
}

inline std::unique_ptr<platform::image::ImageSource> open(const std::filesystem::path& path) {
    return platform::image::ImageSource::createWithFile(path, limit());
}

}  // namespace image_source_test
