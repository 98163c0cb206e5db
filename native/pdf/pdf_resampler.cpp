#include "native/pdf/pdf_resampler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/runtime/concurrent_perform.h"

namespace brimvaler_pdf {

namespace {

constexpr double lobes = 3.0;
constexpr double pi = 3.14159265358979323846;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = pi * x;
    return std::sin(px) / px;
}

double lanczos(double x) {
    return std::fabs(x) < lobes ? sinc(x) * sinc(x / lobes) : 0.0;
}

// For each target position, the first source index it reads and its normalised weights; the taps
// of every position are stored side by side with a fixed stride.
struct Taps {
    std::vector<std::size_t> first;
    std::vector<float> weights;
    std::size_t stride = 0;
};

Taps tapsFor(std::size_t source, std::size_t target) {
    const double scale = static_cast<double>(source) / static_cast<double>(target);
    const double stretch = std::max(1.0, scale);  // widen the kernel when shrinking
    const double radius = lobes * stretch;
    Taps taps;
    taps.stride = static_cast<std::size_t>(std::ceil(radius)) * 2 + 1;
    taps.first.resize(target);
    taps.weights.assign(target * taps.stride, 0.0f);
    std::vector<double> raw(taps.stride);
    for (std::size_t i = 0; i < target; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * scale - 0.5;
        const long long lowest = std::max(0LL, static_cast<long long>(std::floor(centre - radius)) + 1);
        const long long highest = std::min(static_cast<long long>(source) - 1,
                                           static_cast<long long>(std::ceil(centre + radius)) - 1);
        double sum = 0.0;
        std::size_t count = 0;
        for (long long j = lowest; j <= highest && count < taps.stride; ++j, ++count) {
            raw[count] = lanczos((static_cast<double>(j) - centre) / stretch);
            sum += raw[count];
        }
        taps.first[i] = static_cast<std::size_t>(lowest);
        float* out = &taps.weights[i * taps.stride];
        if (count == 0 || sum == 0.0) {
            // The nearest source sample alone.
            taps.first[i] = std::min(source - 1, static_cast<std::size_t>(std::max(0.0, std::round(centre))));
            out[0] = 1.0f;
            continue;
        }
        for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(raw[k] / sum);
    }
    return taps;
}

std::uint8_t toSample(float value) {
    const float rounded = std::nearbyint(value);
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

bool multiplies(std::size_t a, std::size_t b, std::size_t& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// Rows 0 to count - 1 in bands of rows spread over the processors. Every row is computed on its own,
// so the bytes do not depend on how the rows were shared out.
constexpr std::size_t bandRows = 32;

void inBands(std::size_t count, const std::function<void(std::size_t, std::size_t)>& band) {
    const std::size_t bands = (count + bandRows - 1) / bandRows;
    platform::concurrentPerform(
        bands, [&](std::size_t index) { band(index * bandRows, std::min(count, (index + 1) * bandRows)); });
}

}  // namespace

std::vector<std::uint8_t> resample(std::span<const std::uint8_t> samples, std::size_t sourceWidth,
                                   std::size_t sourceHeight, std::size_t targetWidth,
                                   std::size_t targetHeight, int components) {
    if (targetWidth < 1 || targetHeight < 1 || (components != 1 && components != 3) || sourceWidth < 1 ||
        sourceHeight < 1)
        return {};
    const std::size_t c = static_cast<std::size_t>(components);
    std::size_t sourceRow = 0, sourceBytes = 0, targetRow = 0, targetBytes = 0, middleBytes = 0;
    if (!multiplies(sourceWidth, c, sourceRow) || !multiplies(sourceRow, sourceHeight, sourceBytes) ||
        !multiplies(targetWidth, c, targetRow) || !multiplies(targetRow, targetHeight, targetBytes) ||
        !multiplies(targetRow, sourceHeight, middleBytes) || samples.size() < sourceBytes)
        return {};
    try {
        if (sourceWidth == targetWidth && sourceHeight == targetHeight)
            return std::vector<std::uint8_t>(samples.begin(),
                                             samples.begin() + static_cast<std::ptrdiff_t>(sourceBytes));

        // Rows first: target width x source height, kept in floating point for the second pass.
        const Taps across = tapsFor(sourceWidth, targetWidth);
        std::vector<float> middle(middleBytes);
        inBands(sourceHeight, [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y) {
                const std::uint8_t* in = samples.data() + y * sourceRow;
                float* out = middle.data() + y * targetRow;
                for (std::size_t x = 0; x < targetWidth; ++x) {
                    const float* weights = &across.weights[x * across.stride];
                    const std::size_t first = across.first[x];
                    const std::size_t count = std::min(across.stride, sourceWidth - first);
                    const std::uint8_t* tap = in + first * c;
                    if (c == 1) {
                        float sum = 0.0f;
                        for (std::size_t t = 0; t < count; ++t) sum += weights[t] * tap[t];
                        out[x] = sum;
                    } else {
                        float r = 0.0f, g = 0.0f, b = 0.0f;
                        for (std::size_t t = 0; t < count; ++t, tap += 3) {
                            r += weights[t] * tap[0];
                            g += weights[t] * tap[1];
                            b += weights[t] * tap[2];
                        }
                        out[x * 3] = r;
                        out[x * 3 + 1] = g;
                        out[x * 3 + 2] = b;
                    }
                }
            }
        });

        // Then columns, a whole row of the middle image per tap so memory is read in order.
        const Taps down = tapsFor(sourceHeight, targetHeight);
        std::vector<std::uint8_t> result(targetBytes);
        inBands(targetHeight, [&](std::size_t begin, std::size_t end) {
            std::vector<float> row(targetRow);
            for (std::size_t y = begin; y < end; ++y) {
                std::fill(row.begin(), row.end(), 0.0f);
                const float* weights = &down.weights[y * down.stride];
                const std::size_t first = down.first[y];
                const std::size_t count = std::min(down.stride, sourceHeight - first);
                for (std::size_t t = 0; t < count; ++t) {
                    const float w = weights[t];
                    if (w == 0.0f) continue;
                    const float* in = middle.data() + (first + t) * targetRow;
                    for (std::size_t i = 0; i < targetRow; ++i) row[i] += w * in[i];
                }
                std::uint8_t* out = result.data() + y * targetRow;
                for (std::size_t i = 0; i < targetRow; ++i) out[i] = toSample(row[i]);
            }
        });
        return result;
    } catch (const std::bad_alloc&) {
        return {};
    } catch (const std::length_error&) {
        return {};
    }
}

}  // namespace brimvaler_pdf
