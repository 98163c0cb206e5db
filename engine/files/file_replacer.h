#pragma once

// The safety core through which every in-place compression passes. An encoder never writes beside
// or over the user's original: it writes a candidate into a private scratch folder that the
// pipeline prepares on the original's volume, and the pipeline alone decides whether the candidate
// may take the original's place. Before encoding it refuses originals in the Trash or that cannot
// be replaced safely and records what the original is; afterwards it proves the candidate exists
// and is not empty, that the original did not change, that the candidate passes its kind's checks
// and is below 0.98 of the original's size. Only then does the commit swap it in and move the
// original to the Trash, or put the original back when placing fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/files/file_attributes.h"
#include "engine/files/file_version.h"
#include "engine/files/replacement_checks.h"
#include "engine/files/trash_disposer.h"
#include "engine/formats/documents/office_descriptor.h"
#include "engine/formats/documents/office_format.h"
#include "engine/formats/images/pixel_size.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"
#include "engine/vocabulary/media_format.h"
#include "engine/vocabulary/revert_ticket.h"

namespace zorvane {

class FileReplacer {
public:
    using Path = std::filesystem::path;

    // A candidate replaces its original only when its size is strictly below this fraction of
    // the original's.
    static constexpr double worthItRatio = 0.98;

    // Why the original was left as it is.
    class KeptReason {
    public:
        enum class Case : std::uint8_t { codecDeclined, notWorthIt };

        static KeptReason codecDeclined(CodecDeclineReason reason) {
            return KeptReason(Case::codecDeclined, reason, 0);
        }
        static KeptReason notWorthIt(std::int64_t candidateBytes) {
            return KeptReason(Case::notWorthIt, std::nullopt, candidateBytes);
        }

        Case kind() const { return kind_; }
        // The encoder's reason, for codecDeclined.
        const std::optional<CodecDeclineReason>& declineReason() const { return declineReason_; }
        // The candidate's size, for notWorthIt.
        std::int64_t candidateBytes() const { return candidateBytes_; }

        bool operator==(const KeptReason&) const = default;

    private:
        KeptReason(Case kind, std::optional<CodecDeclineReason> reason, std::int64_t candidateBytes)
            : kind_(kind), declineReason_(reason), candidateBytes_(candidateBytes) {}

        Case kind_;
        std::optional<CodecDeclineReason> declineReason_;
        std::int64_t candidateBytes_;
    };

    // The result of one pipeline run.
    class Replacement {
    public:
        enum class Case : std::uint8_t { replaced, keptOriginal, wouldReplace };

        // The candidate stands in the original's place (made by the commit).
        static Replacement replaced(std::int64_t originalBytes, std::int64_t newBytes, bool pixelsUntouched,
                                    std::optional<double> quality, std::optional<RevertTicket> revert);
        // The original was left as it is; bytes is its size.
        static Replacement keptOriginal(std::int64_t bytes, KeptReason reason, bool pixelsUntouched,
                                        std::optional<double> quality);
        // Every check passed and the candidate was worth it, but the replacer does not commit.
        static Replacement wouldReplace(std::int64_t originalBytes, std::int64_t newBytes,
                                        bool pixelsUntouched, std::optional<double> quality);

        Case kind() const { return kind_; }
        // Of replaced and wouldReplace.
        std::int64_t originalBytes() const { return originalBytes_; }
        std::int64_t newBytes() const { return newBytes_; }
        // Of keptOriginal: the original's size and why it was kept.
        std::int64_t bytes() const { return originalBytes_; }
        const std::optional<KeptReason>& reason() const { return reason_; }
        bool pixelsUntouched() const { return pixelsUntouched_; }
        const std::optional<double>& quality() const { return quality_; }
        // Of replaced: the ticket that puts the original back, when the Trash location is known.
        const std::optional<RevertTicket>& revert() const { return revert_; }

        // Same case, equal payloads; a NaN quality equals nothing.
        bool operator==(const Replacement&) const = default;

    private:
        explicit Replacement(Case kind) : kind_(kind) {}

