#include "engine/vocabulary/compression_outcome.h"

#include <algorithm>
#include <array>

namespace zorvane {

using Result = CompressionOutcome::Result;

Result Result::compressed(std::int64_t originalBytes, std::int64_t newBytes) {
    Result r(Case::compressed);
    r.originalBytes_ = originalBytes;
    r.newBytes_ = newBytes;
    return r;
}

Result Result::converted(std::filesystem::path destination, std::int64_t bytes, bool auxiliaryImagesLeftOut,
                         std::vector<SubtitleTrackLeftOut> subtitleTracksLeftOut) {
    Result r(Case::converted);
    r.destination_ = std::move(destination);
    r.bytes_ = bytes;
    r.auxiliaryImagesLeftOut_ = auxiliaryImagesLeftOut;
    r.subtitleTracksLeftOut_ = std::move(subtitleTracksLeftOut);
    return r;
}

Result Result::wouldCompress(std::int64_t originalBytes, std::int64_t newBytes) {
    Result r(Case::wouldCompress);
    r.originalBytes_ = originalBytes;
    r.newBytes_ = newBytes;
    return r;
}

Result Result::alreadyOptimal(std::int64_t bytes) {
    Result r(Case::alreadyOptimal);
    r.bytes_ = bytes;
    return r;
}

Result Result::unchanged(std::int64_t bytes, CodecDeclineReason reason) {
    Result r(Case::unchanged);
    r.bytes_ = bytes;
    r.reason_ = reason;
    return r;
}

Result Result::unsupported(std::optional<std::string> detectedFormat) {
    Result r(Case::unsupported);
    r.detectedFormat_ = std::move(detectedFormat);
    return r;
}

Result Result::failed(CompressionError error) {
    Result r(Case::failed);
    r.error_ = std::move(error);
    return r;
}

Result Result::cancelled() {
    return Result(Case::cancelled);
}

std::string_view Result::caseName() const {
    static constexpr std::array<std::string_view, 8> names{
        "compressed", "converted",   "wouldCompress", "alreadyOptimal",
        "unchanged",  "unsupported", "failed",        "cancelled",
    };
    return names[static_cast<std::size_t>(kind_)];
}

CompressionOutcome CompressionOutcome::cancelledOutcome(std::filesystem::path url) {
    return withResult(std::move(url), Result::cancelled());
}

CompressionOutcome CompressionOutcome::failedOutcome(std::filesystem::path url, CompressionError error) {
    return withResult(std::move(url), Result::failed(std::move(error)));
}

CompressionOutcome CompressionOutcome::withResult(std::filesystem::path url, Result result) {
    CompressionOutcome outcome;
    outcome.url = std::move(url);
    outcome.result = std::move(result);
    return outcome;
}

std::int64_t CompressionOutcome::savedBytes() const {
    switch (result.kind()) {
        case Result::Case::compressed:
        case Result::Case::wouldCompress:
            return std::max<std::int64_t>(0, result.originalBytes() - result.newBytes());
        default:
            return 0;
    }
}

double CompressionOutcome::savedFraction() const {
    switch (result.kind()) {
        case Result::Case::compressed:
        case Result::Case::wouldCompress:
            if (result.originalBytes() <= 0) return 0.0;
            return static_cast<double>(savedBytes()) / static_cast<double>(result.originalBytes());
        default:
            return 0.0;
    }
}

}  // namespace zorvane
