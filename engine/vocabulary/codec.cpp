#include "engine/vocabulary/codec.h"

#include <array>

namespace zorvane {

std::string_view CodecDeclineReason::caseName() const {
    static constexpr std::array<std::string_view, 14> names{
        "unsupportedVariant",
        "animated",
        "dimensionsExceedFormatLimit",
        "repeatedLossyCompression",
        "unsupportedAudioVariant",
        "unsupportedDocument",
        "signedDocument",
        "protectedDocument",
        "alreadyProcessed",
        "highDynamicRangeVideo",
        "tracksWouldBeLost",
        "unsupportedVideoCodec",
        "unsupportedVideoVariant",
        "stereoscopicVideo",
    };
    return names[static_cast<std::size_t>(kind_)];
}

bool CodecDeclineReason::operator==(const CodecDeclineReason& other) const {
    // Payload-less cases keep their defaults, so every field can be compared.
    return kind_ == other.kind_ && format_ == other.format_ && maximum_ == other.maximum_;
}

bool CodecOutput::operator==(const CodecOutput& other) const {
    if (declined_ != other.declined_) return false;
    if (declined_) return reason_ == other.reason_;
    return quality_ == other.quality_ && pixelsUntouched_ == other.pixelsUntouched_;
}

}  // namespace zorvane