        Case kind_;
        std::int64_t originalBytes_ = 0;
        std::int64_t newBytes_ = 0;
        std::optional<KeptReason> reason_;
        bool pixelsUntouched_ = false;
        std::optional<double> quality_;
        std::optional<RevertTicket> revert_;
    };

    // What the video pre-check hands to the video result check.
    struct InspectedVideo {
        Path url;
        bool operator==(const InspectedVideo&) const = default;
    };

    // The encoder: writes the candidate at exactly the given path (which does not exist yet, in a
    // folder of this run alone on the original's volume, named like the original) and must not
    // touch the original. Blocking; throws platform::Cancelled when stopped, a CompressionError
    // for a failure that has its case, anything else for the rest (wrapped by the file's kind).
    using Encode = std::function<CodecOutput(const Path& candidate)>;
    // Puts a file at a path; by default moveItemExclusively, which never overwrites.
    using Place = std::function<void(const Path& from, const Path& to)>;
    // The Office result validator: the original's descriptor, the candidate, the level.
    using OfficeValidator =
        std::function<void(const OfficeDescriptor& original, const Path& candidate, CompressionLevel level)>;
    // Turns a failure's description into the error fileSize throws.
    using ErrorMaker = std::function<CompressionError(const std::string& description)>;
    // The commit as the Office commit runs it, with the path the coordinator grants.
    using CommitBody = std::function<Replacement(const Path& target)>;

    // An empty place is moveItemExclusively; an empty officeValidator, a null inspector and empty
    // checks fail closed. The production replacer, with the checks of the media work, is made by
    // makeFileReplacer (engine/service).
    FileReplacer(std::shared_ptr<const ImageInspecting> inspector,
                 std::shared_ptr<OriginalDisposing> disposer, bool commits, ReplacementChecks checks,
                 Place place = {}, OfficeValidator officeValidator = {});

    const std::shared_ptr<const ImageInspecting>& inspector() const { return inspector_; }
    const std::shared_ptr<OriginalDisposing>& disposer() const { return disposer_; }
    const Place& place() const { return place_; }
    bool commits() const { return commits_; }
    const OfficeValidator& officeValidator() const { return officeValidator_; }
    const ReplacementChecks& checks() const { return checks_; }

    // The per-kind entries. Blocking; each runs the pipeline once with its kind's checks. The Office
    // and PDF entries are called inside their work gate, which the caller holds. They throw
    // CompressionError, platform::Cancelled, or an error a check lets through unchanged.
    Replacement replaceImage(const Path& url, ImageFormat format, CompressionLevel level,
                             const Encode& encode) const;
    Replacement replaceOffice(const Path& url, OfficeFormat format, CompressionLevel level,
                              const Encode& encode) const;
    Replacement replacePDF(const Path& url, CompressionLevel level, const Encode& encode) const;
    Replacement replaceSVG(const Path& url, CompressionLevel level, const Encode& encode) const;
    Replacement replaceAudio(const Path& url, CompressionLevel level, const Encode& encode) const;
    Replacement replaceVideo(const Path& url, CompressionLevel level, const Encode& encode) const;

    // The generic pipeline, given the kind's pre-check (before encoding, on the original) and its
    // result checks (after the candidate was measured and the original proven unchanged). Only the
    // kind of format is read, and the payload of image and office. Every error the pipeline raises
    // itself carries url. Inspection is named at the call: replace<PixelSize>(…).
    template <class Inspection>
    Replacement replace(
        const Path& url, const MediaFormat& format, CompressionLevel level,
        const std::type_identity_t<std::function<Inspection(const Path&)>>& inspectOriginal,
        const std::type_identity_t<std::function<void(const Inspection&, const Path&, CompressionLevel)>>&
            checkResult,
        const Encode& encode,
        const std::type_identity_t<std::function<void(const Inspection&, const Path&, CompressionLevel)>>&
            checkResultAsync = {}) const {
        std::optional<Inspection> inspection;
        Steps steps;
        steps.inspectOriginal = [&](const Path& original) { inspection.emplace(inspectOriginal(original)); };
        steps.checkResult = [&](const Path& candidate, CompressionLevel l) {
            checkResult(*inspection, candidate, l);
        };
        if (checkResultAsync) {
            steps.checkResultAsync = [&](const Path& candidate, CompressionLevel l) {
                checkResultAsync(*inspection, candidate, l);
            };
        }
        return run(url, format, level, steps, encode);
    }

