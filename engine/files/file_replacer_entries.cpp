// The per-kind entries of the file replacer and the checks they hand to the pipeline. Each check
// calls its kind's service and turns the verdict into the error the user interface words for that
// kind; the original's URL is in every error.

#include <exception>
#include <vector>

#include "engine/files/file_replacer.h"
#include "engine/files/file_replacer_detail.h"
#include "engine/formats/documents/office_failure.h"
#include "platform/fs/bounded_read.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using namespace detail;
using Path = std::filesystem::path;
using Replacement = FileReplacer::Replacement;

// One message for three cases: an undetected original, an undetected candidate, or a candidate
// container differing from the original's.
constexpr const char* kContainerChanged = "video container changed";
constexpr const char* kTransparencyChanged =
    "The compressed image's transparency differs from the original's";

// The largest SVG document the encode step cleans; a larger one is not parsed here either, and the
// encode step declines it.
constexpr std::size_t largestCleanedSVG = 33'554'432;

// Any throw from detection counts as "not detected", so checkPDFResult and checkSVGResult turn
// detection failures into their own result errors instead of passing them on.
bool detectedAs(const Path& url, MediaFormat::Kind kind) {
    try {
        auto format = MediaFormat::detect(url);
        return format && format->kind() == kind;
    } catch (...) {
        return false;
    }
}

// A no-op result check. The Office, audio and video entries use it and pass their real check as
// replace's trailing argument instead.
template <class Inspection>
void acceptEveryCandidate(const Inspection&, const Path&, CompressionLevel) {}

}  // namespace

// The missing-inspector throw sits inside the try, so it too becomes unreadable. Every exception,
// a cancellation included, is wrapped with its own text.
PixelSize FileReplacer::inspectImageOriginal(const Path& url) const {
    try {
        if (!inspector_) throw std::runtime_error(kImageChecksUnavailable);
        return inspector_->inspect(url);
    } catch (...) {
        throw CompressionError::unreadable(url, describeCurrentException());
    }
}

// Checks run in this order: format, then pixel size, then the deep comparison. A detection throw
// counts as no format, which is how a candidate too short to recognise yields resultFormatChanged
// with an empty produced format.
void FileReplacer::checkImageResult(const Path& url, ImageFormat expected, const PixelSize& original,
                                    const Path& candidate, CompressionLevel level) const {
    std::optional<ImageFormat> produced;
    try {
        produced = ImageFormat::detectFile(candidate);
    } catch (...) {
        produced.reset();
    }
    if (!produced || *produced != expected)
        throw CompressionError::resultFormatChanged(url, expected, produced);

    // A missing inspector, a decode failure and a cancellation all become resultUnreadable here.
    PixelSize size;
    try {
        if (!inspector_) throw std::runtime_error(kImageChecksUnavailable);
        size = inspector_->inspect(candidate);
    } catch (...) {
        throw CompressionError::resultUnreadable(url);
    }
    if (!(size == original)) throw CompressionError::resultPixelSizeChanged(url, original, size);
    try {
        // Only OfficeFailure is caught. A missing check's runtime_error, a cancellation or a
        // CompressionError from the check leave unchanged.
        required(checks_.validateImageResult, kImageChecksUnavailable)(url, candidate, expected, level);
    } catch (const OfficeFailure& failure) {
        // The check shares its transparency verdict with the documents' media checks; an image
        // is told in its own words.
        if (failure.kind() != OfficeFailure::Case::invalidMedia) throw;
        throw CompressionError::codecFailed(url, expected, kTransparencyChanged);
    }
}

// An exception thrown inside a handler is not caught by the other handlers of the same try, so the
// errors mapped from a refusal leave the function directly. A null descriptor or a missing check
// falls through to unreadable.
std::shared_ptr<const PDFDescriptor> FileReplacer::inspectPDFOriginal(const Path& url) const {
    try {
        auto descriptor = required(checks_.describePDF, kPDFChecksUnavailable)(url);
        if (!descriptor) throw std::runtime_error("The PDF could not be described");
        return descriptor;
    } catch (const PDFRefusal& refusal) {
        switch (refusal.kind()) {
            case PDFRefusal::Case::encrypted:
                throw CompressionError::pdfProtected(url);
            case PDFRefusal::Case::signedDocument:
                throw CompressionError::pdfSigned(url);
            case PDFRefusal::Case::pageTooComplex:
                // Not an error: the pipeline keeps the original with this reason, and no encoding
                // happens.
                throw OriginalDeclined{CodecDeclineReason::pageTooComplex(refusal.maximum())};
        }
        // Reached only by a refusal kind outside the three cases above.
        throw CompressionError::pdfSigned(url);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const CompressionError&) {
        // A check that knows the failure's case says so itself.
        throw;
    } catch (const platform::MissingHelper& missing) {
        throw CompressionError::installationIncomplete(url, missing.path().string());
    } catch (...) {
        throw CompressionError::unreadable(url, describeCurrentException());
    }
}

