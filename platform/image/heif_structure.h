#pragma once

// What the HEIF reader needs from a file's boxes that libheif does not report: the major brand,
// the coding of the primary image, and the primary image's transformative properties (irot,
// imir, clap) and chroma format. Internal to the image layer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/image_properties.h"

namespace platform::image::detail {

struct HEIFStructure {
    std::string majorBrand;
    // The item type of the coded picture: the primary item's, or for a derived primary (a grid)
    // that of the first item it is derived from.
    std::string codedItemType;
    // 1 to 8, from the primary item's irot and imir in their association order.
    int orientation = 1;
    bool cleanAperture = false;
    // The primary item's first "clap" box, whole.
    std::vector<std::uint8_t> cleanApertureBox;
    std::optional<HEIFProperties::Chroma> chroma;
    // The primary item's ispe, whether it comes before the item's transformative properties, and
    // the size its picture decodes to (a derived picture's canvas, a coded picture's sequence
    // parameter set).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> storedSize;
    bool storedSizeFirst = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> codedSize;
    // Every item's descriptive properties stand before its transformative ones.
    bool descriptionsFirst = false;
};

// None when the boxes are broken or have no primary item.
std::optional<HEIFStructure> readHEIFStructure(const ByteSource& bytes);

// The orientation (1 to 8) of a rotation by quarter turns anticlockwise followed by mirrors, each
// mirror a mode of imir (0: top and bottom exchanged, 1: left and right).
class HEIFOrientation {
public:
    void rotateAnticlockwise(int quarterTurns);
    void mirror(int mode);
    int exifOrientation() const;

private:
    // The transform as a matrix on (x, y), y pointing down.
    int a_ = 1, b_ = 0, c_ = 0, d_ = 1;
};

}  // namespace platform::image::detail