    // The commit: claims the file's run, proves the original unchanged, flushes the candidate,
    // carries and verifies the original's attributes on it, moves the original to the Trash, places
    // the candidate exclusively, re-applies the hidden flag and issues a revert ticket. After the
    // original has left, every failure either puts it back or names where it is. Runs inside the
    // coordinated write on the original; target is the path the coordinator granted, url the
    // original's as the user knows it (in every error and in the ticket).
    // What the Trash move took is compared (identity, size, modification date) with the version
    // last proven unchanged: a save by another program that landed in between goes back to its
    // path and the commit ends sourceChanged. A save that lands at the path after the move, before
    // or while the candidate is placed, stays there with the original in the Trash behind it, and
    // also ends sourceChanged. A program that still holds the original open and
    // writes to it after the move is not seen: its writes land in the Trash copy. Only a lease on
    // the file could keep such a writer out, and none is taken.
    Replacement commit(const Path& target, const FileVersion& originalVersion, const Path& url,
                       const Path& candidate, const FileAttributes& attributes, std::int64_t originalBytes,
                       std::int64_t newBytes, bool pixelsUntouched, std::optional<double> quality) const;

    // Runs body under a write claim on an Office or iWork document after re-inspecting it: its
    // fingerprint must still be the one taken before encoding. A claim that cannot be had throws
    // CompressionError unreadable(url, the coordinator's error or "The document could not be
    // accessed").
    Replacement commitOfficeDocument(const Path& url, OfficeFormat format,
                                     const std::optional<std::string>& fingerprint,
                                     const CommitBody& body) const;

    // The size in bytes of a file (its size attribute) or of a folder package (its members' sizes
    // summed, the members listed by the Office container). Any failure is described and handed to
    // makeError, whose error is thrown.
    static std::int64_t fileSize(const Path& url, const ErrorMaker& makeError);

    // The per-kind checks, as the entries hand them to the pipeline; url is the original's, for
    // the errors.
    PixelSize inspectImageOriginal(const Path& url) const;
    void checkImageResult(const Path& url, ImageFormat expected, const PixelSize& original,
                          const Path& candidate, CompressionLevel level) const;
    std::shared_ptr<const PDFDescriptor> inspectPDFOriginal(const Path& url) const;
    void checkPDFResult(const Path& url, const PDFDescriptor& original, const Path& candidate,
                        CompressionLevel level) const;
    Path inspectSVGOriginal(const Path& url) const;
    void checkSVGResult(const Path& url, const Path& candidate) const;
    void checkOfficeResult(const Path& url, OfficeFormat format, const Path& candidate,
                           CompressionLevel level) const;
    void checkAudioResult(const Path& url, const Path& candidate) const;
    void checkVideoResult(const InspectedVideo& original, const Path& candidate) const;

private:
    struct Steps {
        std::function<void(const Path& original)> inspectOriginal;
        std::function<void(const Path& candidate, CompressionLevel level)> checkResult;
        std::function<void(const Path& candidate, CompressionLevel level)> checkResultAsync;
    };

    Replacement run(const Path& url, const MediaFormat& format, CompressionLevel level, const Steps& steps,
                    const Encode& encode) const;
    // The fingerprint of a folder package, for its FileVersion.
    PackageFingerprint packageFingerprint() const;

    std::shared_ptr<const ImageInspecting> inspector_;
    std::shared_ptr<OriginalDisposing> disposer_;
    Place place_;
    bool commits_;
    OfficeValidator officeValidator_;
    ReplacementChecks checks_;
};

}  // namespace zorvane
