#pragma once

// The further images a JPEG file's MPF index (an APP2 "MPF" segment) lists after its first image:
// gain maps, depth maps, second views. A re-encoded first image takes them along byte for byte,
// with the index written again for where they now lie.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvane {

struct JPEGFollowingImages {
    struct Image {
        // Where the image starts in the file, and its length.
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    // Where the first image ends (after its end-of-image marker).
    std::size_t firstImageEnd = 0;
    // The MPF segment's payload ("MPF", a zero byte, then the index) as stored.
    std::vector<std::uint8_t> index;
    // Where the MP entry list lies in the payload, and the entries after the first, in index order,
    // with the images they list.
    std::size_t entriesAt = 0;
    bool littleEndian = false;
    std::vector<std::size_t> entryNumbers;
    std::vector<Image> images;
};

struct JPEGSegment {
    // The first fill byte, the marker, where the payload starts and where the segment ends.
    std::size_t start = 0;
    std::uint8_t marker = 0;
    std::size_t payload = 0;
    std::size_t end = 0;
};

// The segments with a length before the first scan of a JPEG's first image, in file order; none
// when the first image's structure does not read to its end.
std::optional<std::vector<JPEGSegment>> jpegHeaderSegments(std::span<const std::uint8_t> bytes);

// The images the MPF index lists after the first, when they and nothing else follow its end (zero
// bytes between and after them aside), each a JPEG of its own starting within the file. None for a
// file without an MPF index, with more than one, with an index that does not read, or with other
// data after the first image. The index must come before the first scan.
std::optional<JPEGFollowingImages> readJPEGFollowingImages(std::span<const std::uint8_t> bytes);

// A re-encoded first image with the source's following images: any MPF segment of it dropped, the
// source's index put after its leading APP0 and APP1 segments with the first image's size and every
// other image's offset written again, and everything after the source's first image appended byte
// for byte. Throws ImageIOEncoder::Failure (sourceUnreadable for a first image whose segments do
// not read, encodeFailed for offsets that do not fit the index).
std::vector<std::uint8_t> attachJPEGFollowingImages(std::span<const std::uint8_t> firstImage,
                                                    std::span<const std::uint8_t> source,
                                                    const JPEGFollowingImages& following);

// True when result lists the same following images as source, each byte for byte, at the offsets
// its index gives.
bool jpegFollowingImagesMatch(std::span<const std::uint8_t> source, std::span<const std::uint8_t> result);

}  // namespace zorvane
