#pragma once

// The segment structure of a JPEG file: metadata trimmed by a policy without touching the image
// data, and whether the file carries more than its first image.

#include <cstdint>
#include <span>
#include <vector>

namespace zorvane {

// The file with Exif rebuilt by the EXIF sanitiser and, without ancillary data, XMP, APP13 and
// comments dropped and the JFIF thumbnail removed; everything from the first scan on is copied
// as it is. With location and ancillary data both kept the bytes come back unparsed. Throws
// ImageIOEncoder::Failure (sourceUnreadable for a broken segment structure, encodeFailed for a
// rebuilt segment over 65,535 bytes) and the sanitiser's PNGError.
std::vector<std::uint8_t> stripJPEGMetadata(bool keepCaptureInfo, bool keepLocation, bool keepAncillary,
                                            std::span<const std::uint8_t> bytes);

// False when an Exif segment before the first scan holds a block the EXIF sanitiser refuses even
// when keeping capture information (a damaged directory, or a block split over segments). A
// structure too broken to follow gives true: other checks refuse it.
bool jpegExifIsReadable(std::span<const std::uint8_t> bytes);

// True when the file declares further images (an APP2 "MPF" segment) or holds a non-zero byte after
// its first image's end (gain maps, depth maps, second views, appended videos): rewriting the first
// image would lose them. Zero padding is not data. A structure too broken to follow gives false.
bool jpegCarriesMoreThanFirstImage(std::span<const std::uint8_t> bytes);

}  // namespace zorvane
