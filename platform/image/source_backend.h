#pragma once

// The interface each container's reader implements, and the table that picks one by content.
// Internal to the image layer; a new format adds a backend and a row in the table.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/image/byte_source.h"
#include "platform/image/image_source.h"

namespace platform::image::detail {

class SourceBackend {
public:
    virtual ~SourceBackend() = default;
    virtual std::string_view type() const = 0;
    virtual std::size_t count() const = 0;
    virtual FrameProperties properties(std::size_t index) const = 0;
    virtual std::optional<DecodedFrame> decode(std::size_t index) = 0;
    virtual std::optional<AuxiliaryDataInfo> auxiliaryDataInfo(std::size_t, std::string_view) const {
        return std::nullopt;
    }
};

struct BackendEntry {
    // Whether the first bytes (up to 16) are this container's signature.
    bool (*matches)(std::span<const std::uint8_t> head);
    // Reads the headers; null when they are broken.
    std::unique_ptr<SourceBackend> (*open)(std::shared_ptr<const ByteSource> bytes,
                                           const ImageSource::Options& options);
};

std::unique_ptr<SourceBackend> openJPEG(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openPNG(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openGIF(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openTIFF(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
bool looksLikeJPEG(std::span<const std::uint8_t> head);
bool looksLikePNG(std::span<const std::uint8_t> head);
bool looksLikeGIF(std::span<const std::uint8_t> head);
std::unique_ptr<SourceBackend> openHEIF(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openWebP(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
bool looksLikeHEIF(std::span<const std::uint8_t> head);
bool looksLikeWebP(std::span<const std::uint8_t> head);
// The conversion-only sources.
std::unique_ptr<SourceBackend> openCameraRaw(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openBMP(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openICO(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openPSD(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
std::unique_ptr<SourceBackend> openJPEGXL(std::shared_ptr<const ByteSource>, const ImageSource::Options&);
// TIFF-based, ISO-based (CR3) and Fujifilm raw signatures; plain TIFF files share the first.
bool looksLikeCameraRaw(std::span<const std::uint8_t> head);
bool looksLikeBMP(std::span<const std::uint8_t> head);
bool looksLikeICO(std::span<const std::uint8_t> head);
bool looksLikePSD(std::span<const std::uint8_t> head);
bool looksLikeJPEGXL(std::span<const std::uint8_t> head);
bool looksLikeTIFF(std::span<const std::uint8_t> head);

// Reads the orientation (tag 0x0112) and the resolution of IFD0 of an Exif TIFF structure.
struct ExifSummary {
    std::optional<int> orientation;
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
};
ExifSummary summarizeExif(std::span<const std::uint8_t> tiff);

// A density in dots per unit as dots per inch: a metric density d per metre (or centimetre) that
// is the rounding of a whole number of dots per inch reads as that whole number.
double dotsPerInch(double density, double unitsPerInch);

}  // namespace platform::image::detail
