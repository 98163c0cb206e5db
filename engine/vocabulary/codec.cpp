#include "engine/vocabulary/codec.h"

#include <array>

namespace zorvane {

std::string_view CodecDeclineReason::caseName() const {
    static constexpr std::array<std::string_view, 17> names{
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
        "pageTooComplex",
        "picturesTooLarge",
        "dolbyVisionVideo",
    };
    return names[static_cast<std::size_t>(kind_)];
}

bool CodecDeclineReason::operator==(const CodecDeclineReason& other) const {
    // Payload-less cases keep their defaults, so every field can be compared.
    return kind_ == other.kind_ && format_ == other.format_ && maximum_ == other.maximum_;
}

std::optional<CodecOutput::Written> CodecOutput::written() const {
    if (const auto* written = std::get_if<Written>(&value_)) return *written;
    return std::nullopt;
}

std::optional<CodecDeclineReason> CodecOutput::reason() const {
    if (const auto* reason = std::get_if<CodecDeclineReason>(&value_)) return *reason;
    return std::nullopt;
}

bool CodecOutput::operator==(const CodecOutput& other) const {
    const auto mine = written();
    const auto theirs = other.written();
    if (mine && theirs)
        return mine->quality == theirs->quality && mine->pixelsUntouched == theirs->pixelsUntouched;
    return reason() == other.reason();
}

}  // namespace zorvane
