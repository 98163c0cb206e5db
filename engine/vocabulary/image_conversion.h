#pragma once

// A prepared conversion of an image into another format that the user may accept in place of the
// original. Outcomes hold it by reference and compare it by identity. What the window shows is
// here, set once by the constructor; the converted file and what committing it needs belong to
// the image conversions, which derive from this type.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/vocabulary/image_format.h"

namespace zorvane {

class ImageConversion {
public:
    virtual ~ImageConversion() = default;
    ImageConversion(const ImageConversion&) = delete;
    ImageConversion& operator=(const ImageConversion&) = delete;

    // The file the conversion replaces, and where the converted file goes: the source's name with
    // the target's extension.
    const std::filesystem::path source;
    const std::filesystem::path destination;
    // jpeg or png.
    const ImageFormat target;
    // The source's size when the conversion was made, and the converted file's.
    const std::int64_t originalBytes;
    const std::int64_t newBytes;

    // (1 − newBytes / originalBytes) × 100, rounded half away from zero.
    int savedPercent() const {
        if (originalBytes <= 0) return 0;
        return static_cast<int>(
            std::round((1.0 - static_cast<double>(newBytes) / static_cast<double>(originalBytes)) * 100.0));
    }

    // A conversion with chosen values and no converted file, for tests of what shows it: it can
    // never be committed.
    static std::shared_ptr<ImageConversion> makeForTesting(std::filesystem::path source,
                                                           std::filesystem::path destination,
                                                           ImageFormat target, std::int64_t originalBytes,
                                                           std::int64_t newBytes);

protected:
    ImageConversion(std::filesystem::path source, std::filesystem::path destination, ImageFormat target,
                    std::int64_t originalBytes, std::int64_t newBytes)
        : source(std::move(source)),
          destination(std::move(destination)),
          target(target),
          originalBytes(originalBytes),
          newBytes(newBytes) {}
};

}  // namespace zorvane
