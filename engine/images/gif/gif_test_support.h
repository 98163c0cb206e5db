/*
 * Helpers for GIF tests that write animations with the engine's encoder and read the files back in
 * two independent ways. readWithGiflib feeds an in-memory byte span to giflib through a read
 * callback. It copies each image's rectangle, local palette, indices, control block and NETSCAPE
 * loop count into plain structs. composedFrames renders every frame through the image layer to
 * RGBA with colour zeroed where alpha is 0, as GIFRaster::decode does. writeGIF sends an Animation
 * through GIFFrameBuilder::build and write, and photoAnimation makes a repeatable input with many
 * colours.
 */
#pragma once

// GIFs in tests: animations written with the engine's own encoder, and read back block by block
// with giflib or composed frame by frame through the image layer.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/images/gif/gif_frame_builder.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "tests/support/test_support.h"

namespace zorvane::gif_test {

using Bytes = std::vector<std::uint8_t>;

// One image as giflib stores it. control stays empty when no graphic control block is found for
// that image.
struct GiflibImage {
    GIFRect rect;
    std::vector<GIFFrameBuilder::RGB> palette;  // the local colour table as stored
    Bytes indices;
    std::optional<GraphicsControlBlock> control;
};

// globalColourTable records only whether the screen has a table, not the table's contents.
struct GiflibFile {
    int width = 0;
    int height = 0;
    bool globalColourTable = false;
    std::optional<int> loopCount;
    std::vector<GiflibImage> images;
};

// The file as giflib reads it; none when giflib refuses it.
inline std::optional<GiflibFile> readWithGiflib(std::span<const std::uint8_t> bytes) {
    // The callback's cursor, which giflib hands back through UserData.
    struct Reader {
        std::span<const std::uint8_t> bytes;
        std::size_t position = 0;
    } reader{bytes};
    const auto read = [](GifFileType* file, GifByteType* out, int length) -> int {
        auto& r = *static_cast<Reader*>(file->UserData);
        // Copies at most what remains, so at the end of the data the callback returns fewer bytes
        // than asked and never reads out of range.
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(length), r.bytes.size() - r.position);
        std::memcpy(out, r.bytes.data() + r.position, n);
        r.position += n;
        return static_cast<int>(n);
    };
    int error = 0;
    GifFileType* file = DGifOpen(&reader, read, &error);
    // When DGifOpen refuses the header there is no file to close, so the function returns at once.
    if (!file) return std::nullopt;
    std::optional<GiflibFile> result;
    // If DGifSlurp fails, result stays empty, but the file is still closed below.
    if (DGifSlurp(file) == GIF_OK) {
        GiflibFile out;
        out.width = file->SWidth;
        out.height = file->SHeight;
        out.globalColourTable = file->SColorMap != nullptr;
        for (int i = 0; i < file->ImageCount; ++i) {
            const SavedImage& saved = file->SavedImages[i];
            GiflibImage image;
            image.rect = {saved.ImageDesc.Left, saved.ImageDesc.Top, saved.ImageDesc.Width,
                          saved.ImageDesc.Height};
            if (saved.ImageDesc.ColorMap) {
                for (int c = 0; c < saved.ImageDesc.ColorMap->ColorCount; ++c) {
                    const auto& colour = saved.ImageDesc.ColorMap->Colors[c];
                    image.palette.push_back({colour.Red, colour.Green, colour.Blue});
                }
            }
            // RasterBits holds width × height indices for the image's own rectangle, not for the
            // whole canvas.
            image.indices.assign(saved.RasterBits, saved.RasterBits + std::size_t(image.rect.width) *
                                                                          std::size_t(image.rect.height));
            GraphicsControlBlock control;
            if (DGifSavedExtensionToGCB(file, i, &control) == GIF_OK) image.control = control;
            // Pairs each extension block with the one after it. An 11-byte NETSCAPE2.0 block
            // followed by a 3-byte block gives a count from that block's bytes 1 and 2, low byte
            // first, and the last match wins. Unlike readLoopCount, no ANIMEXTS1.0 identifier and
            // no first-byte check apply.
            for (int e = 0; e + 1 < saved.ExtensionBlockCount; ++e) {
                const ExtensionBlock& block = saved.ExtensionBlocks[e];
                const ExtensionBlock& next = saved.ExtensionBlocks[e + 1];
                if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                    std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount == 3) {
                    out.loopCount = next.Bytes[1] | next.Bytes[2] << 8;
                }
            }
            out.images.push_back(std::move(image));
        }
        result = std::move(out);
    }
    // Closed on both the success and the failure path. Everything needed has already been copied
    // into result.
    DGifCloseFile(file, &error);
    return result;
}

