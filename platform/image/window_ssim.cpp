#include "platform/image/window_ssim.h"

#include <cstring>
#include <utility>

namespace platform::image {

namespace {

constexpr std::size_t side = 8;
constexpr std::size_t step = 4;
constexpr double c1 = (0.01 * 255) * (0.01 * 255);
constexpr double c2 = (0.03 * 255) * (0.03 * 255);

}  // namespace

WindowSSIM::WindowSSIM(std::size_t width, int channels, std::vector<double> weights)
    : width_(width),
      channels_(static_cast<std::size_t>(channels)),
      samples_(width * static_cast<std::size_t>(channels)),
      reference_(samples_ * side),
      candidate_(samples_ * side),
      columns_(samples_ * 5),
      weights_(std::move(weights)),
      sums_(channels_, 0.0) {
    if (weights_.size() != channels_) weights_.assign(channels_, 1.0);
}

void WindowSSIM::addRows(const std::uint8_t* reference, const std::uint8_t* candidate) {
    const std::size_t slot = rows_ % side;
    std::memcpy(reference_.data() + slot * samples_, reference, samples_);
    std::memcpy(candidate_.data() + slot * samples_, candidate, samples_);
    ++rows_;
    if (rows_ >= side && (rows_ - side) % step == 0) addBand();
}

void WindowSSIM::addBand() {
    std::fill(columns_.begin(), columns_.end(), 0u);
    for (std::size_t r = 0; r < side; ++r) {
        const std::uint8_t* x = reference_.data() + r * samples_;
        const std::uint8_t* y = candidate_.data() + r * samples_;
        std::uint32_t* out = columns_.data();
        for (std::size_t i = 0; i < samples_; ++i, out += 5) {
            const std::uint32_t a = x[i], b = y[i];
            out[0] += a;
            out[1] += b;
            out[2] += a * a;
            out[3] += b * b;
            out[4] += a * b;
        }
    }
    const double n = side * side;
    for (std::size_t c = 0; c < channels_; ++c) {
        for (std::size_t x = 0; x + side <= width_; x += step) {
            std::uint32_t s[5] = {};
            for (std::size_t k = 0; k < side; ++k) {
                const std::uint32_t* column = columns_.data() + ((x + k) * channels_ + c) * 5;
                for (int m = 0; m < 5; ++m) s[m] += column[m];
            }
            const double mx = s[0] / n, my = s[1] / n;
            const double vx = s[2] / n - mx * mx, vy = s[3] / n - my * my, cxy = s[4] / n - mx * my;
            sums_[c] += ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
        }
    }
    if (width_ >= side) windows_ += (width_ - side) / step + 1;
}

double WindowSSIM::mean() const {
    if (windows_ == 0) return 1.0;
    double weighted = 0, total = 0;
    for (std::size_t c = 0; c < channels_; ++c) {
        weighted += weights_[c] * sums_[c] / static_cast<double>(windows_);
        total += weights_[c];
    }
    return total > 0 ? weighted / total : 1.0;
}

}  // namespace platform::image
