#pragma once

// Auxiliary images (depth and disparity maps, mattes, HDR gain maps) in a JPEG file: further JPEG
// images behind the first image's MPF index, each naming its kind in its own XMP with the pixel
// data namespace phones write ("AuxiliaryImageType": a type URN, or "depth" or "disparity") and the
// kind's own namespace (HDR gain map, portrait or segmentation matte, depth data).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

// The kind an auxiliary image's XMP names: its pixel data type first, else the gain map's or the
// portrait matte's namespace. None when it names no handled kind (a segmentation matte's
// namespace alone does not say which matte).
std::optional<std::string> auxiliaryKindOfXMP(std::span<const std::uint8_t> xmp);

// The XMP written with an auxiliary image of a kind: the image's own packet when it already names
// that kind; otherwise the kind's description, added to the own packet's RDF when that names no
// other kind and the whole still fits a JPEG segment, else alone.
std::vector<std::uint8_t> jpegAuxiliaryXMP(std::string_view kind,
                                           const std::optional<std::vector<std::uint8_t>>& own);

struct JPEGAuxiliaryImage {
    // None when the image's XMP names no handled kind (a thumbnail, a second view, an unknown map).
    std::optional<std::string> kind;
    // The image's whole JPEG stream inside the file, and its XMP packet.
    std::span<const std::uint8_t> bytes;
    std::optional<std::vector<std::uint8_t>> xmp;
};

// The images a JPEG file's MPF index lists after the first, in index order, with the kinds their
// XMP names. None when the file has no readable MPF index (readJPEGFollowingImages).
std::optional<std::vector<JPEGAuxiliaryImage>> readJPEGAuxiliaryImages(std::span<const std::uint8_t> file);

// A first image with further JPEG images behind a new MPF index: the first entry the representative
// baseline primary image, the others of undefined type, all JPEG. Throws ImageIOEncoder::Failure
// (sourceUnreadable for a first image whose segments do not read, encodeFailed for sizes the index
// cannot hold).
std::vector<std::uint8_t> attachJPEGAuxiliaryImages(std::span<const std::uint8_t> firstImage,
                                                    const std::vector<std::vector<std::uint8_t>>& images);

}  // namespace zorvane
