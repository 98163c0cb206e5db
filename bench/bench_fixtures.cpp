// brimvaler-bench-fixtures DIR: writes the stand-in files the codec runs of the batch driver work on
// (scripts/bench-codecs): a 12 MP photo and a 4K screenshot as PNG, a 100-frame 500 × 500 GIF
// animation, and 32 large PNGs in DIR/large.

#include <filesystem>
#include <iostream>
#include <string>

#include "bench/bench_images.h"
#include "engine/images/core/image_file_write.h"
#include "engine/images/gif/gif_frame_builder.h"
#include "engine/images/png/png_encoder.h"

namespace {

using namespace zorvane;
using Bytes = std::vector<std::uint8_t>;

Bytes pngOf(int width, int height, Bytes pixels) {
    const PNGRaster raster{width, height, std::move(pixels), false, false};
    const auto encoding = PNGEncoder::encode(std::span(&raster, 1), CompressionEffort::standard, 0, false);
    auto chunks = PNGEncoder::headerChunks(encoding->header, width, height, {});
    chunks.push_back({"IDAT", encoding->streams.front()});
    chunks.push_back({"IEND", {}});
    return PNGChunk::assemble(chunks);
}

// A still photo in 3-3-2 colours (at most 256, as a GIF holds them) with a block crossing it, every
// frame stored whole as simple encoders store them.
Bytes animation(int frames, int size) {
    const Bytes scene = brimvaler_bench::photoPixels(size, size, 3);
    std::vector<Bytes> canvases;
    for (int f = 0; f < frames; ++f) {
        Bytes canvas(std::size_t(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::uint8_t* from = scene.data() + (std::size_t(y) * size + x) * 4;
                std::uint8_t* to = canvas.data() + (std::size_t(y) * size + x) * 4;
                const bool block = x >= f * 4 && x < f * 4 + 60 && y >= 200 && y < 260;
                to[0] = block ? 250 : from[0] & 0xE0;
                to[1] = block ? 30 : from[1] & 0xE0;
                to[2] = block ? 30 : from[2] & 0xC0;
                to[3] = 255;
            }
        }
        canvases.push_back(std::move(canvas));
    }
    std::vector<GIFFrameBuilder::OutputFrame> stored;
    for (const auto& canvas : canvases) {
        stored.push_back(GIFFrameBuilder::makeFrame({0, 0, size, size}, canvas, std::nullopt, 1, size, 4));
    }
    return GIFFrameBuilder::write(size, size, 0, stored);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: brimvaler-bench-fixtures DIR\n";
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir / "large");
    writeImageFile(dir / "photo.png", pngOf(4000, 3000, brimvaler_bench::photoPixels(4000, 3000)));
    writeImageFile(dir / "screenshot.png", pngOf(3840, 2160, brimvaler_bench::screenshotPixels(3840, 2160)));
    writeImageFile(dir / "anim.gif", animation(100, 500));
    // Large but quick to make: one smooth 12 MP picture, copied.
    Bytes smooth = brimvaler_bench::screenshotPixels(4000, 3000);
    for (std::size_t i = 0; i < smooth.size(); i += 4)
        smooth[i + 2] = static_cast<std::uint8_t>((i / 4) % 4000 / 16);
    const Bytes large = pngOf(4000, 3000, std::move(smooth));
    for (int i = 1; i <= 32; ++i)
        writeImageFile(dir / "large" / ("large-" + std::to_string(i) + ".png"), large);
    return 0;
}
