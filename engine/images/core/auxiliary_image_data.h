#pragma once

// Auxiliary images beside the main picture (depth and disparity maps, mattes, HDR gain maps):
// which kinds the engine handles, which a source declares, and whether a result carries the same
// ones. Gain maps may be re-encoded and are compared with a tolerance; every other kind must come
// through byte for byte.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/image/image_properties.h"
#include "platform/image/image_source.h"

namespace zorvane {

// The kinds re-encoding brings along, in order.
const std::vector<std::string>& handledAuxiliaryDataTypes();
bool isGainMapKind(const std::string& kind);

// The kinds frame 0 of a source declares.
std::set<std::string> presentAuxiliaryDataTypes(const platform::image::ImageSource& source);

// The description, serialised in a fixed order, then the XMP metadata.
std::vector<std::uint8_t> auxiliaryDataSignature(const platform::image::AuxiliaryDataInfo& info);

struct AuxiliaryPixelGeometry {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    int bytesPerPixel = 0;
    bool operator==(const AuxiliaryPixelGeometry&) const = default;
};

// From the description's "Width", "Height", "BytesPerRow" and "PixelFormat"; none when one is
// missing, the format is not one of 24, 32, 'BGRA', 'RGBA', 'L008', or the rows cannot hold the
// pixels.
std::optional<AuxiliaryPixelGeometry> auxiliaryPixelGeometry(const platform::image::AuxiliaryDataInfo& info);

struct AuxiliaryPixelDifference {
    int maximumDifference = 0;
    double psnr = 0;
};
// Compares the pixel bytes of each row (padding ignored). Both spans must hold the last row.
AuxiliaryPixelDifference compareAuxiliaryPixels(std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second,
                                                const AuxiliaryPixelGeometry& geometry);

bool auxiliaryDataInfoMatches(const platform::image::AuxiliaryDataInfo& source,
                              const platform::image::AuxiliaryDataInfo& result, bool isGainMap);

// The same kinds declared, and each handled kind present in both or neither and matching.
bool auxiliaryImageDataMatches(const platform::image::ImageSource& source,
                               const platform::image::ImageSource& result);

}  // namespace zorvane
