#pragma once

// The common re-encoding road of the image codecs and conversions: the destination properties a
// metadata policy asks for, a one-frame re-encoder through the image layer, and the mapping of
// JPEG quality numbers to the encoder's 0...1 quality.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image/image_destination.h"
#include "platform/image/image_properties.h"

namespace zorvane {

class ImageIOEncoder {
public:
    ImageIOEncoder() = delete;

    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { sourceUnreadable, destinationUnavailable, encodeFailed };

        Failure(Value v) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override;

        Value value;
    };

    // The keys set for a destination. The remove flags drop a whole metadata group; orientation
    // is the source's, copied when kept.
    struct DestinationProperties {
        std::optional<double> lossyCompressionQuality;
        bool embedThumbnail = false;
        std::optional<int> orientation;
        bool removeGPS = false;
        bool removeExif = false;
        bool removeTIFF = false;
        bool removeIPTC = false;
        bool removeExifAuxiliary = false;
        bool removeMakerNotes = false;
        bool excludeXMP = false;
        bool preserveGainMap = false;
        bool operator==(const DestinationProperties&) const = default;
    };

    // Unless lossless, the quality; the thumbnail kept with ancillary data; the orientation when
    // kept and present; GPS dropped unless location is kept; Exif and TIFF dropped unless capture
    // information is kept; IPTC, Exif auxiliary, maker data and XMP dropped unless ancillary data
    // are kept.
    static DestinationProperties destinationProperties(double quality, bool lossless, bool keepOrientation,
                                                       bool keepCaptureInfo, bool keepLocation,
                                                       bool keepAncillary,
                                                       const platform::image::FrameProperties& source);

    // What a destination writes for those properties: the source's ICC bytes unchanged, its XMP
    // unless excluded, its Exif through the EXIF sanitiser (capture = Exif kept, location = GPS
    // kept, ancillary = IPTC, auxiliary and maker data kept), and when no Exif block is kept an
    // orientation other than 1 in a block of its own. The orientation also goes apart, for
    // containers that store it outside the Exif block, and so do the source's bit depth, HEIF
    // coding and JPEG chroma sampling, for destinations that keep them. A JPEG source's IPTC goes
    // with the IPTC dictionary, its extended XMP with the XMP packet.
    static platform::image::DestinationOptions destinationOptions(
        const DestinationProperties& properties, const platform::image::FrameProperties& source);

    // What happens to a source's auxiliary images: a replacement by a destination that cannot
    // write them refuses the source rather than lose them; a copy beside the source may carry the
    // primary image alone; carry writes each handled kind as the source stores it (HEIC from a HEIF
    // source) and refuses a source that declares a kind outside the handled ones.
    enum class AuxiliaryImages : std::uint8_t { refuse, leaveOut, carry };

    // Writes one frame of source to destination as type. Throws Failure. A JPEG with trellisTrial
    // is also encoded with trellis quantisation, kept only when smaller and no less similar. A HEIC
    // destination also gets the added auxiliary images (made from pixels) after the source's own.
    static void encode(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::string_view type, double quality, bool lossless, bool keepOrientation,
                       bool keepCaptureInfo, bool keepLocation, bool keepAncillary, std::size_t frameIndex,
                       AuxiliaryImages auxiliary = AuxiliaryImages::refuse, bool trellisTrial = false,
                       const std::vector<platform::image::HEIFStoredAuxiliaryImage>& added = {});

    // The 0...1 quality that encodes at a JPEG quality number: 0.05 below 24, 1.0 above 99, else
    // interpolated on the calibration table.
    static double imageIOQuality(int jpegQuality);
};

}  // namespace zorvane