// Every frame composed by the image layer, as straight RGBA with colour 0 where alpha is 0.
inline std::vector<Bytes> composedFrames(const Bytes& bytes) {
    std::vector<Bytes> frames;
    const auto source = platform::image::ImageSource::createWithData(bytes, {});
    if (!source) return frames;
    for (std::size_t i = 0; i < source->count(); ++i) {
        const auto decoded = source->decodeFrame(i);
        // One failed or incomplete frame empties the whole result, so callers see zero frames
        // rather than a partial list.
        if (!decoded || !decoded->complete) return {};
        auto pixels = platform::image::renderRGBA8(decoded->image, platform::image::ColorSpace::sRGB(),
                                                   platform::image::RGBAAlpha::premultipliedLast);
        if (!pixels) return {};
        for (std::size_t p = 0; p < pixels->size(); p += 4) {
            // Fully transparent pixels lose their colour, as in GIFRaster::decode, so frames can
            // be compared byte for byte.
            if ((*pixels)[p + 3] == 0) (*pixels)[p] = (*pixels)[p + 1] = (*pixels)[p + 2] = 0;
        }
        frames.push_back(std::move(*pixels));
    }
    return frames;
}

struct Animation {
    int width = 0;
    int height = 0;
    std::vector<Bytes> frames;
    std::vector<int> delays;
};

// Writes an animation with the engine's own encoder (exact colours, tiled where a frame has many).
inline void writeGIF(const std::filesystem::path& path, const Animation& animation,
                     std::optional<int> loopCount) {
    // Spans over the owned frame buffers. The animation must outlive the build call.
    std::vector<std::span<const std::uint8_t>> frames(animation.frames.begin(), animation.frames.end());
    // build receives only whether a loop count is present; write receives the count itself.
    const auto built = GIFFrameBuilder::build(frames, animation.delays, animation.width, animation.height,
                                              loopCount.has_value());
    testing_support::writeFile(path,
                               GIFFrameBuilder::write(animation.width, animation.height, loopCount, built));
}

// A drifting photo-like gradient with noise and a transparent corner: thousands of colours.
inline Animation photoAnimation(int frames, int width, int height) {
    Animation animation{width, height, {}, {}};
    // The fixed seed means equal arguments always produce identical bytes.
    std::mt19937 random(8);
    for (int f = 0; f < frames; ++f) {
        Bytes pixels;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The top-left 6 × 6 pixels are fully transparent in every frame.
                if (x < 6 && y < 6) {
                    pixels.insert(pixels.end(), {0, 0, 0, 0});
                    continue;
                }
                const auto noisy = [&](int base) {
                    // Adds noise between -4 and 4, then clamps the result to 0…255.
                    return static_cast<std::uint8_t>(std::clamp(base + int(random() % 9) - 4, 0, 255));
                };
                // Red shifts by 3 columns per frame and blue rises by 2 per frame, so consecutive
                // frames differ almost everywhere.
                pixels.insert(pixels.end(), {noisy((x + f * 3) * 255 / (width + 90)), noisy(y * 255 / height),
                                             noisy(90 + f * 2), 255});
            }
        }
        animation.frames.push_back(std::move(pixels));
        // Delays run 8, 4, 4 and repeat: frames 0, 3, 6, … get 8.
        animation.delays.push_back(f % 3 == 0 ? 8 : 4);
    }
    return animation;
}

}  // namespace zorvane::gif_test
