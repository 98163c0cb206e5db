#include "app/model/technical_detail.h"

namespace brimvaler {
namespace {

using Case = zorvane::CompressionError::Case;

std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string describe(zorvane::PixelSize size) {
    return std::to_string(size.width) + "\u00D7" + std::to_string(size.height);
}

}  // namespace

std::optional<std::string> technicalDetail(const zorvane::CompressionError& error) {
    switch (error.kind()) {
        case Case::audioCompressionFailed:
        case Case::resultAudioChanged:
        case Case::documentCompressionFailed:
        case Case::resultDocumentChanged:
        case Case::unreadable:
        case Case::workspaceUnavailable:
        case Case::pdfCompressionFailed:
        case Case::videoCompressionFailed:
        case Case::resultVideoChanged:
        case Case::resultPDFStructureChanged:
        case Case::disposalFailed:
        case Case::codecFailed:
        case Case::replacementFailed:
        case Case::installationIncomplete:
            return nonEmpty(error.reason());
        case Case::unsupportedFormat:
            return error.detected();
        case Case::insufficientDiskSpace:
            return "Needs " + std::to_string(error.requiredBytes()) + " bytes, " +
                   std::to_string(error.availableBytes()) + " available";
        case Case::exportFailed:
            return std::string(error.target().rawValue()) + ": " +
                   std::string(error.exportFailure().rawValue());
        case Case::resultFormatChanged:
            return "Expected " + std::string(error.expected().rawValue()) + ", got " +
                   (error.produced() ? std::string(error.produced()->rawValue()) : std::string("unknown"));
        case Case::resultPixelSizeChanged:
            return "Expected " + describe(error.originalSize()) + ", got " + describe(error.resultSize());
        case Case::sourceChanged:
        case Case::alreadyInTrash:
        case Case::cloudDownloadFailed:
        case Case::cannotReplace:
        case Case::resultVideoUnreadable:
        case Case::pdfProtected:
        case Case::pdfSigned:
        case Case::resultMissing:
        case Case::resultEmpty:
        case Case::resultUnreadable:
        case Case::resultAnimationChanged:
        case Case::resultPDFUnreadable:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace brimvaler
