#pragma once

// Rewrites an EXIF block so that only a short list of harmless tags survives: a fresh TIFF
// structure with IFD0 and, when capture information is kept, an Exif IFD. GPS data, the maker
// note, the interoperability and thumbnail directories and every other tag are gone.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvane {

class ExifSanitizer {
public:
    ExifSanitizer() = delete;

    // The block may begin with "Exif" 0 0 (an APP1 payload) or directly with the TIFF header (a
    // PNG eXIf chunk); the output begins the same way, in the block's byte order. With location
    // and ancillary data both kept the input comes back unchanged, unparsed. Throws
    // PNGError::malformed for any structural fault, and when the values kept would together be
    // larger than the block (shared values copied over and over).
    static std::vector<std::uint8_t> sanitize(std::span<const std::uint8_t> block, bool keepCaptureInfo,
                                              bool keepLocation, bool keepAncillary);
};

// A 26-byte little-endian TIFF structure holding only the Orientation tag, the payload of a PNG
// "eXIf" or WebP "EXIF" chunk that carries an orientation alone.
std::array<std::uint8_t, 26> orientationExifBlock(int orientation);

}  // namespace zorvane
