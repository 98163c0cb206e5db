#pragma once

// A decoded image: pixels in memory with their layout and colour space.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/image/color_space.h"

namespace platform::image {

// An allocator whose value-initialisation is default-initialisation: resize(n) leaves the new
// samples as they are, since a decoder writes every one of them anyway; resize(n, 0) and
// assign(n, 0) still clear.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// The samples of an image. Whoever resizes it writes every new byte.
using SampleBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// count zero samples, or a copy of [first, last): one memset or memcpy. The vector's own assign
// goes byte by byte through the allocator's construct, several times slower on a large picture.
inline void assignZeros(SampleBytes& samples, std::size_t count) {
    samples.clear();
    samples.resize(count);
    if (count > 0) std::memset(samples.data(), 0, count);
}
inline void assignBytes(SampleBytes& samples, const std::uint8_t* first, const std::uint8_t* last) {
    samples.clear();
    samples.resize(static_cast<std::size_t>(last - first));
    if (first != last) std::memcpy(samples.data(), first, samples.size());
}

// Samples compare with plain bytes by value.
inline bool operator==(const SampleBytes& samples, const std::vector<std::uint8_t>& bytes) {
    return samples.size() == bytes.size() && std::equal(samples.begin(), samples.end(), bytes.begin());
}

// Where the alpha sample sits and what it means. none: no alpha sample; last: straight alpha after
// the colour samples; premultipliedLast: colour samples multiplied by alpha; skipLast: a padding
// sample after the colour samples.
enum class AlphaInfo : std::uint8_t { none, last, premultipliedLast, skipLast };

enum class SampleFormat : std::uint8_t { unsignedInteger, signedInteger, floatingPoint };

// Most sources decode to the standard layout: 8- or 16-bit unsigned samples, pixel after pixel,
// in the colour space's model. TIFF pages keep their samples as stored instead (any depth, planes,
// a colour map, white as zero), so that equal samples compare byte for byte; withStandardLayout
// turns them into the standard layout where one exists.
struct Image {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // 8, or 16 with samples in the machine's byte order; as stored for TIFF pages (1 to 16, and 32
    // or 64 for floating point), 16 and more in the machine's byte order, rows padded to a byte.
    int bitsPerComponent = 8;
    // Samples per pixel, the alpha or padding sample included.
    int componentsPerPixel = 4;
    AlphaInfo alphaInfo = AlphaInfo::none;
    ColorSpace colorSpace = ColorSpace::sRGB();
    // The bytes of one row; of one row of one plane when planar.
    std::size_t bytesPerRow = 0;
    SampleBytes data;
    // Each sample in a plane of its own (all rows of the first sample, then of the second...).
    bool planar = false;
    // Grey samples where 0 is white.
    bool minIsWhite = false;
    SampleFormat sampleFormat = SampleFormat::unsignedInteger;
    // For indexed samples: 2^bits reds, then as many greens, then blues, 16 bits each; the colour
    // space is the one the map's colours are in.
    std::vector<std::uint16_t> colorMap;

    int bitsPerPixel() const { return bitsPerComponent * componentsPerPixel; }
    bool hasAlphaChannel() const {
        return alphaInfo == AlphaInfo::last || alphaInfo == AlphaInfo::premultipliedLast;
    }
    int colorComponents() const {
        return alphaInfo == AlphaInfo::none ? componentsPerPixel : componentsPerPixel - 1;
    }
    bool isIndexed() const { return !colorMap.empty(); }
    bool hasStandardLayout() const {
        return (bitsPerComponent == 8 || bitsPerComponent == 16) && !planar && !minIsWhite &&
               sampleFormat == SampleFormat::unsignedInteger && colorMap.empty();
    }
};

}  // namespace platform::image
