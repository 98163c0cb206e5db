#pragma once

// The decoded GIF every GIF road works on: the canvas size, the loop count and every frame as a
// fully composed RGBA canvas with its delay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace zorvane {

struct GIFFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, 4 × width × height bytes; colour 0 where alpha is 0
    int delayCentiseconds = 0;

    bool operator==(const GIFFrame&) const = default;
};

struct GIFRaster {
    int width = 0;
    int height = 0;
    std::optional<int> loopCount;  // 0 … 65,535 as stored, 0 endless; none without a loop extension
    std::vector<GIFFrame> frames;  // at least one, in file order
    // The file embeds an RGB colour profile (an ICCRGBG1 application extension); the frames are
    // drawn through it into sRGB.
    bool colorProfile = false;

    // Decodes a GIF file: the image layer composes the frames, delays come from its frame
    // properties (unclamped, else clamped, else 10 centiseconds), the loop count from the block
    // walk. Throws GIFError::malformed when the file is no GIF, its blocks do not parse or a frame
    // does not decode whole; GIFError::unsupported without a size, over the single-image memory
    // limit (tested before any frame is decoded) or for frames of differing size; the file's read
    // errors unchanged; platform::Cancelled before each frame.
    static GIFRaster decode(const std::filesystem::path& url);

    // The loop count of a complete GIF byte stream: the last NETSCAPE2.0 or ANIMEXTS1.0 loop
    // sub-block wins. The walk doubles as a structural check: throws GIFError::malformed unless
    // the blocks parse up to the trailer.
    static std::optional<int> readLoopCount(std::span<const std::uint8_t> data);

    // The data sub-block at position (a length byte n, then n bytes), moving position past it.
    // Throws GIFError::malformed when it runs past the end.
    static std::vector<std::uint8_t> readSubBlock(std::uint64_t& position,
                                                  std::span<const std::uint8_t> data);
};

}  // namespace zorvane
