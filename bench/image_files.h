#pragma once

// Writes a benchmark's stand-in picture through the image layer.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/image/image.h"
#include "platform/image/image_destination.h"

namespace brimvaler_bench {

inline void writeImage(const std::filesystem::path& path, const char* type, const platform::image::Image& image,
                       std::optional<double> quality) {
    platform::image::DestinationOptions options;
    options.lossyQuality = quality;
    auto destination = platform::image::ImageDestination::create(path, type, 1);
    if (!destination || !destination->addImage(image, options) || !destination->finalize())
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace brimvaler_bench
