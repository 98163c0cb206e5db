#pragma once

// HEIF files made by tests: written through libheif itself (for what its command-line tools
// cannot ask for), given a depth item by a python3 script, or given auxiliary images by the image
// layer's own HEIF item writer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// A HEIC of 8-bit RGB pixels (3 bytes a pixel, rows packed) encoded by libheif's x265 encoder at
// quality 90, with the given orientation (irot and imir). Odd sizes get libheif's grid wrapper,
// or a clean aperture (clap) when gridForOddSizes is false.
Bytes libheifHEIC(int width, int height, const Bytes& rgb, int orientation = 1, bool gridForOddSizes = true);

// Runs tests/support/heif_add_depth.py: writes `out`, the file `main` whose primary image has been
// given the picture of `depth` (a one-image HEIC) as its depth map. True when it worked.
bool addHEIFDepthItem(const std::filesystem::path& main, const std::filesystem::path& depth,
                      const std::filesystem::path& out);

// Auxiliary type URNs phones write.
inline constexpr const char* depthURN = "urn:mpeg:hevc:2015:auxid:2";
inline constexpr const char* portraitMatteURN = "urn:com:apple:photo:2018:aux:portraiteffectsmatte";
inline constexpr const char* gainMapURN = "urn:com:apple:photo:2020:aux:hdrgainmap";

// One auxiliary image: its type URN, a one-image HEIC holding its picture, and optionally an XMP
// packet that describes it (a "mime" item with a "cdsc" reference).
struct AuxiliaryPicture {
    std::string urn;
    Bytes heic;
    std::optional<std::string> xmp;
};

// `main` (a HEIC) with the coded item of each picture added as an auxiliary image of its primary,
// with an auxC property naming its URN, and the primary given cleanAperture (a whole "clap" box, or
// empty), by the image layer's HEIF item writer. Throws when it refuses.
Bytes heicWithAuxiliaryImages(const Bytes& main, const std::vector<AuxiliaryPicture>& pictures,
                              const Bytes& cleanAperture = {});

// A HEIF file's items as a reader that follows the rules takes them, by a box walk of the tests'
// own that shares nothing with the image layer: the primary item, each item's type, and each item's
// properties (type and payload) in the order its ipma entry lists them.
struct HEIFItemProperty {
    std::string type;
    Bytes payload;
};
struct HEIFItemsAsStored {
    std::uint32_t primary = 0;
    std::map<std::uint32_t, std::string> types;
    std::map<std::uint32_t, std::vector<HEIFItemProperty>> properties;
};
HEIFItemsAsStored heifItemsAsStored(const Bytes& file);

// The width and height an ispe property states.
std::pair<std::uint64_t, std::uint64_t> ispeSize(const HEIFItemProperty& ispe);

}  // namespace testing_support
