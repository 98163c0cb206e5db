/*
 * Adds up per-sample sums of both pictures four rows at a time, in current_. At each four-row
 * boundary from row 8 on, it joins them with the four rows before, held in previous_, into an
 * 8-row band. It then sums that band over groups of four columns and scores every 8 × 8 window,
 * stepped by 4, with the SSIM formula. The two halves are swapped and cleared after each boundary,
 * so rows past the last multiple of 4 never reach a band. mean() averages each channel's window
 * scores and weights the channels.
 */
#include "platform/image/window_ssim.h"

#include <algorithm>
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
      previous_(samples_ * 5),
      current_(samples_ * 5),
      columns_(samples_ * 5),
      groups_(width / step * 5),
      weights_(std::move(weights)),
      sums_(channels_, 0.0) {
    // Weights of any other length, the empty default included, become 1.0 for every channel.
    if (weights_.size() != channels_) weights_.assign(channels_, 1.0);
}

void WindowSSIM::addRows(const std::uint8_t* reference, const std::uint8_t* candidate) {
    // Sample i of the interleaved row owns five sums at offset i × 5, so channels stay apart
    // column by column.
    std::uint32_t* out = current_.data();
    for (std::size_t i = 0; i < samples_; ++i, out += 5) {
        const std::uint32_t a = reference[i], b = candidate[i];
        out[0] += a;
        out[1] += b;
        out[2] += a * a;
        out[3] += b * b;
        out[4] += a * b;
    }
    ++rows_;
    if (rows_ % step != 0) return;
    // The first band closes at row 8, and the rest at rows 12, 16 and so on. For a height of 29
    // the bands begin at rows 0 to 20, and row 28 is never measured.
    if (rows_ >= side) addBand();
    previous_.swap(current_);
    std::fill(current_.begin(), current_.end(), 0u);
}

void WindowSSIM::addBand() {
    for (std::size_t i = 0; i < columns_.size(); ++i) columns_[i] = previous_[i] + current_[i];
    const double n = side * side;
    // Windows overlap by half: each is two neighbouring groups of 4 columns, each group summed once.
    const std::size_t groups = width_ / step;
    for (std::size_t c = 0; c < channels_; ++c) {
        for (std::size_t g = 0; g < groups; ++g) {
            std::uint32_t* group = groups_.data() + g * 5;
            for (int m = 0; m < 5; ++m) group[m] = 0;
            for (std::size_t k = 0; k < step; ++k) {
                const std::uint32_t* column = columns_.data() + ((g * step + k) * channels_ + c) * 5;
                for (int m = 0; m < 5; ++m) group[m] += column[m];
            }
        }
        // With a width of 37, x runs 0, 4, … 28, giving 8 windows. The last one uses groups 7 and
        // 8 of the 9.
        for (std::size_t x = 0; x + side <= width_; x += step) {
            const std::uint32_t* left = groups_.data() + (x / step) * 5;
            const std::uint32_t* right = left + 5;
            std::uint32_t s[5];
            for (int m = 0; m < 5; ++m) s[m] = left[m] + right[m];
            const double mx = s[0] / n, my = s[1] / n;
            const double vx = s[2] / n - mx * mx, vy = s[3] / n - my * my, cxy = s[4] / n - mx * my;
            // The first factor compares means and the second compares contrast and structure; c1
            // and c2 keep both finite on flat windows.
            sums_[c] += ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
        }
    }
    // The count is kept per band, not per channel, since every channel has the same windows.
    if (width_ >= side) windows_ += (width_ - side) / step + 1;
}

double WindowSSIM::mean() const {
    // With no whole window there is nothing to average, so pictures are taken as identical.
    if (windows_ == 0) return 1.0;
    double weighted = 0, total = 0;
    for (std::size_t c = 0; c < channels_; ++c) {
        weighted += weights_[c] * sums_[c] / static_cast<double>(windows_);
        total += weights_[c];
    }
    return total > 0 ? weighted / total : 1.0;
}

}  // namespace platform::image
