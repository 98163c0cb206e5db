#include "platform/image/image_rendering.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/image/color_profiles.h"
#include "platform/image/image_layout.h"

namespace platform::image {

namespace {

struct TransformDeleter {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<std::remove_pointer_t<cmsHTRANSFORM>, TransformDeleter>;

bool validLayout(const Image& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    if (image.bitsPerComponent != 8 && image.bitsPerComponent != 16) return false;
    const int colours = image.colorComponents();
    const int expected = image.colorSpace.model() == ColorModel::monochrome ? 1
                         : image.colorSpace.model() == ColorModel::rgb      ? 3
                         : image.colorSpace.model() == ColorModel::cmyk     ? 4
                                                                            : 0;
    if (colours != expected) return false;
    const std::uint64_t rowBytes =
        std::uint64_t(image.width) * image.componentsPerPixel * (image.bitsPerComponent / 8);
    return image.bytesPerRow >= rowBytes &&
           image.data.size() >= image.bytesPerRow * static_cast<std::uint64_t>(image.height - 1) + rowBytes;
}

// The colour engine's input format for the image's samples; the alpha or padding sample travels
// as an extra channel.
cmsUInt32Number inputFormat(const Image& image) {
    const int bytes = image.bitsPerComponent / 8;
    const int extra = image.alphaInfo == AlphaInfo::none ? 0 : 1;
    switch (image.colorSpace.model()) {
        case ColorModel::monochrome:
            return COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | EXTRA_SH(extra) | BYTES_SH(bytes);
        case ColorModel::rgb:
            return COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | EXTRA_SH(extra) | BYTES_SH(bytes);
        case ColorModel::cmyk:
            return COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | EXTRA_SH(extra) | BYTES_SH(bytes);
        default:
            return 0;
    }
}

// One sample of a row as a value in 0...1 scaled to 255 or 65535.
template <class T>
const T* rowOf(const Image& image, std::int64_t y) {
    return reinterpret_cast<const T*>(image.data.data() + static_cast<std::size_t>(y) * image.bytesPerRow);
}

// Straight RGBA rows of the image in its own space (grey repeated, no colour engine), as
// 8-bit or float.
template <class Out, class In>
void copyRow(const Image& image, const In* in, Out* out) {
    constexpr double inTop = std::is_same_v<In, std::uint8_t> ? 255.0 : 65535.0;
    const int components = image.componentsPerPixel;
    const bool grey = image.colorSpace.model() == ColorModel::monochrome;
    const bool hasAlpha = image.hasAlphaChannel();
    for (std::int64_t x = 0; x < image.width; ++x, in += components, out += 4) {
        for (int c = 0; c < 3; ++c) {
            const In v = in[grey ? 0 : c];
            if constexpr (std::is_same_v<Out, float>) {
                out[c] = static_cast<float>(v / inTop);
            } else if constexpr (std::is_same_v<In, std::uint8_t>) {
                out[c] = v;
            } else {
                out[c] = static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
            }
        }
        const In a = hasAlpha ? in[components - 1] : static_cast<In>(inTop);
        if constexpr (std::is_same_v<Out, float>) {
            out[3] = static_cast<float>(a / inTop);
        } else if constexpr (std::is_same_v<In, std::uint8_t>) {
            out[3] = a;
        } else {
            out[3] = static_cast<std::uint8_t>((std::uint32_t{a} * 255 + 32767) / 65535);
        }
    }
}

// Device CMYK has no profile: the usual naive conversion to sRGB.
template <class In>
void cmykRow(const Image& image, const In* in, std::uint8_t* out) {
    constexpr std::uint32_t top = std::is_same_v<In, std::uint8_t> ? 255 : 65535;
    for (std::int64_t x = 0; x < image.width; ++x, in += image.componentsPerPixel, out += 4) {
        const std::uint64_t k = top - in[3];
        for (int c = 0; c < 3; ++c) {
            out[c] = static_cast<std::uint8_t>(((top - in[c]) * k * 255 + std::uint64_t{top} * top / 2) /
                                               (std::uint64_t{top} * top));
        }
        out[3] = 255;
    }
}

template <class Out>
std::optional<std::vector<Out>> render(const Image& image, const ColorSpace& target, bool premultiply) {
    if (!validLayout(image) || target.model() != ColorModel::rgb) return std::nullopt;
    const auto pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    std::vector<Out> out(pixels * 4);
    const std::size_t outRow = static_cast<std::size_t>(image.width) * 4;
    const bool sixteen = image.bitsPerComponent == 16;
    const bool hasAlpha = image.hasAlphaChannel();

    const bool deviceCMYK = image.colorSpace.model() == ColorModel::cmyk && !image.colorSpace.iccData();
    if (image.colorSpace.sameProfile(target) && image.colorSpace.model() != ColorModel::cmyk) {
        for (std::int64_t y = 0; y < image.height; ++y) {
            Out* to = out.data() + static_cast<std::size_t>(y) * outRow;
            sixteen ? copyRow(image, rowOf<std::uint16_t>(image, y), to)
                    : copyRow(image, rowOf<std::uint8_t>(image, y), to);
        }
    } else {
        ColorSpace from = image.colorSpace;
        if (deviceCMYK) from = ColorSpace::sRGB();
        detail::Profile source = detail::openProfile(from);
        detail::Profile destination = detail::openProfile(target);
        if (!source || !destination) return std::nullopt;
        constexpr bool isFloat = std::is_same_v<Out, float>;
        const cmsUInt32Number outFormat = isFloat ? TYPE_RGBA_FLT : TYPE_RGBA_8;
        std::vector<std::uint8_t> staged;
        cmsUInt32Number inFormat = deviceCMYK ? TYPE_RGBA_8 : inputFormat(image);
        if (inFormat == 0) return std::nullopt;
        Transform transform(cmsCreateTransform(source.get(), inFormat, destination.get(), outFormat,
                                               INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
        if (!transform) return std::nullopt;
        if (deviceCMYK) staged.resize(outRow);
        for (std::int64_t y = 0; y < image.height; ++y) {
            Out* to = out.data() + static_cast<std::size_t>(y) * outRow;
            for (std::size_t i = 3; i < outRow; i += 4) to[i] = isFloat ? Out(1) : Out(255);
            const void* from = image.data.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
            if (deviceCMYK) {
                sixteen ? cmykRow(image, rowOf<std::uint16_t>(image, y), staged.data())
                        : cmykRow(image, rowOf<std::uint8_t>(image, y), staged.data());
                from = staged.data();
            }
            cmsDoTransform(transform.get(), from, to, static_cast<cmsUInt32Number>(image.width));
        }
        if (!hasAlpha) {
            for (std::size_t i = 3; i < out.size(); i += 4) out[i] = isFloat ? Out(1) : Out(255);
        }
    }
    if constexpr (std::is_same_v<Out, float>) {
        for (std::size_t i = 0; i < out.size(); i += 4) {
            for (int c = 0; c < 3; ++c) out[i + c] *= out[i + 3];
        }
    } else if (!premultiply) {
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    } else if (hasAlpha) {
        for (std::size_t i = 0; i < out.size(); i += 4) {
            const unsigned a = out[i + 3];
            if (a == 255) continue;
            for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((out[i + c] * a + 127) / 255);
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> renderRGBA8(const Image& image, const ColorSpace& target,
                                                     RGBAAlpha alpha) {
    if (image.alphaInfo == AlphaInfo::premultipliedLast) return std::nullopt;
    if (!image.hasStandardLayout()) {
        const auto standard = standardLayoutOf(image);
        if (!standard) return std::nullopt;
        return render<std::uint8_t>(*standard, target, alpha == RGBAAlpha::premultipliedLast);
    }
    return render<std::uint8_t>(image, target, alpha == RGBAAlpha::premultipliedLast);
}

std::optional<std::vector<float>> renderRGBAFloat(const Image& image, const ColorSpace& target) {
    if (image.alphaInfo == AlphaInfo::premultipliedLast) return std::nullopt;
    if (!image.hasStandardLayout()) {
        const auto standard = standardLayoutOf(image);
        if (!standard) return std::nullopt;
        return render<float>(*standard, target, true);
    }
    return render<float>(image, target, true);
}

}  // namespace platform::image
