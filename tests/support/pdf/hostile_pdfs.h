#pragma once

// PDFs made to cost far more than their size: decompression bombs, forms that multiply their own
// drawing, JPEG images whose headers ask for huge buffers or endless scans. Small to write and
// quick to make, for tests and benchmarks of the limits that stop them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support::pdf {

// A zlib stream of `count` copies of one byte, made without compressing them all.
std::string deflatedRun(std::uint64_t count, char byte = ' ');

// A page whose content stream inflates to `decodedBytes` bytes of white space.
void flateBombPDF(const std::filesystem::path& path, std::uint64_t decodedBytes);
// Forms nested `depth` deep, each drawing the next twice: 2^depth draws.
void nestedFormsPDF(const std::filesystem::path& path, int depth);
// One page drawing one small form `draws` times.
void repeatedFormPDF(const std::filesystem::path& path, int draws);
// A page drawing a JPEG image whose frame header declares a progressive width x height x 3 image.
void progressiveJPEGPDF(const std::filesystem::path& path, int width, int height);
// A page drawing a small progressive JPEG image made of `scans` scans.
void manyScansJPEGPDF(const std::filesystem::path& path, int scans);

// The bytes of a progressive JPEG's markers: a frame of width x height x 3 and `scans` scans of
// a few entropy-coded bytes each. Only its structure is meaningful.
std::string progressiveJPEGMarkers(int width, int height, int scans);

struct HostilePDF {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
};

// Each hostile kind above, at the size that was measured to take the whole machine.
std::vector<HostilePDF> hostilePDFs();

}  // namespace testing_support::pdf
