#pragma once

// What in a JPEG's first image tells an HDR viewer to use the gain map behind its MPF index: the
// gain-map properties of its XMP packet (the hdrgm namespace) with the container directory that
// lists the file's items and their lengths, and the ISO 21496-1 version segments (APP2). A
// re-encoded first image gets them back, the directory's lengths written again for the new file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/images/jpeg/jpeg_following_images.h"

namespace zorvane {

struct JPEGGainMapSignalling {
    using Field = std::pair<std::string, std::string>;
    struct DirectoryItem {
        // The item's fields in the container item namespace (its semantic, MIME type, padding...)
        // in their order, its length apart, as written.
        std::vector<Field> fields;
        std::optional<std::string> length;
    };
    // The first image's XMP packet whole, when it holds gain-map properties or a directory.
    std::optional<std::vector<std::uint8_t>> xmp;
    // The packet's gain-map properties (hdrgm local names and values) and directory items.
    std::vector<Field> gainMap;
    std::optional<std::vector<DirectoryItem>> directory;
    // The payloads of the first image's APP2 segments that carry the ISO 21496-1 URN, in order.
    std::vector<std::vector<std::uint8_t>> isoSegments;

    bool empty() const { return !xmp && isoSegments.empty(); }
};

// The signalling of a file's first image. None when its segments do not read, or when its XMP packet
// names the gain-map or container namespace but does not read (broken XML, a document type, a
// gain-map property of more than a value): what it says could not be carried.
std::optional<JPEGGainMapSignalling> readJPEGGainMapSignalling(std::span<const std::uint8_t> bytes);

// A re-encoded first image with the source's following images (attachJPEGFollowingImages) and the
// source's signalling: the ISO segments where the first image has none, and the XMP packet, whole
// when other XMP is kept, else a packet of only the gain-map properties and the directory, in place
// of the first image's own. Each length the directory gives is the length of its item in the new
// file: the first image's, and those of the following images in file order when the directory lists
// as many. Throws ImageIOEncoder::Failure (sourceUnreadable for segments that do not read,
// encodeFailed for a packet too large for its segment or a length that does not settle).
std::vector<std::uint8_t> attachJPEGGainMap(std::span<const std::uint8_t> firstImage,
                                            std::span<const std::uint8_t> source,
                                            const JPEGFollowingImages& following,
                                            const JPEGGainMapSignalling& signalling, bool keepOtherXMP);

// True when result carries source's signalling: the same ISO segments, gain-map properties and
// directory items, each length the directory gives that of its item in result.
bool jpegGainMapSignallingMatches(std::span<const std::uint8_t> source, std::span<const std::uint8_t> result);

}  // namespace zorvane
