#pragma once

// The TIFF codec. It never changes a sample: every page is rewritten losslessly (LZW, and with
// maximum effort also Deflate) with all its entries as they were, the smallest rewrite is kept,
// and it is proved equal to the source page by page before it is reported. Only baseline files
// whose tags the directory reader accepts are touched. TIFF files carry no generation marker.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "engine/images/core/image_codec_base.h"
#include "platform/image/image_properties.h"

namespace platform::image {
class ImageSource;
}

namespace zorvane {

class TIFFCodec final : public ImageCodecBase {
public:
    TIFFCodec() : ImageCodecBase(ImageFormat::tiff) {}

    // The compression codes tried, in order: standard [5] (LZW); maximum [5, 8] (LZW, Deflate).
    static std::vector<int> compressions(CompressionEffort effort);

    // Writes every page of source to destination with the compression code. Throws
    // ImageIOEncoder::Failure.
    static void encodeTIFF(platform::image::ImageSource& source, const std::filesystem::path& destination,
                           int code);
    // Throws CompressionError::resultUnreadable (with the source's path) unless the result has
    // count pages, accepted tags only, and pages equal to the source's in samples, layout, colour
    // profile and properties. A stop is thrown as such.
    static void verifyResult(const std::filesystem::path& source, const std::filesystem::path& result,
                             std::size_t count);

    // A page's properties less what a rewrite may change: the compression and the tile size.
    static platform::image::FrameProperties comparableProperties(const platform::image::ImageSource& source,
                                                                 std::size_t index);
    // Everything a has, b has equally; b may add only an orientation of 1 or an inch resolution
    // unit, defaults a writer may set on its own.
    static bool propertiesMatch(const platform::image::FrameProperties& a,
                                const platform::image::FrameProperties& b);

protected:
    // Level and metadata are not used.
    CodecOutput recompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                           CompressionLevel level, const MetadataPolicy& metadata,
                           CompressionEffort effort) const override;
};

}  // namespace zorvane
