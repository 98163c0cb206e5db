#pragma once

// One sample description of a track: its entry type, the properties the engine reads, the child
// boxes by type and the stored entry bytes, kept so a writer can put the entry back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/media/decoder.h"

namespace zorvane::media {

struct FormatDescription {
    std::string mediaType;  // the track's handler type: "vide", "soun", "text", "tmcd" …
    std::string entryType;  // the four bytes the entry stores
    std::uint32_t mediaSubType =
        0;  // the entry type as a number; audio as the codec reads it ('aac ', '.mp3', 'lpcm')
    // The entry's child boxes (avcC, hvcC, esds, colr …), type and payload, in stored order.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> atoms;
    std::vector<std::uint8_t> entry;  // the whole stored entry, header included

    // Video.
    int width = 0;
    int height = 0;
    std::optional<std::string> colorPrimaries;
    std::optional<std::string> transferFunction;
    std::optional<std::string> ycbcrMatrix;
    bool hasColourBox = false;

    // Audio.
    double sampleRate = 0;
    int channels = 0;
    int bitsPerChannel = 0;
    bool pcmFloat = false;
    bool pcmBigEndian = false;
    bool pcmSigned = true;

    // The payload of the first child box of the type, if any.
    const std::vector<std::uint8_t>* atom(std::string_view type) const;
    bool isDolbyVision() const;       // a dvcC or dvvC configuration
    bool isHighDynamicRange() const;  // a PQ or HLG transfer function, or Dolby Vision
    bool isStereoMultiview() const;   // a vexu or lhvC box
    bool isProtected() const;         // an encrypted entry type or a sinf box
    // The pixel spacing of the pasp box, horizontal and vertical, in lowest terms; none without one or
    // with a zero side. Square pixels without a box and with a 1:1 box are told apart.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pixelAspect() const;
    // The picture's size in stored pixels: a whole clean aperture's where the entry has one, else the
    // entry's width and height.
    std::pair<int, int> pictureSize() const;

    // Where the codec library decodes this entry: its decoder and configuration. Throws MediaError for
    // an entry no decoder reads.
    platform::media::DecoderConfiguration decoderConfiguration(std::int32_t timescale) const;
};

// The AudioSpecificConfig of an AAC entry, from its own esds or one inside a QuickTime wave box;
// none for any other entry.
std::optional<std::vector<std::uint8_t>> audioSpecificConfig(const FormatDescription& description);

// Reads an stsd payload's entries for a track of the handler type. Throws MediaError.
std::vector<FormatDescription> readSampleDescriptions(std::string_view mediaType,
                                                      std::span<const std::uint8_t> stsd);

// The colour names of ISO/IEC 23091-2 code points; code 2 (unspecified) and 0 give none; unknown
// codes read "code:N".
std::optional<std::string> colourPrimariesName(int code);
std::optional<std::string> transferFunctionName(int code);
std::optional<std::string> matrixName(int code);

}  // namespace zorvane::media
