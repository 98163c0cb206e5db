#pragma once

// Mean structural similarity of two 8-bit pictures of the same shape, fed one row pair at a time
// so that neither picture has to be held whole: 8 × 8 windows stepped by 4 pixels each way, the
// usual constants for 8-bit samples, each channel's mean weighted (by default alike).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::image {

class WindowSSIM {
public:
    WindowSSIM(std::size_t width, int channels, std::vector<double> weights = {});

    void addRows(const std::uint8_t* reference, const std::uint8_t* candidate);
    // 1 for a picture with no whole window (smaller than 8 × 8).
    double mean() const;

private:
    void addBand();

    std::size_t width_;
    std::size_t channels_;
    std::size_t samples_;
    // Per sample, Σx, Σy, Σx², Σy², Σxy: over the 4 rows before the current ones, and over the
    // current rows. A band of 8 rows is the two halves, so every row is summed once.
    std::vector<std::uint32_t> previous_;
    std::vector<std::uint32_t> current_;
    std::vector<std::uint32_t> columns_;  // the band's sums
    std::vector<std::uint32_t> groups_;   // one channel's band sums over 4 columns at a time
    std::size_t rows_ = 0;
    std::vector<double> weights_;
    std::vector<double> sums_;   // per channel
    std::uint64_t windows_ = 0;  // per channel
};

}  // namespace platform::image
