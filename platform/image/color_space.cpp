#include "platform/image/color_space.h"

#include <lcms2.h>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/image/color_profiles.h"

namespace platform::image {

namespace detail {
namespace {

// The colour engine reports errors through a global handler; its messages are of no use here.
void silenceColourEngine() {
    static std::once_flag once;
    std::call_once(once, [] { cmsSetLogErrorHandler(nullptr); });
}

struct CurveFreer {
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using Curve = std::unique_ptr<cmsToneCurve, CurveFreer>;

Curve sRGBCurve() {
    const cmsFloat64Number parameters[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return Curve(cmsBuildParametricToneCurve(nullptr, 4, parameters));
}

cmsCIExyY d65() {
    return {0.3127, 0.3290, 1.0};
}

Profile grayProfile(cmsToneCurve* curve) {
    const cmsCIExyY white = d65();
    return Profile(cmsCreateGrayProfile(&white, curve));
}

Profile rgbProfile(const Chromaticities& c, cmsToneCurve* curve) {
    const cmsCIExyY white{c.whiteX, c.whiteY, 1.0};
    const cmsCIExyYTRIPLE primaries{
        {c.redX, c.redY, 1.0}, {c.greenX, c.greenY, 1.0}, {c.blueX, c.blueY, 1.0}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    return Profile(cmsCreateRGBProfile(&white, &primaries, curves));
}

constexpr Chromaticities bt709{0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr Chromaticities p3{0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};

// Serialises a made profile with a fixed creation date, so the same values give the same bytes.
std::shared_ptr<const std::vector<std::uint8_t>> serialise(cmsHPROFILE profile, const char* description) {
    if (!profile) return nullptr;
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    if (text) {
        cmsMLUsetASCII(text, "en", "US", description);
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
        cmsMLUfree(text);
    }
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile, nullptr, &size) || size < 132) return nullptr;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    if (!cmsSaveProfileToMem(profile, bytes->data(), &size)) return nullptr;
    bytes->resize(size);
    // Creation date 2000-01-01 00:00:00, profile ID zero.
    static constexpr std::array<std::uint8_t, 12> date{0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(bytes->data() + 24, date.data(), date.size());
    std::memset(bytes->data() + 84, 0, 16);
    return bytes;
}

}  // namespace

Profile openProfile(const ColorSpace& space) {
    silenceColourEngine();
    if (const auto* icc = space.iccData()) {
        return Profile(cmsOpenProfileFromMem(icc->data(), static_cast<cmsUInt32Number>(icc->size())));
    }
    switch (space.name().value_or(ColorSpace::Name::sRGB)) {
        case ColorSpace::Name::sRGB:
            return Profile(cmsCreate_sRGBProfile());
        case ColorSpace::Name::genericGray: {
            Curve curve = sRGBCurve();
            return curve ? grayProfile(curve.get()) : nullptr;
        }
        case ColorSpace::Name::displayP3: {
            Curve curve = sRGBCurve();
            return curve ? rgbProfile(p3, curve.get()) : nullptr;
        }
        case ColorSpace::Name::deviceCMYK:
            return nullptr;
    }
    return nullptr;
}

}  // namespace detail

namespace {

ColorModel modelOfSignature(const std::uint8_t* sig) {
    if (std::memcmp(sig, "GRAY", 4) == 0) return ColorModel::monochrome;
    if (std::memcmp(sig, "RGB ", 4) == 0) return ColorModel::rgb;
    if (std::memcmp(sig, "CMYK", 4) == 0) return ColorModel::cmyk;
    if (std::memcmp(sig, "Lab ", 4) == 0) return ColorModel::lab;
    return ColorModel::unknown;
}

}  // namespace

ColorSpace ColorSpace::sRGB() {
    return ColorSpace(ColorModel::rgb, Name::sRGB, nullptr);
}
ColorSpace ColorSpace::genericGray() {
    return ColorSpace(ColorModel::monochrome, Name::genericGray, nullptr);
}
ColorSpace ColorSpace::deviceCMYK() {
    return ColorSpace(ColorModel::cmyk, Name::deviceCMYK, nullptr);
}

std::optional<ColorSpace> ColorSpace::displayP3() {
    static const auto bytes = [] {
        detail::Curve curve = detail::sRGBCurve();
        detail::Profile profile = curve ? detail::rgbProfile(detail::p3, curve.get()) : nullptr;
        return detail::serialise(profile.get(), "Display P3");
    }();
    if (!bytes) return std::nullopt;
    return ColorSpace(ColorModel::rgb, Name::displayP3, bytes);
}

ColorSpace ColorSpace::untagged(ColorModel model) {
    switch (model) {
        case ColorModel::monochrome:
            return genericGray();
        case ColorModel::cmyk:
            return deviceCMYK();
        default:
            return sRGB();
    }
}

std::optional<ColorSpace> ColorSpace::fromICC(std::span<const std::uint8_t> icc) {
    detail::silenceColourEngine();
    if (icc.size() < 132) return std::nullopt;
    detail::Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!profile) return std::nullopt;
    ColorSpace space(modelOfSignature(icc.data() + 16), std::nullopt,
                     std::make_shared<const std::vector<std::uint8_t>>(icc.begin(), icc.end()));
    if (cmsIsTag(profile.get(), cmsSigcicpTag)) {
        const auto* signal = static_cast<const cmsVideoSignalType*>(cmsReadTag(profile.get(), cmsSigcicpTag));
        if (signal && (signal->TransferCharacteristics == 16 || signal->TransferCharacteristics == 18)) {
            space.bt2100_ = true;
        }
    }
    return space;
}

std::optional<ColorSpace> ColorSpace::fromGammaAndChromaticities(
    ColorModel model, std::optional<double> gamma, std::optional<Chromaticities> chromaticities) {
    detail::silenceColourEngine();
    if (model != ColorModel::rgb && model != ColorModel::monochrome) return std::nullopt;
    if (gamma && !(*gamma > 0.001 && *gamma < 100.0)) gamma.reset();
    if (!gamma && !chromaticities) return std::nullopt;
    // gAMA holds the encoding exponent; the profile's curve decodes with its inverse.
    detail::Curve curve = gamma ? detail::Curve(cmsBuildGamma(nullptr, 1.0 / *gamma)) : detail::sRGBCurve();
    if (!curve) return std::nullopt;
    detail::Profile profile = model == ColorModel::monochrome
                                  ? detail::grayProfile(curve.get())
                                  : detail::rgbProfile(chromaticities.value_or(detail::bt709), curve.get());
    auto bytes = detail::serialise(profile.get(), model == ColorModel::monochrome ? "PNG grey" : "PNG RGB");
    if (!bytes) return std::nullopt;
    return ColorSpace(model, std::nullopt, std::move(bytes));
}

std::optional<std::string> ColorSpace::profileDescription() const {
    if (!icc_) return std::nullopt;
    detail::Profile profile = detail::openProfile(*this);
    if (!profile) return std::nullopt;
    char text[256] = {};
    if (cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", text, sizeof text) <= 1) {
        return std::nullopt;
    }
    return std::string(text);
}

bool ColorSpace::sameProfile(const ColorSpace& other) const {
    if (model_ != other.model_) return false;
    if (icc_ && other.icc_) return icc_ == other.icc_ || *icc_ == *other.icc_;
    if (icc_ || other.icc_) return false;
    return name_ == other.name_;
}

}  // namespace platform::image