// Detection comes first, then the candidate's description: a cancellation is kept, and any other
// failure or a null result becomes resultPDFUnreadable. A missing comparePDF throws outside any
// try and leaves unwrapped.
void FileReplacer::checkPDFResult(const Path& url, const PDFDescriptor& original, const Path& candidate,
                                  CompressionLevel level) const {
    if (!detectedAs(candidate, MediaFormat::Kind::pdf)) throw CompressionError::resultPDFUnreadable(url);
    std::shared_ptr<const PDFDescriptor> described;
    try {
        described = required(checks_.describePDF, kPDFChecksUnavailable)(candidate);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw CompressionError::resultPDFUnreadable(url);
    }
    if (!described) throw CompressionError::resultPDFUnreadable(url);
    if (auto difference = required(checks_.comparePDF, kPDFChecksUnavailable)(*described, level, original)) {
        throw CompressionError::resultPDFStructureChanged(url, std::move(*difference));
    }
}

// Reads at most one byte past the limit. For a 33,554,433-byte file, exactly that many bytes come
// back, the size exceeds the limit, and parsing is skipped, so the encode step declines the file
// instead. Every failure becomes unreadable.
FileReplacer::Path FileReplacer::inspectSVGOriginal(const Path& url) const {
    try {
        // One byte past the limit is enough to see that a document is over it.
        const auto bytes = platform::fs::readFileUpTo(url, largestCleanedSVG + 1);
        if (bytes.size() <= largestCleanedSVG)
            required(checks_.readSVGStructure, kSVGChecksUnavailable)(bytes);
    } catch (...) {
        throw CompressionError::unreadable(url, describeCurrentException());
    }
    // The original's path is the inspection value handed on to checkSVGResult's lambda, which
    // ignores it.
    return url;
}

void FileReplacer::checkSVGResult(const Path& url, const Path& candidate) const {
    if (!detectedAs(candidate, MediaFormat::Kind::svg)) {
        throw CompressionError::resultDocumentChanged(url, "The result is not an SVG");
    }
    try {
        required(checks_.compareSVG, kSVGChecksUnavailable)(url, candidate);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw CompressionError::resultDocumentChanged(url, describeCurrentException());
    }
}

// Inspects the original again for its descriptor, then validates the candidate against it; in each
// step a cancellation is kept and anything else becomes resultDocumentChanged. The first try
// either assigns original or throws, so the dereference below always finds a value.
void FileReplacer::checkOfficeResult(const Path& url, OfficeFormat format, const Path& candidate,
                                     CompressionLevel level) const {
    std::optional<OfficeDescriptor> original;
    try {
        original = required(checks_.inspectOffice, kOfficeChecksUnavailable)(url, format);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw CompressionError::resultDocumentChanged(url, describeCurrentException());
    }
    try {
        required(officeValidator_, kOfficeChecksUnavailable)(*original, candidate, level);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw CompressionError::resultDocumentChanged(url, describeCurrentException());
    }
}

// A cancellation is kept, and every other failure, a missing check included, becomes
// resultAudioChanged with its text.
void FileReplacer::checkAudioResult(const Path& url, const Path& candidate) const {
    try {
        required(checks_.validateAudioCandidate, kAudioChecksUnavailable)(url, candidate);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw CompressionError::resultAudioChanged(url, describeCurrentException());
    }
}

