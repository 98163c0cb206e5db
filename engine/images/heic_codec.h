#pragma once

// The codec of HEIC and HEIF stills: the one HEVC-coded picture re-encoded at a level-dependent
// lossy quality with the metadata the level keeps, proved against the source and marked, so a
// later run at the same or a lower level leaves it alone. Files with more than one image, with
// auxiliary images (no library here writes them), with a clean-aperture crop, or coded otherwise
// than in HEVC stay as they are.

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
