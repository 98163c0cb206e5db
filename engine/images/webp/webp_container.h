#pragma once

// The RIFF container of WebP files, read and written here; the bitstreams inside ("VP8 ", "VP8L",
// "ALPH") are libwebp's. Splits a file into chunks, picks the metadata chunks a policy keeps, and
// wraps encoded bitstreams into a still file or an animation. Whole files in memory.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/vocabulary/compression_level.h"

namespace zorvane {

class WebPContainer {
public:
    WebPContainer() = delete;

    struct Chunk {
        // Four characters, such as "VP8 " with its trailing space.
        std::string type;
        // Without the 8-byte header and the pad byte.
        std::vector<std::uint8_t> payload;
        bool operator==(const Chunk&) const = default;
    };

    struct AnimationFrame {
        // Offsets on the canvas: even and not negative.
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t durationMilliseconds = 0;
        // A complete still WebP file holding this frame's bitstream.
        std::vector<std::uint8_t> encoded;
        // Alpha-blend onto the canvas; false overwrites.
        bool blend = false;
        // Clear the frame's rectangle to the background after its display time.
        bool disposeToBackground = false;
    };

    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { malformed, animated };

        Failure(Value v) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override {
            return value == malformed ? "The WebP file is malformed" : "The WebP file is animated";
        }

        Value value;
    };

    // The chunks in file order. Throws Failure: malformed for a broken structure or no chunk,
    // animated for a file with an "ANIM" or "ANMF" chunk.
    static std::vector<Chunk> parse(std::span<const std::uint8_t> data);

    // The "ICCP", "EXIF" and "XMP " chunks the policy keeps, in file order, each EXIF payload
    // rewritten by the EXIF sanitiser (whose PNGError passes through).
    static std::vector<Chunk> metadataChunks(const std::vector<Chunk>& chunks, const MetadataPolicy& policy);

    // A still file: the encoded file unchanged when there is no metadata, else its image chunks
    // behind a "VP8X" header with the metadata around them. Throws Failure.
    static std::vector<std::uint8_t> assembleStill(std::span<const std::uint8_t> encoded,
                                                   const std::vector<Chunk>& metadata, std::int64_t width,
                                                   std::int64_t height, bool hasAlpha);

    // An animated file of the frames' image chunks. Throws Failure.
    static std::vector<std::uint8_t> assembleAnimation(
        std::int64_t canvasWidth, std::int64_t canvasHeight, std::uint16_t loopCount, bool hasAlpha,
        const std::optional<std::vector<std::uint8_t>>& iccProfile,
        const std::vector<AnimationFrame>& frames);
};

// The low three bytes of value, low byte first.
std::array<std::uint8_t, 3> littleEndianUInt24Bytes(std::uint32_t value);
// Four bytes, low byte first.
std::array<std::uint8_t, 4> littleEndianUInt32Bytes(std::uint32_t value);

}  // namespace zorvane
