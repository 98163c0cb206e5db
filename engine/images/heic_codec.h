#pragma once

// The codec of HEIC and HEIF stills: the one HEVC-coded picture re-encoded at a level-dependent
// lossy quality with the metadata the level keeps, proved against the source and marked, so a
// later run at the same or a lower level leaves it alone. Files with more than one image, with
// auxiliary images (no library here writes them), with a clean-aperture crop, or coded otherwise
// than in HEVC stay as they are.

#include <filesystem>

#include "engine/vocabulary/codec.h"

namespace zorvane {

class HEICCodec final : public ImageCodec {
public:
    // The encoder's lossy quality (0...1) at a level.
    static double quality(CompressionLevel level);

    ImageFormat format() const override { return ImageFormat::heic; }
    using ImageCodec::encode;
    // Runs recompress under the image memory budget; the effort is not used.
    CodecOutput encode(const std::filesystem::path& source, const std::filesystem::path& destination,
                       CompressionLevel level, const MetadataPolicy& metadata,
                       CompressionEffort effort) const override;
    static CodecOutput recompress(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, CompressionLevel level,
                                  const MetadataPolicy& metadata);
};

}  // namespace zorvane
