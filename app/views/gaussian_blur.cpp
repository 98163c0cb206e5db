/*
 * Blurs a picture in memory with a separable Gaussian. kernel builds the centre and one side of a
 * symmetric integer kernel. blurPass applies that kernel along rows into a scratch image, then
 * along columns into the result. Weights are fixed point with 16 fractional bits, so each channel
 * sum is rounded and shifted back to 0..255. Pixels past an edge are never read, which treats them
 * as transparent: the weight that would have fallen on them is lost, so edges and corners fade.
 */
#include "app/views/gaussian_blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace brimvaler {

namespace {

// Integer weights that sum to 1 << weightBits, centre first.
constexpr int weightBits = 16;

std::vector<std::uint32_t> kernel(double sigma) {
    // The radius covers three deviations and is at least 1. For example, sigma 1.5 gives ceil(4.5)
    // = 5, so the kernel holds six weights, centre first.
    const int radius = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
    std::vector<double> exact(static_cast<std::size_t>(radius) + 1);
    double total = 0;
    for (int i = 0; i <= radius; ++i) {
        exact[static_cast<std::size_t>(i)] = std::exp(-0.5 * i * i / (sigma * sigma));
        // Each off-centre weight applies on both sides, so it counts twice towards the total.
        total += exact[static_cast<std::size_t>(i)] * (i == 0 ? 1 : 2);
    }
    std::vector<std::uint32_t> weights(exact.size());
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        // Each weight is normalised and scaled to 65536, then rounded to an integer.
        weights[i] = static_cast<std::uint32_t>(std::lround(exact[i] / total * (1 << weightBits)));
        sum += weights[i] * (i == 0 ? 1 : 2);
    }
    // Rounding left over goes to the centre, so a flat area keeps its value.
    weights[0] += (std::uint32_t{1} << weightBits) - sum;
    return weights;
}

// One pass along lines of `length` pixels, `step` apart within a line, `stride` apart between
// lines; reads from `from`, writes to `to`.
void blurPass(const QRgb* from, QRgb* to, int lines, int length, std::ptrdiff_t step, std::ptrdiff_t stride,
              const std::vector<std::uint32_t>& weights) {
    // The weights hold the centre plus one side, so the radius is their count minus one.
    const int radius = static_cast<int>(weights.size()) - 1;
    for (int line = 0; line < lines; ++line) {
        const QRgb* in = from + line * stride;
        QRgb* out = to + line * stride;
        for (int i = 0; i < length; ++i) {
            std::uint32_t a = 0, r = 0, g = 0, b = 0;
            // Near the ends of a line the window is cut short, and its weights then sum to less
            // than 65536. That shortfall is what fades the edges.
            const int first = std::max(0, i - radius);
            const int last = std::min(length - 1, i + radius);
            for (int j = first; j <= last; ++j) {
                // step is 1 when walking a row and the row stride when walking a column.
                const QRgb pixel = in[j * step];
                const std::uint32_t w = weights[static_cast<std::size_t>(std::abs(j - i))];
                a += w * qAlpha(pixel);
                r += w * qRed(pixel);
                g += w * qGreen(pixel);
                b += w * qBlue(pixel);
            }
            constexpr std::uint32_t half = std::uint32_t{1} << (weightBits - 1);
            // Adding half before the shift rounds to the nearest value. One set of weights serves
            // all four channels, so premultiplied colour stays at or below alpha.
            out[i * step] = qRgba(static_cast<int>((r + half) >> weightBits), static_cast<int>((g + half) >> weightBits),
                                  static_cast<int>((b + half) >> weightBits), static_cast<int>((a + half) >> weightBits));
        }
    }
}

}  // namespace

QImage gaussianBlurred(const QImage& image, double sigma) {
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The negated comparison also returns NaN deviations unblurred.
    if (!(sigma >= 0.1) || source.isNull()) return source;
    const std::vector<std::uint32_t> weights = kernel(sigma);
    QImage across(source.size(), QImage::Format_ARGB32_Premultiplied);
    QImage result(source.size(), QImage::Format_ARGB32_Premultiplied);
    // If a scratch image cannot be allocated, the converted source is returned unblurred.
    if (across.isNull() || result.isNull()) return source;
    const auto pixels = [](const QImage& picture) { return reinterpret_cast<const QRgb*>(picture.constBits()); };
    // The row stride, measured in pixels rather than bytes.
    const std::ptrdiff_t line = source.bytesPerLine() / static_cast<std::ptrdiff_t>(sizeof(QRgb));
    // The first pass blurs `height` rows of `width` pixels each, from the source into the scratch
    // image.
    blurPass(pixels(source), reinterpret_cast<QRgb*>(across.bits()), source.height(), source.width(), 1, line,
             weights);
    // The second pass blurs `width` columns of `height` pixels each: it steps down a column by a
    // row stride and moves between columns by one pixel.
    blurPass(pixels(across), reinterpret_cast<QRgb*>(result.bits()), source.width(), source.height(), line, 1,
             weights);
    // The new images start without the source's device pixel ratio, so it is copied over.
    result.setDevicePixelRatio(image.devicePixelRatio());
    return result;
}

}  // namespace brimvaler
