/*
 * Generates repeatable RGBA test pictures. Each routine fills a width × height × 4 buffer in row
 * order, with pixel (x, y) at byte (y × width + x) × 4 and alpha always 255. The photo's grain
 * comes from a std::mt19937 seeded by the caller, so a given seed always gives the same bytes. The
 * screenshot uses no random source, only integer hashes of a pixel's text row and glyph column.
 */
#pragma once

// Stand-in images of the benchmarks: a photo and a screenshot, made the same way on every run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace brimvaler_bench {

// Smooth light and colour fields with sensor-like noise: far over 256 colours. RGBA, opaque.
inline std::vector<std::uint8_t> photoPixels(int width, int height, unsigned seed = 12) {
    // The size is computed in std::size_t rather than int; a 4000 × 3000 picture takes 48,000,000
    // bytes.
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4);
    std::mt19937 random(seed);
    std::uint8_t* p = pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, p += 4) {
            const double u = x / double(width);
            const double v = y / double(height);
            const double light = 0.5 + 0.35 * std::sin(6 * u + 2 * v) * std::cos(4 * v);
            const auto channel = [&](double tint) {
                // random() % 9 − 4 adds grain from −4 to +4 before the clamp. With light 0.5 and
                // tint 0.8, a value lands in 98..106.
                const double value = 255 * light * tint + static_cast<int>(random() % 9) - 4;
                return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            };
            p[0] = channel(0.9 + 0.1 * u);
            p[1] = channel(0.8);
            p[2] = channel(0.6 + 0.3 * v);
            p[3] = 255;
        }
    }
    return pixels;
}

// Flat panels, a toolbar and rows of glyph-like marks in a few colours. RGBA, opaque.
inline std::vector<std::uint8_t> screenshotPixels(int width, int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4);
    const std::uint8_t ink[4][3] = {{30, 30, 30}, {20, 90, 200}, {120, 120, 120}, {200, 40, 40}};
    std::uint8_t* p = pixels.data();
    for (int y = 0; y < height; ++y) {
        const int line = y / 36;
        const std::uint32_t lineSeed = static_cast<std::uint32_t>(line) * 2654435761u;
        for (int x = 0; x < width; ++x, p += 4) {
            std::uint8_t c[3] = {246, 246, 248};
            if (y < 120) {
                c[0] = c[1] = static_cast<std::uint8_t>(220 + y / 12);
                c[2] = 230;
            } else if (x < 600) {
                c[0] = 232, c[1] = 236, c[2] = 240;
            }
            const int glyph = x / 18;
            const std::uint32_t hash = (lineSeed ^ static_cast<std::uint32_t>(glyph) * 40503u) >> 7;
            const int gx = x % 18;
            const int gy = y % 36;
            // Marks appear only below the toolbar and only inside each 18 × 36 cell (gx 3..14, gy
            // 9..29). A cell whose hash is a multiple of 7 stays blank, and one hash bit per pixel
            // decides the rest.
            if (y >= 120 && gy > 8 && gy < 30 && gx > 2 && gx < 15 && (hash % 7) != 0 &&
                ((hash >> (gx + gy % 5)) & 1)) {
                const auto* k = ink[(hash >> 3) % 4];
                c[0] = k[0], c[1] = k[1], c[2] = k[2];
            }
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    }
    return pixels;
}

}  // namespace brimvaler_bench
