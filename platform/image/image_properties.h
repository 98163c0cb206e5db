#pragma once

// What an image source tells about one frame without decoding it, read from the file's headers.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/image/color_space.h"

namespace platform::image {

// The type identifiers of the containers the layer reads or writes.
namespace types {
inline constexpr const char* jpeg = "public.jpeg";
inline constexpr const char* png = "public.png";
inline constexpr const char* gif = "com.compuserve.gif";
inline constexpr const char* tiff = "public.tiff";
inline constexpr const char* heic = "public.heic";
inline constexpr const char* heif = "public.heif";
inline constexpr const char* heicSequence = "public.heics";
inline constexpr const char* avif = "public.avif";
inline constexpr const char* avifSequence = "public.avis";
inline constexpr const char* webp = "org.webmproject.webp";
inline constexpr const char* bmp = "com.microsoft.bmp";
inline constexpr const char* ico = "com.microsoft.ico";
inline constexpr const char* psd = "com.adobe.photoshop-image";
inline constexpr const char* jpegXL = "public.jpeg-xl";
// The camera-raw image type, which every camera's raw type conforms to.
inline constexpr const char* cameraRaw = "public.camera-raw-image";
}  // namespace types

// The raw types of the cameras whose files the layer tells apart.
namespace rawTypes {
inline constexpr const char* dng = "com.adobe.raw-image";
inline constexpr const char* canonCR2 = "com.canon.cr2-raw-image";
inline constexpr const char* canonCR3 = "com.canon.cr3-raw-image";
inline constexpr const char* nikon = "com.nikon.raw-image";
inline constexpr const char* sony = "com.sony.arw-raw-image";
inline constexpr const char* fujifilm = "com.fuji.raw-image";
inline constexpr const char* olympus = "com.olympus.raw-image";
inline constexpr const char* panasonic = "com.panasonic.rw2-raw-image";
inline constexpr const char* pentax = "com.pentax.raw-image";
}  // namespace rawTypes

// Whether a type identifier names a known type that conforms to the camera-raw image type.
inline bool conformsToCameraRaw(std::string_view type) {
    for (const char* known :
         {types::cameraRaw, rawTypes::dng, rawTypes::canonCR2, rawTypes::canonCR3, rawTypes::nikon,
          rawTypes::sony, rawTypes::fujifilm, rawTypes::olympus, rawTypes::panasonic, rawTypes::pentax}) {
        if (type == known) return true;
    }
    return false;
}

// The timing of one frame of an animation (GIF or APNG) and the container's loop count.
struct AnimationProperties {
    // Seconds as stored.
    std::optional<double> unclampedDelayTime;
    // The same, with delays of 10 ms or less read as 100 ms, as viewers show them.
    std::optional<double> delayTime;
    // 0 means forever; none when the file has no loop count.
    std::optional<std::uint32_t> loopCount;
};

// How the picture of a HEIF file is coded, for a HEIC destination that keeps it.
struct HEIFProperties {
    enum class Compression : std::uint8_t { hevc, av1, other };
    enum class Chroma : std::uint8_t { monochrome, c420, c422, c444 };
    // The colr box's nclx values (ITU-T H.273 code points).
    struct NCLX {
        std::uint16_t colorPrimaries = 2;
        std::uint16_t transferCharacteristics = 2;
        std::uint16_t matrixCoefficients = 2;
        bool fullRange = false;
        bool operator==(const NCLX&) const = default;
    };
    Compression compression = Compression::other;
    // None when the decoder configuration does not say.
    std::optional<Chroma> chroma;
    std::optional<NCLX> nclx;
    // The primary image has a clean-aperture crop, and its "clap" box whole, which a re-encoded
    // primary of the same stored size takes over.
    bool cleanAperture = false;
    std::vector<std::uint8_t> cleanApertureBox;
    // The size of the primary image's first thumbnail.
    std::optional<std::pair<std::int64_t, std::int64_t>> thumbnailSize;
    // The size the primary's ispe states, whether it stands before every crop, rotation and mirror
    // of the primary (which apply to the stored picture in their order), and the size the primary's
    // picture decodes to; none where the file does not say.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> storedSize;
    bool storedSizeFirst = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> codedSize;
    // Every image of the file (tiles, alpha, auxiliary images, thumbnails included) has its
    // descriptive properties, the colour profile among them, before its crop, rotation and mirror.
    bool descriptionsFirst = false;
};

// How a JPEG file is coded, and the segments it carries beside Exif and XMP.
struct JPEGProperties {
    // Each component's horizontal and vertical sampling factors, as stored.
    std::vector<std::pair<int, int>> sampling;
    // The APP13 payloads (IPTC inside Photoshop's resource blocks) and the payloads of the extended
    // XMP packet's segments, each whole as stored, in file order.
    std::vector<std::vector<std::uint8_t>> iptc;
    std::vector<std::vector<std::uint8_t>> extendedXMP;
};

// Kinds of auxiliary images a container can carry beside the main picture.
namespace auxiliary {
inline constexpr const char* depth = "depth";
inline constexpr const char* disparity = "disparity";
inline constexpr const char* portraitEffectsMatte = "portraitEffectsMatte";
inline constexpr const char* skinMatte = "semanticSegmentationSkinMatte";
inline constexpr const char* hairMatte = "semanticSegmentationHairMatte";
inline constexpr const char* teethMatte = "semanticSegmentationTeethMatte";
inline constexpr const char* glassesMatte = "semanticSegmentationGlassesMatte";
inline constexpr const char* skyMatte = "semanticSegmentationSkyMatte";
inline constexpr const char* hdrGainMap = "hdrGainMap";

// The auxiliary type URNs files name the kinds by (a HEIF item's "auxC", a JPEG image's pixel-data
// XMP). Depth and disparity share one: a HEIF file's depth representation tells them apart.
struct TypeURN {
    std::string_view urn;
    const char* kind;
};
inline constexpr std::array<TypeURN, 8> typeURNs{{
    {"urn:com:apple:photo:2018:aux:portraiteffectsmatte", portraitEffectsMatte},
    {"urn:com:apple:photo:2019:aux:semanticskinmatte", skinMatte},
    {"urn:com:apple:photo:2019:aux:semantichairmatte", hairMatte},
    {"urn:com:apple:photo:2019:aux:semanticteethmatte", teethMatte},
    {"urn:com:apple:photo:2020:aux:semanticglassesmatte", glassesMatte},
    {"urn:com:apple:photo:2020:aux:semanticskymatte", skyMatte},
    {"urn:com:apple:photo:2020:aux:hdrgainmap", hdrGainMap},
    {"urn:mpeg:hevc:2015:auxid:2", depth},
}};

// The kind a URN names; any other URN is a kind of its own.
inline std::string kindOfTypeURN(std::string_view urn) {
    for (const auto& entry : typeURNs) {
        if (entry.urn == urn) return entry.kind;
    }
    return std::string(urn);
}

// The URN of a kind; none for disparity, which only a depth item's representation can name, and
// for kinds without one.
inline std::optional<std::string_view> typeURNOfKind(std::string_view kind) {
    for (const auto& entry : typeURNs) {
        if (entry.kind == kind) return entry.urn;
    }
    return std::nullopt;
}
}  // namespace auxiliary

// One item of a HEIF file as stored, to be written again unchanged under a new item number: its
// type, the rest of its "infe" entry after the type (name, content type...), its properties (whole
// boxes) with their essential flags in association order, its data, and its references to other
// items of the same group (indexes into the group).
struct HEIFStoredItem {
    struct Property {
        bool essential = false;
        std::vector<std::uint8_t> box;
    };
    struct Reference {
        std::string type;
        std::vector<std::uint32_t> to;
    };
    std::string type;
    std::vector<std::uint8_t> entryTail;
    std::vector<Property> properties;
    std::vector<std::uint8_t> data;
    std::vector<Reference> references;
};

// An auxiliary image of a HEIF primary as stored: its item first, then the items it is derived
// from (a grid's tiles) and the metadata items that describe any of them.
struct HEIFStoredAuxiliaryImage {
    std::vector<HEIFStoredItem> items;
};

// One auxiliary image: its bytes, the description of their layout ("Width", "Height",
// "BytesPerRow", "PixelFormat" and whatever else the container says) and its XMP metadata.
struct AuxiliaryDataInfo {
    using Value = std::variant<std::int64_t, double, std::string>;
    std::vector<std::uint8_t> data;
    std::optional<std::map<std::string, Value>> description;
    std::optional<std::vector<std::uint8_t>> metadata;
    // A HEIF source's items of the image as stored, for a HEIC destination to copy unchanged.
    std::shared_ptr<const HEIFStoredAuxiliaryImage> heifStored;
};

// One TIFF directory entry as stored: its type, its count and its value bytes, every element
// big-endian whatever the file's byte order, so that equal entries compare equal.
struct TIFFField {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;
    bool operator==(const TIFFField&) const = default;
};
using TIFFDictionary = std::map<std::uint16_t, TIFFField>;

// A TIFF page's tags: every entry but the strip and tile offsets and byte counts. The Exif and
// GPS directory pointers keep their type and count but no value (where the directories lie is no
// property); the directories themselves follow as dictionaries.
struct TIFFProperties {
    bool bigEndian = false;
    TIFFDictionary tags;
    std::optional<TIFFDictionary> exif;
    std::optional<TIFFDictionary> gps;
};

struct FrameProperties {
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    // Bits per sample as stored.
    int depth = 8;
    bool hasAlpha = false;
    ColorSpace colorSpace = ColorSpace::sRGB();
    // When the file gives one: 1 to 8, or whatever else it stores (which no reader should trust).
    std::optional<int> orientation;
    // Dots per inch; metric densities converted.
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
    // The Exif block as a TIFF structure (from "II" or "MM" on), and the XMP packet.
    std::optional<std::vector<std::uint8_t>> exif;
    std::optional<std::vector<std::uint8_t>> xmp;
    std::optional<AnimationProperties> gif;
    std::optional<AnimationProperties> png;
    std::optional<HEIFProperties> heif;
    std::optional<JPEGProperties> jpeg;
    // TIFF pages of classic TIFF files whose entries all read.
    std::optional<TIFFProperties> tiff;
    // The kinds of auxiliary images the container declares.
    std::vector<std::string> auxiliaryDataTypes;
};

}  // namespace platform::image
