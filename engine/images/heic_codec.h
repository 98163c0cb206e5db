#pragma once

// The codec of HEIC and HEIF stills: the one HEVC-coded picture re-encoded at a level-dependent
// lossy quality with the metadata the level keeps, proved against the source and marked, so a
// later run at the same or a lower level leaves it alone. Depth and disparity maps, mattes and HDR
// gain maps are carried as stored, and a clean-aperture crop goes to the new picture. Files with
// more than one image, with an auxiliary image of another kind, or coded otherwise than in HEVC
// stay as they are, and so does a file whose auxiliary images do not come through unchanged.

#include <filesystem>

#include "engine/images/core/image_codec_base.h"

namespace zorvane {

class HEICCodec final : public ImageCodecBase {
public:
    HEICCodec() : ImageCodecBase(ImageFormat::heic) {}

    // The encoder's lossy quality (0...1) at a level.
    static double quality(CompressionLevel level);

protected:
    // The effort is not used.
    CodecOutput recompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                           CompressionLevel level, const MetadataPolicy& metadata,
                           CompressionEffort effort) const override;
};

}  // namespace zorvane
