#pragma once

// Image files built by tests: PNG and APNG from chunks, GIF from frames (with an uncompressed LZW
// stream), tools run on them (ImageMagick, cjpeg, exiftool), and a child process with a capped
// address space for the tests that prove a decoder never allocates what a header claims.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"
#include "tests/support/test_support.h"

namespace testing_support {

// A decoded picture whose every sample is 0xFF: bits 8 or 16, components per pixel with alpha as
// given, rows without padding.
inline platform::image::Image uniformImage(std::int64_t width, std::int64_t height, int bits, int components,
                                           platform::image::AlphaInfo alpha) {
    platform::image::Image made;
    made.width = width;
    made.height = height;
    made.bitsPerComponent = bits;
    made.componentsPerPixel = components;
    made.alphaInfo = alpha;
    made.bytesPerRow = static_cast<std::size_t>(width) * components * (bits / 8);
    made.data.assign(made.bytesPerRow * static_cast<std::size_t>(height), 0xFF);
    return made;
}

// One chunk: length, type, data, CRC.
Bytes pngChunk(std::string_view type, const Bytes& data);
// The signature followed by the chunks.
Bytes pngFile(const std::vector<Bytes>& chunks);
Bytes pngHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colorType,
                std::uint8_t interlace = 0);
// An 8-bit RGBA PNG of the pixels, with extra chunks (whole, as pngChunk makes them) before IDAT.
Bytes rgbaPNG(std::uint32_t width, std::uint32_t height, const Bytes& pixels,
              const std::vector<Bytes>& extra = {});
// RGBA pixels of random colours, the same for a seed; alpha 255 unless randomAlpha.
Bytes noisyRGBA(std::uint32_t width, std::uint32_t height, unsigned seed, bool randomAlpha = false);
// The zlib stream of rows of bytesPerRow bytes, each with filter type 0.
Bytes pngImageData(const Bytes& rows, std::size_t bytesPerRow);
// An fcTL payload.
Bytes pngFrameControl(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                      std::uint32_t y, std::uint16_t delayNumerator, std::uint16_t delayDenominator,
                      std::uint8_t dispose, std::uint8_t blend);
Bytes bigEndian32(std::uint32_t value);
Bytes concatenated(std::initializer_list<Bytes> parts);
// An APNG on a 2 × 1 canvas: frame 0 (the default image) red, frame 1 a half-transparent blue
// blended over the right pixel and disposed to the background, frame 2 a green 1 × 1 at the left;
// optionally with the last frame's data cut short.
Bytes sampleAPNG(bool shortLastFrameData = false);

struct GIFFrameSpec {
    std::uint16_t left = 0, top = 0, width = 1, height = 1;
    // Palette indices, width × height.
    Bytes indices;
    std::optional<std::uint8_t> transparent;
    std::uint16_t delay = 10;
    int disposal = 0;
    bool control = true;
};
GIFFrameSpec gifFrame(std::uint16_t width, std::uint16_t height, Bytes indices, std::uint16_t left = 0,
                      std::uint16_t top = 0);
// A GIF89a with a global palette of 2^n RGB entries (n ≥ 1) and the frames.
Bytes gifFile(std::uint16_t width, std::uint16_t height, const Bytes& palette,
              const std::vector<GIFFrameSpec>& frames, std::optional<std::uint16_t> loopCount = std::nullopt);

// A LinearRaw DNG (three 16-bit samples a pixel, already demosaiced) of a colour gradient, written
// by make_linear_dng.py; true when the script succeeded.
bool makeLinearDNG(const std::filesystem::path& out, int width, int height, int orientation = 1);

// Runs a shell command line; true when it exits 0. Output goes to the test's log.
bool runCommand(const std::string& command);
// Runs a shell command line; what it wrote to its standard output (its errors go to the test's
// log), or none when it does not exit 0.
std::optional<std::string> commandOutput(const std::string& command);
// A path quoted for the shell.
std::string shellQuoted(const std::filesystem::path& path);
// A one-second 64×64 clip at 10 fps made by ffmpeg with the given codec options; false when ffmpeg failed.
bool makeClip(const std::filesystem::path& path, const std::string& options);

// Runs body in a forked child whose address space is capped headroom bytes above its size at the
// fork. Returns the child's exit code (body's value, 3 when it threw), or 128 + the signal that
// ended it.
int runInMemoryCappedChild(std::uint64_t headroom, const std::function<int()>& body);

}  // namespace testing_support