// Containers are compared first, then the original is inspected, then the candidate. Failures of
// the original become unreadable and failures of the candidate become resultVideoUnreadable,
// cancellations included in both.
void FileReplacer::checkVideoResult(const InspectedVideo& original, const Path& candidate) const {
    const Path& url = original.url;
    // Detection failures pass unchanged here; only a missing or different container is a change.
    const auto originalFormat = MediaFormat::detect(url);
    // An undetected original is reported as a container change too, as the row "video original not
    // detected" expects.
    if (!originalFormat) throw CompressionError::resultVideoChanged(url, kContainerChanged);
    const auto candidateFormat = MediaFormat::detect(candidate);
    if (!candidateFormat || !(*candidateFormat == *originalFormat)) {
        throw CompressionError::resultVideoChanged(url, kContainerChanged);
    }

    std::shared_ptr<const VideoDescriptor> before;
    try {
        before = required(checks_.inspectVideo, kVideoChecksUnavailable)(url);
        if (!before) throw std::runtime_error("The video could not be inspected");
    } catch (...) {
        throw CompressionError::unreadable(url, describeCurrentException());
    }
    std::shared_ptr<const VideoDescriptor> after;
    try {
        // Called without required: the original's inspection above already threw if this check
        // were missing.
        after = checks_.inspectVideo(candidate);
    } catch (...) {
        throw CompressionError::resultVideoUnreadable(url);
    }
    if (!after) throw CompressionError::resultVideoUnreadable(url);
    // Both descriptors are non-null here, since each null result threw above.
    if (auto change = required(checks_.videoChangeExplanation, kVideoChecksUnavailable)(*before, *after)) {
        throw CompressionError::resultVideoChanged(url, std::move(*change));
    }
}

Replacement FileReplacer::replaceImage(const Path& url, ImageFormat format, CompressionLevel level,
                                       const Encode& encode) const {
    // The original's pixel size from the pre-inspection is what checkImageResult compares the
    // candidate against.
    return replace<PixelSize>(
        url, MediaFormat::image(format), level,
        [this](const Path& original) { return inspectImageOriginal(original); },
        [this, &url, format](const PixelSize& original, const Path& candidate, CompressionLevel l) {
            checkImageResult(url, format, original, candidate, l);
        },
        encode);
}

Replacement FileReplacer::replaceOffice(const Path& url, OfficeFormat format, CompressionLevel level,
                                        const Encode& encode) const {
    return replace<Path>(
        url, MediaFormat::office(format), level, [](const Path& original) { return original; },
        acceptEveryCandidate<Path>, encode,
        [this, &url, format](const Path&, const Path& candidate, CompressionLevel l) {
            checkOfficeResult(url, format, candidate, l);
        });
}

Replacement FileReplacer::replacePDF(const Path& url, CompressionLevel level, const Encode& encode) const {
    using Descriptor = std::shared_ptr<const PDFDescriptor>;
    // The descriptor is never null here, because inspectPDFOriginal throws on a null one, so the
    // check can dereference it.
    return replace<Descriptor>(
        url, MediaFormat::pdf(), level, [this](const Path& original) { return inspectPDFOriginal(original); },
        [this, &url](const Descriptor& original, const Path& candidate, CompressionLevel l) {
            checkPDFResult(url, *original, candidate, l);
        },
        encode);
}

Replacement FileReplacer::replaceSVG(const Path& url, CompressionLevel level, const Encode& encode) const {
    return replace<Path>(
        url, MediaFormat::svg(), level, [this](const Path& original) { return inspectSVGOriginal(original); },
        [this, &url](const Path&, const Path& candidate, CompressionLevel) {
            checkSVGResult(url, candidate);
        },
        encode);
}

Replacement FileReplacer::replaceAudio(const Path& url, CompressionLevel level, const Encode& encode) const {
    return replace<Path>(
        url, MediaFormat::audio(), level, [](const Path& original) { return original; },
        acceptEveryCandidate<Path>, encode,
        [this, &url](const Path&, const Path& candidate, CompressionLevel) {
            checkAudioResult(url, candidate);
        });
}

// The pre-inspection only wraps the path, so every video failure, even the original's, arises
// after encoding.
Replacement FileReplacer::replaceVideo(const Path& url, CompressionLevel level, const Encode& encode) const {
    // The pipeline reads only the kind; the video check detects both containers itself.
    return replace<InspectedVideo>(
        url, MediaFormat::video(VideoFormat::mp4), level,
        [](const Path& original) { return InspectedVideo{original}; }, acceptEveryCandidate<InspectedVideo>,
        encode,
        [this](const InspectedVideo& original, const Path& candidate, CompressionLevel) {
            checkVideoResult(original, candidate);
        });
}

}  // namespace zorvane
