#pragma once

// Makes images smaller: 8-bit grey and RGB images are downsampled to the level's resolution at
// their largest displayed size, capped at its longest side, re-encoded as progressive JPEG, and
// substituted only when clearly smaller, together with their soft mask.

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/pdf/brimvaler_pdf.h"
#include "native/pdf/pdf_content_interpreter.h"

namespace brimvaler_pdf {

struct Profile {
    double dpi = 0;
    std::int32_t maxPixels = 0;
    std::int32_t quality = 0;
    // Also encode with trellis quantisation, kept when smaller and no less similar (hard only, as
    // for images).
    bool trellisTrial = false;
};

// The profile of optimiser levels 1 to 3; none for level 0, which re-encodes nothing.
std::optional<Profile> profileForLevel(int level);

// Both walks over all pages: the soft-mask census, then the re-encoding.
void optimizeImages(std::vector<QPDFPageObjectHelper>& pages, const ImageUses& uses, const Profile& profile,
                    brimvaler_pdf_budget& budget);

// 1 for /DeviceGray, 3 for /DeviceRGB, /N of an ICC-based space of 1 or 3 components, else 0.
int colorComponents(QPDFObjectHandle colorSpace);

// A JPEG at the given libjpeg quality, written by the image road's JPEG encoder (standard tables,
// optimised Huffman tables, the trellis trial when asked), then given the progressive scans of its
// lossless pass where they are smaller. Throws std::runtime_error when the encoder fails.
std::string encodeJPEG(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                       int components, int quality, bool trellisTrial = false);

// A zlib stream of the bytes at level 9.
std::string deflateBytes(std::span<const std::uint8_t> bytes);

}  // namespace brimvaler_pdf
