#include "engine/vocabulary/compression_error.h"

#include <tuple>
#include <utility>

#include "engine/common/raw_values.h"

namespace zorvane {
namespace {

constexpr RawValueTable<CompressionError::ReplaceBlocker::Value, 5> kBlockers{{
    {CompressionError::ReplaceBlocker::locked, "locked"},
    {CompressionError::ReplaceBlocker::readOnlyFolder, "readOnlyFolder"},
    {CompressionError::ReplaceBlocker::unsupportedVolume, "unsupportedVolume"},
    {CompressionError::ReplaceBlocker::otherOwner, "otherOwner"},
    {CompressionError::ReplaceBlocker::noTrash, "noTrash"},
}};

using EF = CompressionError::ExportFailure;
constexpr RawValueTable<EF::Value, 12> kExportFailures{{
    {EF::unsupportedFormat, "unsupportedFormat"},
    {EF::animated, "animated"},
    {EF::highDynamicRange, "highDynamicRange"},
    {EF::transparencyUnsupported, "transparencyUnsupported"},
    {EF::noAudioTrack, "noAudioTrack"},
    {EF::unsupportedVariant, "unsupportedVariant"},
    {EF::tooLarge, "tooLarge"},
    {EF::insufficientDiskSpace, "insufficientDiskSpace"},
    {EF::sourceChanged, "sourceChanged"},
    {EF::unreadable, "unreadable"},
    {EF::cannotConvert, "cannotConvert"},
    {EF::cannotSave, "cannotSave"},
}};

using C = CompressionError::Case;
constexpr std::array<std::string_view, 31> kCaseNames{
    "audioCompressionFailed",
    "resultAudioChanged",
    "documentCompressionFailed",
    "resultDocumentChanged",
    "sourceChanged",
    "alreadyInTrash",
    "unreadable",
    "cloudDownloadFailed",
    "unsupportedFormat",
    "workspaceUnavailable",
    "cannotReplace",
    "insufficientDiskSpace",
    "codecFailed",
    "exportFailed",
    "pdfCompressionFailed",
    "videoCompressionFailed",
    "resultVideoChanged",
    "resultVideoUnreadable",
    "pdfProtected",
    "pdfSigned",
    "resultMissing",
    "resultEmpty",
    "resultUnreadable",
    "resultFormatChanged",
    "resultPixelSizeChanged",
    "resultAnimationChanged",
    "resultPDFUnreadable",
    "resultPDFStructureChanged",
    "disposalFailed",
    "replacementFailed",
    "installationIncomplete",
};

std::string sizeText(PixelSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace

std::string_view CompressionError::ReplaceBlocker::rawValue() const {
    return rawValueOf(kBlockers, value);
}

std::optional<CompressionError::ReplaceBlocker> CompressionError::ReplaceBlocker::fromRawValue(
    std::string_view raw) {
    if (auto v = caseForRawValue(kBlockers, raw)) return ReplaceBlocker(*v);
    return std::nullopt;
}

std::string_view CompressionError::ExportFailure::rawValue() const {
    return rawValueOf(kExportFailures, value);
}

std::optional<CompressionError::ExportFailure> CompressionError::ExportFailure::fromRawValue(
    std::string_view raw) {
    if (auto v = caseForRawValue(kExportFailures, raw)) return ExportFailure(*v);
    return std::nullopt;
}

const char* CompressionError::ExportFailure::what() const noexcept {
    return rawValue().data();
}

CompressionError::CompressionError(Case kind, Path url) : kind_(kind), url_(std::move(url)) {}

CompressionError&& CompressionError::described() && {
    description_ = std::string(caseName());
    if (auto detail = technicalDetail(); !detail.empty()) description_ += ": " + detail;
    description_ += " (" + url_.string() + ")";
    return std::move(*this);
}

#define ZORVANE_REASON_CASE(name)                                           \
    CompressionError CompressionError::name(Path url, std::string reason) { \
        CompressionError e(C::name, std::move(url));                        \
        e.reason_ = std::move(reason);                                      \
        return std::move(e).described();                                    \
    }
#define ZORVANE_PLAIN_CASE(name)                                      \
    CompressionError CompressionError::name(Path url) {               \
        return CompressionError(C::name, std::move(url)).described(); \
    }

ZORVANE_REASON_CASE(audioCompressionFailed)
ZORVANE_REASON_CASE(resultAudioChanged)
ZORVANE_REASON_CASE(documentCompressionFailed)
ZORVANE_REASON_CASE(resultDocumentChanged)
ZORVANE_PLAIN_CASE(sourceChanged)
ZORVANE_PLAIN_CASE(alreadyInTrash)
ZORVANE_REASON_CASE(unreadable)
ZORVANE_REASON_CASE(installationIncomplete)
ZORVANE_PLAIN_CASE(cloudDownloadFailed)
ZORVANE_REASON_CASE(workspaceUnavailable)
ZORVANE_REASON_CASE(pdfCompressionFailed)
ZORVANE_REASON_CASE(videoCompressionFailed)
ZORVANE_REASON_CASE(resultVideoChanged)
ZORVANE_PLAIN_CASE(resultVideoUnreadable)
ZORVANE_PLAIN_CASE(pdfProtected)
ZORVANE_PLAIN_CASE(pdfSigned)
ZORVANE_PLAIN_CASE(resultMissing)
ZORVANE_PLAIN_CASE(resultEmpty)
ZORVANE_PLAIN_CASE(resultUnreadable)
ZORVANE_PLAIN_CASE(resultAnimationChanged)
ZORVANE_PLAIN_CASE(resultPDFUnreadable)
ZORVANE_REASON_CASE(resultPDFStructureChanged)
ZORVANE_REASON_CASE(disposalFailed)

#undef ZORVANE_REASON_CASE
#undef ZORVANE_PLAIN_CASE

CompressionError CompressionError::unsupportedFormat(Path url, std::optional<std::string> detected) {
    CompressionError e(C::unsupportedFormat, std::move(url));
    e.detected_ = std::move(detected);
    return std::move(e).described();
}

CompressionError CompressionError::cannotReplace(Path url, ReplaceBlocker blocker) {
    CompressionError e(C::cannotReplace, std::move(url));
    e.blocker_ = blocker;
    return std::move(e).described();
}

CompressionError CompressionError::insufficientDiskSpace(Path url, std::int64_t requiredBytes,
                                                         std::int64_t availableBytes) {
    CompressionError e(C::insufficientDiskSpace, std::move(url));
    e.requiredBytes_ = requiredBytes;
    e.availableBytes_ = availableBytes;
    return std::move(e).described();
}

CompressionError CompressionError::codecFailed(Path url, ImageFormat format, std::string reason) {
    CompressionError e(C::codecFailed, std::move(url));
    e.format_ = format;
    e.reason_ = std::move(reason);
    return std::move(e).described();
}

CompressionError CompressionError::exportFailed(Path url, ExportFormat target, ExportFailure reason) {
    CompressionError e(C::exportFailed, std::move(url));
    e.target_ = target;
    e.exportFailure_ = reason;
    return std::move(e).described();
}

CompressionError CompressionError::resultFormatChanged(Path url, ImageFormat expected,
                                                       std::optional<ImageFormat> produced) {
    CompressionError e(C::resultFormatChanged, std::move(url));
    e.format_ = expected;
    e.produced_ = produced;
    return std::move(e).described();
}

CompressionError CompressionError::resultPixelSizeChanged(Path url, PixelSize original, PixelSize result) {
    CompressionError e(C::resultPixelSizeChanged, std::move(url));
    e.originalSize_ = original;
    e.resultSize_ = result;
    return std::move(e).described();
}

CompressionError CompressionError::replacementFailed(Path url, std::optional<Path> disposedOriginal,
                                                     std::string reason) {
    CompressionError e(C::replacementFailed, std::move(url));
    e.disposedOriginal_ = std::move(disposedOriginal);
    e.reason_ = std::move(reason);
    return std::move(e).described();
}

std::string_view CompressionError::caseName() const {
    return kCaseNames[static_cast<std::size_t>(kind_)];
}

std::string CompressionError::technicalDetail() const {
    switch (kind_) {
        case C::unsupportedFormat:
            return detected_.value_or("");
        case C::cannotReplace:
            return std::string(blocker_.rawValue());
        case C::insufficientDiskSpace:
            return std::to_string(requiredBytes_) + " bytes needed, " + std::to_string(availableBytes_) +
                   " available";
        case C::codecFailed:
            return std::string(format_.rawValue()) + ": " + reason_;
        case C::exportFailed:
            return std::string(exportFailure_.rawValue());
        case C::resultFormatChanged:
            return "expected " + std::string(format_.rawValue()) + ", produced " +
                   (produced_ ? std::string(produced_->rawValue()) : std::string("nothing recognised"));
        case C::resultPixelSizeChanged:
            return sizeText(originalSize_) + " became " + sizeText(resultSize_);
        default:
            return reason_;
    }
}

bool CompressionError::operator==(const CompressionError& other) const {
    // Cases leave the fields they do not carry at their defaults, so comparing every field
    // compares the case's payload.
    return std::tie(kind_, url_, reason_, detected_, requiredBytes_, availableBytes_, originalSize_,
                    resultSize_, disposedOriginal_) == std::tie(other.kind_, other.url_, other.reason_,
                                                                other.detected_, other.requiredBytes_,
                                                                other.availableBytes_, other.originalSize_,
                                                                other.resultSize_, other.disposedOriginal_) &&
           blocker_ == other.blocker_ && format_ == other.format_ && produced_ == other.produced_ &&
           target_ == other.target_ && exportFailure_ == other.exportFailure_;
}

CompressionError encoderFailure(std::filesystem::path url, const MediaFormat& kind, std::string reason) {
    switch (kind.kind()) {
        case MediaFormat::Kind::image:
            return CompressionError::codecFailed(
                std::move(url), kind.imageFormat().value_or(ImageFormat::jpeg), std::move(reason));
        case MediaFormat::Kind::office:
        case MediaFormat::Kind::svg:
            return CompressionError::documentCompressionFailed(std::move(url), std::move(reason));
        case MediaFormat::Kind::video:
            return CompressionError::videoCompressionFailed(std::move(url), std::move(reason));
        case MediaFormat::Kind::audio:
            return CompressionError::audioCompressionFailed(std::move(url), std::move(reason));
        case MediaFormat::Kind::pdf:
            return CompressionError::pdfCompressionFailed(std::move(url), std::move(reason));
    }
    return CompressionError::documentCompressionFailed(std::move(url), std::move(reason));
}

}  // namespace zorvane
