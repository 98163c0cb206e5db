#pragma once

// What the six image codecs share: each is a small value that stores only its format, and each runs
// its whole work under the image memory budget.

#include <filesystem>

#include "engine/vocabulary/codec.h"

namespace zorvane {

class ImageCodecBase : public ImageCodec {
public:
    explicit ImageCodecBase(ImageFormat format) : format_(format) {}

    ImageFormat format() const final { return format_; }

    // The form without an effort, which the override below would hide.
    using ImageCodec::encode;
    // Runs recompress under a memory permit for the source, with no output kind.
    CodecOutput encode(const std::filesystem::path& source, const std::filesystem::path& destination,
                       CompressionLevel level, const MetadataPolicy& metadata,
                       CompressionEffort effort) const final;

protected:
    // The codec's own work: writes the candidate at destination or declines.
    virtual CodecOutput recompress(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, CompressionLevel level,
                                   const MetadataPolicy& metadata, CompressionEffort effort) const = 0;

private:
    ImageFormat format_;
};

}  // namespace zorvane
