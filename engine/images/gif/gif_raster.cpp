/*
 * Walks a GIF byte stream block by block to find its loop count and, on the way, checks that the
 * blocks parse. readLoopCount steps past the header and any global colour table, then loops over
 * extension, image and trailer blocks. Each image's local table and LZW data are stepped over with
 * skipSubBlocks, which calls readSubBlock until it reads the empty terminator. readSubBlock does
 * the bounds check for every sub-block and moves the shared position, so any step past the end
 * becomes GIFError::malformed.
 */
#include "engine/images/gif/gif_raster.h"

#include <string>

#include "engine/common/utf8.h"
#include "engine/formats/images/gif_error.h"

namespace zorvane {
namespace {

// The packed field's low three bits n give 2^(n+1) entries of three bytes each, so n = 7 gives 3 ×
// 256 = 768 bytes. The table-present bit is not tested here, so callers check 0x80 first.
std::uint64_t colourTableBytes(std::uint8_t packed) {
    return 3 * (std::uint64_t{1} << ((packed & 7) + 1));
}

// Sub-blocks up to and including the empty terminator.
void skipSubBlocks(std::uint64_t& position, std::span<const std::uint8_t> data) {
    while (!GIFRaster::readSubBlock(position, data).empty()) {
    }
}

}  // namespace

std::vector<std::uint8_t> GIFRaster::readSubBlock(std::uint64_t& position,
                                                  std::span<const std::uint8_t> data) {
    // The length byte itself must exist. The next comparison subtracts instead of adding to
    // position, so it cannot overflow. Example: 7 bytes, position 5, length 2: 2 > 7 - 5 - 1 = 1,
    // so it throws.
    if (position >= data.size()) throw GIFError::malformed();
    const std::uint64_t length = data[position];
    if (length > data.size() - position - 1) throw GIFError::malformed();
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(position + 1);
    position += 1 + length;
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length));
}

std::optional<int> GIFRaster::readLoopCount(std::span<const std::uint8_t> data) {
    // The 13 bytes are the signature and the logical screen descriptor. Byte 10 is the screen's
    // packed field, and its top bit says a global table follows.
    if (data.size() < 13) throw GIFError::malformed();
    std::uint64_t position = 13;
    if (data[10] & 0x80) position += colourTableBytes(data[10]);
    // A stream that ends right after the screen and its table has no trailer.
    if (position >= data.size()) throw GIFError::malformed();

    std::optional<int> loopCount;
    while (position < data.size()) {
        const std::uint8_t block = data[position];
        if (block == 0x21) {
            ++position;
            if (position >= data.size()) throw GIFError::malformed();
            const std::uint8_t label = data[position++];
            // Every extension has at least one sub-block. For an application extension this first
            // one holds the identifier.
            const auto first = readSubBlock(position, data);
            if (label == 0xFF) {
                const std::string identifier = decodeUTF8Repairing(first);
                const bool looping = identifier == "NETSCAPE2.0" || identifier == "ANIMEXTS1.0";
                for (auto sub = readSubBlock(position, data); !sub.empty();
                     sub = readSubBlock(position, data)) {
                    // Only a 3-byte sub-block whose first byte is 1 counts. Its next two bytes
                    // form a little-endian count, so {1, 0x34, 0x12} gives 0x1234. Later matches
                    // overwrite earlier ones, so the last one wins. Other applications still have
                    // all their sub-blocks read up to the terminator.
                    if (looping && sub.size() == 3 && sub[0] == 1) loopCount = sub[1] | (sub[2] << 8);
                }
            } else if (!first.empty()) {
                // When the first sub-block is empty it was already the terminator, so skipping
                // again would eat the next block.
                skipSubBlocks(position, data);
            }
        } else if (block == 0x2C) {
            // The image descriptor is 10 bytes including the separator. Byte 9 is its packed
            // field, and its top bit adds a local table.
            if (data.size() - position < 10) throw GIFError::malformed();
            const std::uint8_t packed = data[position + 9];
            position += 10;
            if (packed & 0x80) position += colourTableBytes(packed);
            if (position >= data.size()) throw GIFError::malformed();  // the LZW code size
            ++position;
            skipSubBlocks(position, data);
        } else if (block == 0x3B) {
            return loopCount;
        } else {
            // Any other byte where a block should start is refused, for example a stray 0x00
            // before the trailer.
            throw GIFError::malformed();
        }
    }
    // Running out of bytes before the trailer is malformed too.
    throw GIFError::malformed();
}

}  // namespace zorvane
