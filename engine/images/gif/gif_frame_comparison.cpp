/*
 * Decides whether two decoded GIF animations show the same thing over time. Each side's frames are
 * merged first: zero-delay frames are dropped, and consecutive identical frames fold into one with
 * the summed delay. The merged lists must then match in length and delays, then frame by frame in
 * alpha, and in every byte when samePixels is set. The GIFRaster overloads turn a raster's frames
 * into parallel pixel and delay lists.
 */
#include "engine/images/gif/gif_frame_comparison.h"

#include <algorithm>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// Compares only every fourth byte, the alpha of each RGBA pixel; different lengths never match.
bool sameAlpha(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 3; i < a.size(); i += 4) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

std::vector<std::span<const std::uint8_t>> framePixels(const GIFRaster& raster) {
    std::vector<std::span<const std::uint8_t>> pixels;
    for (const auto& frame : raster.frames) pixels.emplace_back(frame.pixels);
    return pixels;
}

std::vector<int> frameDelays(const GIFRaster& raster) {
    std::vector<int> delays;
    for (const auto& frame : raster.frames) delays.push_back(frame.delayCentiseconds);
    return delays;
}

}  // namespace

std::vector<GIFMergedFrame> mergedGIFFrames(std::span<const std::span<const std::uint8_t>> pixels,
                                            std::span<const int> delays) {
    std::vector<GIFMergedFrame> merged;
    // Frames past the shorter of the two lists are ignored.
    for (std::size_t i = 0; i < pixels.size() && i < delays.size(); ++i) {
        // Frames with zero or negative delay are dropped, so they neither appear nor split a run:
        // frames A, B, A with delays 10, 0, 10 give one A of 20.
        if (delays[i] <= 0) continue;
        // Each frame is compared byte for byte with the first frame of the current run.
        if (!merged.empty() && std::ranges::equal(pixels[merged.back().first], pixels[i])) {
            merged.back().delayCentiseconds += delays[i];
        } else {
            merged.push_back({i, delays[i]});
        }
    }
    return merged;
}

bool sameGIFAnimation(std::span<const std::span<const std::uint8_t>> before,
                      std::span<const int> beforeDelays, std::span<const std::span<const std::uint8_t>> after,
                      std::span<const int> afterDelays, bool samePixels) {
    auto first = mergedGIFFrames(before, beforeDelays);
    auto second = mergedGIFFrames(after, afterDelays);
    if (first.empty() && second.empty()) {
        // When every delay is zero on both sides, only the last frames are compared, each with
        // delay 0; an empty side matches only another empty side.
        if (before.empty() || after.empty()) return before.size() == after.size();
        first.push_back({before.size() - 1, 0});
        second.push_back({after.size() - 1, 0});
    }
    if (first.size() != second.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        // All delays are checked before any pixels, so a timing mismatch skips the pixel work.
        if (first[i].delayCentiseconds != second[i].delayCentiseconds) return false;
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Called once per merged frame, before that frame's pixels are compared.
        platform::checkCancellation();
        const auto a = before[first[i].first];
        const auto b = after[second[i].first];
        if (!sameAlpha(a, b) || (samePixels && !std::ranges::equal(a, b))) return false;
    }
    return true;
}

std::vector<GIFMergedFrame> mergedGIFFrames(const GIFRaster& raster) {
    return mergedGIFFrames(framePixels(raster), frameDelays(raster));
}

bool sameGIFAnimation(const GIFRaster& before, const GIFRaster& after, bool samePixels) {
    // Sizes are checked first, so the frame lists are built only when they agree.
    return before.width == after.width && before.height == after.height &&
           sameGIFAnimation(framePixels(before), frameDelays(before), framePixels(after), frameDelays(after),
                            samePixels);
}

}  // namespace zorvane
