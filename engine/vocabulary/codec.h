#pragma once

// The interfaces through which the engine reaches every encoder, and what an encoder answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/formats/images/pixel_size.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"
#include "engine/vocabulary/media_format.h"

namespace zorvane {

// Why an encoder left a file as it was.
class CodecDeclineReason {
public:
    enum class Case : std::uint8_t {
        unsupportedVariant,
        animated,
        dimensionsExceedFormatLimit,
        repeatedLossyCompression,
        unsupportedAudioVariant,
        unsupportedDocument,
        signedDocument,
        protectedDocument,
        alreadyProcessed,
        highDynamicRangeVideo,
        tracksWouldBeLost,
        unsupportedVideoCodec,
        unsupportedVideoVariant,
        stereoscopicVideo,
        pageTooComplex,
        picturesTooLarge,
        dolbyVisionVideo,
    };

    static CodecDeclineReason unsupportedVariant(ImageFormat format) {
        return {Case::unsupportedVariant, format, 0};
    }
    static CodecDeclineReason animated(ImageFormat format) { return {Case::animated, format, 0}; }
    static CodecDeclineReason dimensionsExceedFormatLimit(ImageFormat format, std::int64_t maximum) {
        return {Case::dimensionsExceedFormatLimit, format, maximum};
    }
    static CodecDeclineReason repeatedLossyCompression(ImageFormat format) {
        return {Case::repeatedLossyCompression, format, 0};
    }
    static CodecDeclineReason unsupportedAudioVariant() { return Case::unsupportedAudioVariant; }
    static CodecDeclineReason unsupportedDocument() { return Case::unsupportedDocument; }
    static CodecDeclineReason signedDocument() { return Case::signedDocument; }
    static CodecDeclineReason protectedDocument() { return Case::protectedDocument; }
    static CodecDeclineReason alreadyProcessed() { return Case::alreadyProcessed; }
    static CodecDeclineReason highDynamicRangeVideo() { return Case::highDynamicRangeVideo; }
    static CodecDeclineReason tracksWouldBeLost() { return Case::tracksWouldBeLost; }
    static CodecDeclineReason unsupportedVideoCodec() { return Case::unsupportedVideoCodec; }
    static CodecDeclineReason unsupportedVideoVariant() { return Case::unsupportedVideoVariant; }
    static CodecDeclineReason stereoscopicVideo() { return Case::stereoscopicVideo; }
    // A page of a document draws more forms than its budget, `maximum`, or more operators through
    // them than a page may; checking it would cost more than the document is worth.
    static CodecDeclineReason pageTooComplex(std::int64_t maximum) {
        return {Case::pageTooComplex, {}, maximum};
    }
    // Pictures of a document were too large to recompress within the memory ceiling, and nothing
    // else made it smaller.
    static CodecDeclineReason picturesTooLarge() { return Case::picturesTooLarge; }
    // A Dolby Vision video: our encoders cannot write its configuration, so it is never re-encoded.
    static CodecDeclineReason dolbyVisionVideo() { return Case::dolbyVisionVideo; }

    Case kind() const { return kind_; }
    // The payload of the four image cases; maximum() also of pageTooComplex.
    ImageFormat format() const { return format_; }
    std::int64_t maximum() const { return maximum_; }
    std::string_view caseName() const;

    bool operator==(const CodecDeclineReason&) const;

private:
    CodecDeclineReason(Case kind, ImageFormat format = {}, std::int64_t maximum = 0)
        : kind_(kind), format_(format), maximum_(maximum) {}

    Case kind_;
    ImageFormat format_;
    std::int64_t maximum_;
};

// What an encoder produced: a candidate at the destination it was given, or nothing usable. Each
// case holds only its own payload, so a written output has no decline reason to ask for.
class CodecOutput {
public:
    // The payload of wrote: the lossy quality the encoder used (none when it used none), and
    // whether the candidate carries exactly the source's pixels.
    struct Written {
        std::optional<double> quality;
        bool pixelsUntouched = false;
    };

    static CodecOutput wrote(std::optional<double> quality, bool pixelsUntouched) {
        return CodecOutput(Written{quality, pixelsUntouched});
    }
    static CodecOutput declined(CodecDeclineReason reason) { return CodecOutput(reason); }

    bool isDeclined() const { return std::holds_alternative<CodecDeclineReason>(value_); }
    bool isWrote() const { return std::holds_alternative<Written>(value_); }
    // Present exactly when the encoder wrote a candidate.
    std::optional<Written> written() const;
    // Present exactly when the encoder declined.
    std::optional<CodecDeclineReason> reason() const;

    // A NaN quality equals nothing.
    bool operator==(const CodecOutput& other) const;

private:
    explicit CodecOutput(std::variant<Written, CodecDeclineReason> value) : value_(std::move(value)) {}

    std::variant<Written, CodecDeclineReason> value_;
};

// An image codec: re-encodes source into destination. Blocking; checks the calling task for
// cancellation and throws platform::Cancelled when stopped. A failure that has its
// CompressionError case is thrown as that error; anything else is wrapped by the caller.
class ImageCodec {
public:
    virtual ~ImageCodec() = default;
    virtual ImageFormat format() const = 0;
    virtual CodecOutput encode(const std::filesystem::path& source, const std::filesystem::path& destination,
                               CompressionLevel level, const MetadataPolicy& metadata,
                               CompressionEffort effort) const = 0;
    // The form without an effort passes standard.
    CodecOutput encode(const std::filesystem::path& source, const std::filesystem::path& destination,
                       CompressionLevel level, const MetadataPolicy& metadata) const {
        return encode(source, destination, level, metadata, CompressionEffort::standard);
    }
};

// A whole-file compressor (documents, videos, audio, SVG).
class MediaCompressor {
public:
    virtual ~MediaCompressor() = default;
    virtual bool supports(const MediaFormat& format) const = 0;
    virtual CodecOutput compress(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, CompressionLevel level,
                                 CompressionEffort effort) const = 0;
};

// Reads an image's pixel size; throws when the file is not an image or does not decode.
class ImageInspecting {
public:
    virtual ~ImageInspecting() = default;
    virtual PixelSize inspect(const std::filesystem::path& url) const = 0;
};

}  // namespace zorvane
