#pragma once

// HEIF item writing that libheif 1.15 has no call for: the auxiliary images of a source's primary
// read as stored, and added unchanged to a file libheif wrote, linked to its primary by "auxl"; and
// the stored sizes libheif 1.15 states wrongly under a quarter turn, stated again.
// Internal to the image layer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/image_properties.h"

namespace platform::image::detail {

// The auxiliary images ("auxl" to the primary) of a file's primary item, by their item number;
// alpha planes are left out (an encoder writes its own). An image whose items cannot all be read
// (an unknown storage, data outside the file, more items than a picture needs) is left out; none
// when the file's boxes do not read.
std::optional<std::map<std::uint32_t, HEIFStoredAuxiliaryImage>> readHEIFAuxiliaryImages(
    const ByteSource& file);

// The primary image of a file as stored, with the items it is derived from (a grid's tiles) and
// only the references among them: what makes an auxiliary image of another file's picture. None
// when its items cannot be read.
std::optional<HEIFStoredAuxiliaryImage> readHEIFStoredPrimary(const ByteSource& file);

// A file libheif wrote, finished: every coded picture and grid in it given an ispe of the size it
// decodes to, ahead of its crop, rotation and mirror; each image added as new hidden items linked to
// the primary, their data in an "mdat" box of their own at the end; and cleanAperture (a whole "clap"
// box, or empty) given to the primary after its other properties and before its rotation and mirror.
// The item information, references, properties and locations are written again, every location moved
// by the "meta" box's growth. None when the file's boxes do not read, an item's size cannot be told,
// the primary already has a crop, or a group's references do not fit it.
std::optional<std::vector<std::uint8_t>> addHEIFItems(std::span<const std::uint8_t> file,
                                                      const std::vector<HEIFStoredAuxiliaryImage>& images,
                                                      std::span<const std::uint8_t> cleanAperture);

}  // namespace platform::image::detail
