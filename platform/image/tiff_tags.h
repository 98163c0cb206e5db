#pragma once

// The TIFF tags that the image work understands well enough to rewrite or convert a file: the
// baseline tags and a few common extensions (tiles, Exif, GPS and ICC pointers, XMP, copyright).
// A file using any other tag carries something that could be lost, or is a camera's raw file.

#include <cstdint>
#include <set>

namespace platform::image {

const std::set<std::uint16_t>& acceptedTIFFTags();

}  // namespace platform::image
