#include "engine/images/core/auxiliary_image_data.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zorvane {

namespace aux = platform::image::auxiliary;
using platform::image::AuxiliaryDataInfo;

const std::vector<std::string>& handledAuxiliaryDataTypes() {
    static const std::vector<std::string> kinds{aux::depth,        aux::disparity, aux::portraitEffectsMatte,
                                                aux::skinMatte,    aux::hairMatte, aux::teethMatte,
                                                aux::glassesMatte, aux::skyMatte,  aux::hdrGainMap};
    return kinds;
}

bool isGainMapKind(const std::string& kind) {
    return kind == aux::hdrGainMap;
}

std::set<std::string> presentAuxiliaryDataTypes(const platform::image::ImageSource& source) {
    const auto properties = source.properties(0);
    if (!properties) return {};
    return {properties->auxiliaryDataTypes.begin(), properties->auxiliaryDataTypes.end()};
}

std::vector<std::uint8_t> auxiliaryDataSignature(const AuxiliaryDataInfo& info) {
    std::string description;
    if (info.description) {
        for (const auto& [key, value] : *info.description) {
            description += key;
            description += '\0';
            if (const auto* i = std::get_if<std::int64_t>(&value)) {
                description += "i" + std::to_string(*i);
            } else if (const auto* d = std::get_if<double>(&value)) {
                char text[40];
                std::snprintf(text, sizeof text, "d%.17g", *d);
                description += text;
            } else {
                description += "s" + std::get<std::string>(value);
            }
            description += '\n';
        }
    }
    // The description's length first, so no description and metadata pair can read as another.
    std::vector<std::uint8_t> signature;
    const std::uint64_t length = description.size();
    for (int shift = 56; shift >= 0; shift -= 8)
        signature.push_back(static_cast<std::uint8_t>(length >> shift));
    signature.insert(signature.end(), description.begin(), description.end());
    if (info.metadata) signature.insert(signature.end(), info.metadata->begin(), info.metadata->end());
    return signature;
}

namespace {

std::optional<std::int64_t> integerOf(const std::map<std::string, AuxiliaryDataInfo::Value>& description,
                                      const char* key) {
    const auto found = description.find(key);
    if (found == description.end()) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&found->second)) return *i;
    return std::nullopt;
}

std::optional<std::uint32_t> numberAsUInt32(
    const std::map<std::string, AuxiliaryDataInfo::Value>& description, const char* key) {
    const auto found = description.find(key);
    if (found == description.end()) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&found->second)) return static_cast<std::uint32_t>(*i);
    if (const auto* d = std::get_if<double>(&found->second)) {
        if (!std::isfinite(*d)) return std::nullopt;
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(*d));
    }
    return std::nullopt;
}

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

int bytesPerPixelOf(std::uint32_t format) {
    switch (format) {
        case 24:
            return 3;
        case 32:
        case fourCC("BGRA"):
        case fourCC("RGBA"):
            return 4;
        case fourCC("L008"):
            return 1;
        default:
            return 0;
    }
}

}  // namespace

std::optional<AuxiliaryPixelGeometry> auxiliaryPixelGeometry(const AuxiliaryDataInfo& info) {
    if (!info.description) return std::nullopt;
    const auto width = integerOf(*info.description, "Width");
    const auto height = integerOf(*info.description, "Height");
    const auto bytesPerRow = integerOf(*info.description, "BytesPerRow");
    const auto format = numberAsUInt32(*info.description, "PixelFormat");
    if (!width || !height || !bytesPerRow || !format) return std::nullopt;
    const int bytesPerPixel = bytesPerPixelOf(*format);
    if (bytesPerPixel == 0 || *width <= 0 || *height <= 0) return std::nullopt;
    std::int64_t pixelBytes = 0;
    if (__builtin_mul_overflow(*width, bytesPerPixel, &pixelBytes) || *bytesPerRow < pixelBytes)
        return std::nullopt;
    return AuxiliaryPixelGeometry{*width, *height, *bytesPerRow, bytesPerPixel};
}

AuxiliaryPixelDifference compareAuxiliaryPixels(std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second,
                                                const AuxiliaryPixelGeometry& geometry) {
    const auto run = static_cast<std::size_t>(geometry.width * geometry.bytesPerPixel);
    int maximum = 0;
    double sum = 0;
    std::uint64_t count = 0;
    for (std::int64_t row = 0; row < geometry.height; ++row) {
        const auto start = static_cast<std::size_t>(row * geometry.bytesPerRow);
        const std::uint8_t* a = first.data() + start;
        const std::uint8_t* b = second.data() + start;
        std::uint64_t rowSum = 0;
        for (std::size_t i = 0; i < run; ++i) {
            const int d = int{a[i]} - int{b[i]};
            const int magnitude = d < 0 ? -d : d;
            if (magnitude > maximum) maximum = magnitude;
            rowSum += static_cast<std::uint64_t>(d * d);
        }
        sum += static_cast<double>(rowSum);
        count += run;
    }
    const double mse = sum / static_cast<double>(std::max<std::uint64_t>(count, 1));
    const double psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(65025.0 / mse);
    return {maximum, psnr};
}

bool auxiliaryDataInfoMatches(const AuxiliaryDataInfo& source, const AuxiliaryDataInfo& result,
                              bool isGainMap) {
    if (auxiliaryDataSignature(source) != auxiliaryDataSignature(result)) return false;
    if (source.data == result.data) return true;
    if (!isGainMap || source.data.size() != result.data.size()) return false;
    const auto geometry = auxiliaryPixelGeometry(source);
    if (!geometry) return false;
    std::int64_t rows = 0, needed = 0;
    if (__builtin_mul_overflow(geometry->height - 1, geometry->bytesPerRow, &rows) ||
        __builtin_add_overflow(rows, geometry->width * geometry->bytesPerPixel, &needed) ||
        static_cast<std::uint64_t>(needed) > source.data.size()) {
        return false;
    }
    const auto difference = compareAuxiliaryPixels(source.data, result.data, *geometry);
    return difference.psnr >= 45 && difference.maximumDifference < 25;
}

bool auxiliaryImageDataMatches(const platform::image::ImageSource& source,
                               const platform::image::ImageSource& result) {
    if (presentAuxiliaryDataTypes(source) != presentAuxiliaryDataTypes(result)) return false;
    for (const std::string& kind : handledAuxiliaryDataTypes()) {
        const auto before = source.auxiliaryDataInfo(0, kind);
        const auto after = result.auxiliaryDataInfo(0, kind);
        if (!before) {
            if (after) return false;
            continue;
        }
        if (!after || !auxiliaryDataInfoMatches(*before, *after, isGainMapKind(kind))) return false;
    }
    return true;
}

}  // namespace zorvane
