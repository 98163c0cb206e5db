#pragma once

// Image destinations: a file of a container type that images are added to and that is written
// whole by finalize. Written here: PNG, JPEG, HEIC and TIFF. Only HEIC carries auxiliary images: a
// HEIF source's as stored, and maps made from pixels (makeHEIFAuxiliaryImage).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/image_properties.h"

namespace platform::image {

class ImageSource;

// The metadata written with an image. Nothing is added that is not given here: the Exif block
// (a TIFF structure, the orientation included), the XMP packet and the ICC profile go into the
// file as given, byte for byte.
struct DestinationOptions {
    // 0...1 for lossy containers; ignored by lossless ones.
    std::optional<double> lossyQuality;
    bool embedThumbnail = false;
    std::optional<std::vector<std::uint8_t>> exif;
    std::optional<std::vector<std::uint8_t>> xmp;
    std::optional<std::vector<std::uint8_t>> icc;
    // 1 to 8, for containers that store the orientation outside the Exif block (HEIF's irot and
    // imir); others take it from the Exif block.
    std::optional<int> orientation;
    // How the source was coded, for destinations that keep it: its bit depth (the luma's for
    // HEIF) and a HEIF source's coding (chroma format, nclx colour, thumbnail size).
    std::optional<int> sourceDepth;
    std::optional<HEIFProperties> sourceHEIF;
    // HEIC only: auxiliary images of a HEIF source, added as stored and linked to the new primary.
    std::vector<HEIFStoredAuxiliaryImage> heifAuxiliaryImages;
    // JPEG only: the source's chroma sampling (kept when its component count matches), and APP13
    // and extended-XMP payloads written as given after the XMP packet.
    std::vector<std::pair<int, int>> sourceSampling;
    std::vector<std::vector<std::uint8_t>> iptc;
    std::vector<std::vector<std::uint8_t>> extendedXMP;
    // JPEG only: also encode with trellis quantisation, kept when it is smaller and its SSIM against
    // the input no lower than the plain encoding's. At the same quality it rarely passes, and it
    // costs a second encode and two comparisons, so it is asked for, not done by default.
    bool trellisTrial = false;
    // JPEG only: the libjpeg quality (1 to 100) to encode at, in place of lossyQuality's.
    std::optional<int> jpegQuality;
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
    // TIFF only, and required there: the page's entries, written as given (the compression and
    // predictor they name are the ones the samples are encoded with), and nothing else.
    std::optional<TIFFProperties> tiff;
};

// One image as the JPEG destination writes it, in memory: baseline, the standard tables scaled for
// the quality, optimised Huffman tables, the trellis trial when asked. None when the image's layout
// or the options cannot be written.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const Image& image, const DestinationOptions& options);

// An auxiliary image made from decoded pixels (8-bit grey or RGB), for a HEIC destination's
// heifAuxiliaryImages: coded on its own at `quality` in the HEIC worker, named by the kind's type
// URN in an essential "auxC", and described by `xmp` in a metadata item when one is given. None for
// a kind without a URN, or pixels the encoder does not take. A stop of the current task throws
// platform::Cancelled.
std::optional<HEIFStoredAuxiliaryImage> makeHEIFAuxiliaryImage(
    const Image& image, std::string_view kind, const std::optional<std::vector<std::uint8_t>>& xmp,
    double quality);

class ImageDestination {
public:
    // None for a type no writer handles here, or a count it cannot hold.
    static std::unique_ptr<ImageDestination> create(const std::filesystem::path& path, std::string_view type,
                                                    std::size_t count);
    virtual ~ImageDestination() = default;

    // Adds a decoded image (straight alpha). False when the writer cannot hold its layout.
    virtual bool addImage(const Image& image, const DestinationOptions& options) = 0;
    // Decodes a frame of a source and adds it. False when the frame does not decode completely.
    bool addImageFromSource(ImageSource& source, std::size_t index, const DestinationOptions& options);
    // Writes the file (created or truncated, never through a link). False when fewer images were
    // added than announced, an image was refused, or the file could not be written.
    virtual bool finalize() = 0;
};

}  // namespace platform::image
