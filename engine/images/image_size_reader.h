#pragma once

// Reads an image's pixel size through the platform's image library, for the file replacer's checks.

#include <filesystem>

#include "engine/images/formats/pixel_size.h"
#include "engine/vocabulary/codec.h"

namespace zorvane {

class ImageIOInspector final : public ImageInspecting {
public:
    // The size of the first frame that decodes. Throws when the file is no image or no frame
    // decodes, and Cancelled when stopped.
    PixelSize inspect(const std::filesystem::path& url) const override;
};

}  // namespace zorvane
