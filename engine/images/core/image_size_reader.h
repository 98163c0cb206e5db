#pragma once

// Proves that a file is an image whose every frame decodes, and reads its pixel size, for the file
// replacer's checks.

#include <cstdint>
#include <exception>
#include <filesystem>

#include "engine/formats/images/pixel_size.h"
#include "engine/vocabulary/codec.h"

namespace zorvane {

class ImageIOInspector final : public ImageInspecting {
public:
    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { notAnImage, doesNotDecode };

        Failure(Value v) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override {
            return value == notAnImage ? "The file is not an image" : "The image does not decode completely";
        }

        Value value;
    };

    // The first frame's size. Refuses an image the memory budget would refuse before decoding
    // anything (ImageMemoryBudget::Failure), then decodes every frame: a file that is no image is
    // notAnImage, a frame that does not decode completely doesNotDecode. Throws Cancelled when
    // stopped.
    PixelSize inspect(const std::filesystem::path& url) const override;
};

}  // namespace zorvane
