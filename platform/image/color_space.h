#pragma once

// Colour spaces of decoded images: the model, the embedded ICC profile (the file's own bytes,
// never a re-serialisation), a name for the built-in spaces, and whether the transfer function is
// one of ITU-R BT.2100's (PQ or HLG). Untagged images are sRGB (or the grey of sRGB's tone curve)
// with no profile bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::image {

enum class ColorModel : std::uint8_t { monochrome, rgb, cmyk, lab, unknown };

// A PNG cHRM chunk's values.
struct Chromaticities {
    double whiteX, whiteY, redX, redY, greenX, greenY, blueX, blueY;
};

class ColorSpace {
public:
    enum class Name : std::uint8_t { sRGB, displayP3, genericGray, deviceCMYK };

    static ColorSpace sRGB();
    static ColorSpace genericGray();
    static ColorSpace deviceCMYK();
    // Display P3 with its profile bytes; none if the profile cannot be made.
    static std::optional<ColorSpace> displayP3();
    // The space an untagged image of a model is in.
    static ColorSpace untagged(ColorModel model);
    // An embedded profile. None when the bytes are not an ICC profile the colour engine opens.
    static std::optional<ColorSpace> fromICC(std::span<const std::uint8_t> icc);
    // A profile made from a PNG's gAMA (the stored value / 100000) and cHRM; the same bytes for the
    // same values on every call. None for values no profile can be made from.
    static std::optional<ColorSpace> fromGammaAndChromaticities(ColorModel model, std::optional<double> gamma,
                                                                std::optional<Chromaticities> chromaticities);

    ColorModel model() const { return model_; }
    // The profile bytes: embedded or synthesised; null for the untagged built-in spaces.
    const std::vector<std::uint8_t>* iccData() const { return icc_.get(); }
    std::optional<Name> name() const { return name_; }
    bool usesBT2100TransferFunction() const { return bt2100_; }
    ColorSpace withBT2100TransferFunction(bool uses) const {
        ColorSpace copy = *this;
        copy.bt2100_ = uses;
        return copy;
    }
    // The profile's description text, when it has a profile with one.
    std::optional<std::string> profileDescription() const;

    // Pixels need no transform between the two: same model, and the same profile bytes (or the
    // same built-in space).
    bool sameProfile(const ColorSpace& other) const;
    bool operator==(const ColorSpace& other) const { return sameProfile(other) && bt2100_ == other.bt2100_; }

private:
    ColorSpace(ColorModel model, std::optional<Name> name,
               std::shared_ptr<const std::vector<std::uint8_t>> icc)
        : model_(model), name_(name), icc_(std::move(icc)) {}

    ColorModel model_;
    std::optional<Name> name_;
    std::shared_ptr<const std::vector<std::uint8_t>> icc_;
    bool bt2100_ = false;
};

}  // namespace platform::image
