#pragma once

// What the engine reports for one file of a batch.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/image_conversion.h"
#include "engine/vocabulary/revert_ticket.h"

namespace zorvane {

// A subtitle track of the source that a converted copy does not carry, as a player would list it.
struct SubtitleTrackLeftOut {
    std::int64_t position = 0;            // 1 for the source's first subtitle track
    std::optional<std::string> language;  // as the file states it ("eng", "fre"); none when unstated
    std::string format;                   // "ASS", "PGS", "VobSub", …; empty when unknown
    bool operator==(const SubtitleTrackLeftOut&) const = default;
};

struct CompressionOutcome {
    class Result {
    public:
        enum class Case : std::uint8_t {
            compressed,
            converted,
            wouldCompress,
            alreadyOptimal,
            unchanged,
            unsupported,
            failed,
            cancelled,
        };

        static Result compressed(std::int64_t originalBytes, std::int64_t newBytes);
        // auxiliaryImagesLeftOut: the source's depth maps, mattes or gain maps are not in the copy;
        // subtitleTracksLeftOut: the source's subtitle tracks that are not.
        static Result converted(std::filesystem::path destination, std::int64_t bytes,
                                bool auxiliaryImagesLeftOut = false,
                                std::vector<SubtitleTrackLeftOut> subtitleTracksLeftOut = {});
        static Result wouldCompress(std::int64_t originalBytes, std::int64_t newBytes);
        static Result alreadyOptimal(std::int64_t bytes);
        static Result unchanged(std::int64_t bytes, CodecDeclineReason reason);
        static Result unsupported(std::optional<std::string> detectedFormat);
        static Result failed(CompressionError error);
        static Result cancelled();

        Case kind() const { return kind_; }
        std::int64_t originalBytes() const { return originalBytes_; }
        std::int64_t newBytes() const { return newBytes_; }
        // The size of converted, alreadyOptimal and unchanged.
        std::int64_t bytes() const { return bytes_; }
        const std::filesystem::path& destination() const { return destination_; }
        const std::optional<CodecDeclineReason>& reason() const { return reason_; }
        const std::optional<std::string>& detectedFormat() const { return detectedFormat_; }
        const std::optional<CompressionError>& error() const { return error_; }
        // Of converted only.
        bool auxiliaryImagesLeftOut() const { return auxiliaryImagesLeftOut_; }
        const std::vector<SubtitleTrackLeftOut>& subtitleTracksLeftOut() const {
            return subtitleTracksLeftOut_;
        }
        std::string_view caseName() const;

        // Same case and equal payloads (cases keep the fields they do not carry at their defaults).
        bool operator==(const Result&) const = default;

    private:
        explicit Result(Case kind) : kind_(kind) {}

        Case kind_;
        std::int64_t originalBytes_ = 0;
        std::int64_t newBytes_ = 0;
        std::int64_t bytes_ = 0;
        std::filesystem::path destination_;
        std::optional<CodecDeclineReason> reason_;
        std::optional<std::string> detectedFormat_;
        std::optional<CompressionError> error_;
        bool auxiliaryImagesLeftOut_ = false;
        std::vector<SubtitleTrackLeftOut> subtitleTracksLeftOut_;
    };

    std::filesystem::path url;
    Result result = Result::cancelled();
    bool pixelsUntouched = false;
    std::optional<double> quality;                // NaN equals nothing
    std::shared_ptr<ImageConversion> conversion;  // compared by identity
    std::optional<RevertTicket> revert;

    // The outcome of a stopped file: no sizes, no quality, no conversion, no ticket.
    static CompressionOutcome cancelledOutcome(std::filesystem::path url);
    // A failure made from an error, with the defaults of every other field.
    static CompressionOutcome failedOutcome(std::filesystem::path url, CompressionError error);
    static CompressionOutcome withResult(std::filesystem::path url, Result result);

    // max(0, originalBytes − newBytes) for compressed and wouldCompress; 0 otherwise.
    std::int64_t savedBytes() const;
    // savedBytes / originalBytes for compressed and wouldCompress with originalBytes > 0; 0 otherwise.
    double savedFraction() const;

    bool operator==(const CompressionOutcome&) const = default;
};

}  // namespace zorvane
