#include "app/views/outcome_presentation.h"

#include <QLocale>
#include <QStringList>

#include <cmath>
#include <limits>
#include <string>

#include "app/model/technical_detail.h"
#include "app/views/byte_count_format.h"

namespace brimvaler {
namespace {

using zorvane::CompressionError;
using zorvane::CompressionOutcome;
using zorvane::ExportFormat;
using Result = CompressionOutcome::Result;

QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString fileName(const std::filesystem::path& url) {
    return QString::fromStdString(url.filename().string());
}

QString lowercasedExtension(const std::filesystem::path& url) {
    return QString::fromStdString(url.filename().extension().string()).mid(1).toLower();
}

// A language as the window names it ("French"), from the code a file states ("fre", "fr-CA");
// a code it does not know stays as it is.
QString languageName(const std::string& code) {
    const QString stated = QString::fromStdString(code);
    const QString primary = stated.section(QLatin1Char('-'), 0, 0);
    const QLocale::Language language = QLocale::codeToLanguage(primary, QLocale::AnyLanguageCode);
    if (language == QLocale::AnyLanguage || language == QLocale::C) return stated;
    return QLocale::languageToString(language);
}

// "2 (French, PGS)": a track by its place among the original's subtitle tracks, with what is known
// of it.
QString subtitleTrackName(const zorvane::SubtitleTrackLeftOut& track) {
    QStringList known;
    if (track.language) known << languageName(*track.language);
    if (!track.format.empty()) known << text(track.format);
    const QString number = QString::number(static_cast<qlonglong>(track.position));
    return known.isEmpty() ? number : QStringLiteral("%1 (%2)").arg(number, known.join(QStringLiteral(", ")));
}

}  // namespace

OutcomePresentation::OutcomePresentation(const CompressionOutcome& outcome,
                                         zorvane::CompressionLevel requestedLevel, bool isConverting) {
    const Result& result = outcome.result;
    name = fileName(result.kind() == Result::Case::converted ? result.destination() : outcome.url);
    switch (result.kind()) {
        case Result::Case::compressed:
        case Result::Case::wouldCompress: {
            summary = ByteCountFormat::format(result.originalBytes()) + QStringLiteral(" \u2192 ") +
                      ByteCountFormat::format(result.newBytes());
            if (result.kind() == Result::Case::wouldCompress) {
                tone = Tone::unchanged;
                break;
            }
            tone = Tone::saved;
            badge = QStringLiteral("\u2212") + formatPercent(outcome.savedFraction());
            QStringList lines;
            // A quality that is no whole number out of 100 is not shown.
            if (outcome.quality && std::isfinite(*outcome.quality) && std::fabs(*outcome.quality) < 1e15) {
                lines << tr("Quality %1 of 100").arg(static_cast<qlonglong>(std::llround(*outcome.quality)));
            }
            if (outcome.pixelsUntouched) {
                lines << tr("%1 had nothing to give up here, so every pixel is intact")
                             .arg(OutcomeTexts::title(requestedLevel));
            }
            if (!lines.isEmpty()) detail = lines.join(QLatin1Char('\n'));
            break;
        }
        case Result::Case::converted: {
            tone = Tone::saved;
            const QString size = ByteCountFormat::format(result.bytes());
            static const QStringList videos{QStringLiteral("mp4"), QStringLiteral("mov"),
                                            QStringLiteral("m4v")};
            if (lowercasedExtension(result.destination()) == QLatin1String("m4a") &&
                videos.contains(lowercasedExtension(outcome.url))) {
                summary = tr("M4A audio saved \u2022 %1").arg(size);
            } else {
                summary = tr("%1 copy saved \u2022 %2")
                              .arg(copyFormatName(result.destination(), outcome.url), size);
            }
            QStringList lines;
            if (result.auxiliaryImagesLeftOut())
                lines << tr("The original's depth map, matte or HDR gain map is not in this copy");
            if (const auto& subtitles = result.subtitleTracksLeftOut(); !subtitles.empty()) {
                QStringList names;
                for (const auto& track : subtitles) names << subtitleTrackName(track);
                lines << (subtitles.size() == 1
                              ? tr("Subtitle track %1 is not in this copy").arg(names.front())
                              : tr("Subtitle tracks %1 are not in this copy")
                                    .arg(QLocale().createSeparatedList(names)));
            }
            if (!lines.isEmpty()) detail = lines.join(QLatin1Char('\n'));
            break;
        }
        case Result::Case::alreadyOptimal:
            summary = tr("Already as small as it gets");
            break;
        case Result::Case::unchanged:
            summary = result.reason() ? OutcomeTexts::message(*result.reason()) : QString();
            break;
        case Result::Case::unsupported: {
            const auto& detected = result.detectedFormat();
            if (detected) {
                const QString format = text(*detected).toUpper();
                summary = isConverting ? tr("%1 files can't be converted").arg(format)
                                       : tr("%1 files aren't supported yet").arg(format);
            } else {
                summary = isConverting ? tr("Can't convert this kind of file")
                                       : tr("Can't compress this kind of file");
            }
            break;
        }
        case Result::Case::failed:
            tone = Tone::problem;
            if (const auto& error = result.error()) {
                summary = OutcomeTexts::message(*error);
                if (const auto technical = technicalDetail(*error))
                    detail = QString::fromStdString(*technical);
            }
            break;
        case Result::Case::cancelled:
            summary = tr("Stopped before getting to this one");
            break;
    }
}

QString OutcomePresentation::copyFormatName(const std::filesystem::path& copy,
                                            const std::filesystem::path& source) {
    const QString extension = lowercasedExtension(copy);
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return QStringLiteral("JPEG");
    if (extension == QLatin1String("png")) {
        return lowercasedExtension(source) == QLatin1String("gif") ? QStringLiteral("APNG")
                                                                   : QStringLiteral("PNG");
    }
    if (extension == QLatin1String("heic")) return QStringLiteral("HEIC");
    if (extension == QLatin1String("webp")) return QStringLiteral("WebP");
    if (extension == QLatin1String("mp4")) return QStringLiteral("MP4");
    if (extension == QLatin1String("m4a")) return QStringLiteral("M4A");
    return extension.toUpper();
}

QString OutcomeTexts::message(const CompressionError& error) {
    using Case = CompressionError::Case;
    const QString reason = text(error.reason());
    switch (error.kind()) {
        case Case::audioCompressionFailed:
        case Case::resultAudioChanged:
            return tr("Couldn't compress this audio safely");
        case Case::documentCompressionFailed:
            return tr("Couldn't compress this document");
        case Case::resultDocumentChanged:
            return tr("The document checks didn't pass");
        case Case::sourceChanged:
            return tr("The file changed while it was being compressed, so your changes were kept");
        case Case::alreadyInTrash:
            return tr("Files in the Trash can't be compressed");
        case Case::unreadable:
            return tr("Couldn't open this file");
        case Case::cloudDownloadFailed:
            return tr("Couldn't download this file from the cloud");
        case Case::unsupportedFormat:
            return tr("Can't compress this kind of image");
        case Case::workspaceUnavailable:
            return tr("Couldn't start working on this disk");
        case Case::cannotReplace:
            switch (error.blocker()) {
                case CompressionError::ReplaceBlocker::locked:
                    return tr("This file is locked");
                case CompressionError::ReplaceBlocker::readOnlyFolder:
                    return tr("This folder is read-only");
                case CompressionError::ReplaceBlocker::unsupportedVolume:
                    return tr("This disk can't replace files safely");
                case CompressionError::ReplaceBlocker::otherOwner:
                    return tr("This file belongs to another user, so it can't be replaced");
                case CompressionError::ReplaceBlocker::noTrash:
                    return tr(
                        "This drive has no Trash, so the original couldn't be kept where you could "
                        "put it back. Nothing was changed");
            }
            break;
        case Case::insufficientDiskSpace:
            return tr("Not enough free space to compress this video");
        case Case::codecFailed:
            return tr("Something went wrong");
        case Case::exportFailed:
            return exportFailureMessage(error.target(), error.exportFailure());
        case Case::pdfCompressionFailed:
            return tr("Couldn't compress this PDF");
        case Case::videoCompressionFailed:
            return tr("Couldn't compress this video");
        case Case::resultVideoChanged:
            if (reason.contains(QLatin1String("audio"))) return tr("Compressing would lose the sound");
            if (reason.contains(QLatin1String("duration")))
                return tr("Compressing would change the video's length");
            return tr("The compressed video didn't come out right");
        case Case::resultVideoUnreadable:
            return tr("The compressed video wouldn't open");
        case Case::pdfProtected:
            return tr("This PDF is password protected");
        case Case::pdfSigned:
            return tr("This PDF is signed, and changing it would break the signature");
        case Case::resultMissing:
        case Case::resultEmpty:
        case Case::resultUnreadable:
        case Case::resultFormatChanged:
        case Case::resultPixelSizeChanged:
        case Case::resultAnimationChanged:
        case Case::resultPDFUnreadable:
            return tr("The compressed copy didn't come out right");
        case Case::resultPDFStructureChanged:
            if (reason.contains(QLatin1String("text changed")))
                return tr("Compressing would make the text unsearchable");
            return tr("Compressing would change how this PDF is put together");
        case Case::disposalFailed:
            return tr("Couldn't move the original to the Trash");
        case Case::replacementFailed:
            if (const auto& original = error.disposedOriginal()) {
                return tr("Couldn't save the compressed file. The original is preserved at \u201C%1\u201D")
                    .arg(QString::fromStdString(original->string()));
            }
            return tr("Couldn't save the compressed file. The original is in the Trash");
        case Case::installationIncomplete:
            // The file is not at fault: the program that would have worked on it is.
            return tr("Brimvaler isn't installed completely: %1 is missing")
                .arg(QString::fromStdString(std::filesystem::path(error.reason()).filename().string()));
    }
    return tr("Something went wrong");
}

QString OutcomeTexts::exportFailureMessage(ExportFormat target, CompressionError::ExportFailure failure) {
    using Failure = CompressionError::ExportFailure;
    const QString word = formatWord(target);
    switch (failure.value) {
        case Failure::unsupportedFormat:
            return tr("This file can't be converted to %1").arg(word);
        case Failure::animated:
            return tr("Can't convert animations or image sequences to %1 yet").arg(word);
        case Failure::highDynamicRange:
            if (target == ExportFormat::mp4)
                return tr("Can't convert HDR video to %1 without shifting its colours").arg(word);
            return tr("Can't convert HDR images to %1").arg(word);
        case Failure::transparencyUnsupported:
            return tr("Can't convert transparent images to %1").arg(word);
        case Failure::noAudioTrack:
            return tr("This video has no audio track");
        case Failure::unsupportedVariant:
            return tr("Can't convert this file to %1 safely").arg(word);
        case Failure::tooLarge:
            return tr("This file is too large to convert to %1").arg(word);
        case Failure::insufficientDiskSpace:
            return tr("Not enough free space to convert this file to %1").arg(word);
        case Failure::sourceChanged:
            return tr("The file changed during conversion");
        case Failure::unreadable:
            return tr("Couldn't open this file");
        case Failure::cannotConvert:
            return tr("Couldn't create a readable %1 file").arg(word);
        case Failure::cannotSave:
            return tr("Couldn't save a %1 copy in this folder").arg(word);
    }
    return tr("This file can't be converted to %1").arg(word);
}

QString OutcomeTexts::message(const zorvane::CodecDeclineReason& reason) {
    using Case = zorvane::CodecDeclineReason::Case;
    const QString format = text(reason.format().rawValue()).toUpper();
    switch (reason.kind()) {
        case Case::unsupportedVariant:
            return tr("This kind of %1 can't be rewritten safely").arg(format);
        case Case::animated:
            return tr("Animated %1 files are left as they are").arg(format);
        case Case::dimensionsExceedFormatLimit:
            return tr("Too big for %1, which stops at %2 pixels")
                .arg(format)
                .arg(static_cast<qlonglong>(reason.maximum()));
        case Case::repeatedLossyCompression:
            return tr("Already compressed, and another pass would only make it look worse");
        case Case::unsupportedAudioVariant:
            return tr("This kind of audio can't be compressed yet");
        case Case::unsupportedDocument:
            return tr("This kind of document can't be rewritten safely");
        case Case::signedDocument:
            return tr("This document is signed, and changing it would break the signature");
        case Case::protectedDocument:
            return tr("This document is password protected");
        case Case::alreadyProcessed:
            return tr("Already compressed at this level");
        case Case::highDynamicRangeVideo:
            return tr("This HDR video can't be compressed without shifting its colours");
        case Case::tracksWouldBeLost:
            return tr("Compressing would lose this video's subtitles or chapters");
        case Case::unsupportedVideoCodec:
            return tr("This video's format isn't supported yet");
        case Case::unsupportedVideoVariant:
            return tr("This kind of video can't be compressed yet");
        case Case::stereoscopicVideo:
            return tr("Spatial video is left as it is, since compressing would lose one eye's view");
        case Case::pageTooComplex:
            return tr("A page of this PDF repeats its drawings too many times to be checked safely");
        case Case::picturesTooLarge:
            return tr("This PDF's pictures are too large to recompress");
        case Case::dolbyVisionVideo:
            return tr(
                "Dolby Vision video is left as it is, since compressing would lose its Dolby Vision "
                "metadata");
    }
    return {};
}

QString OutcomeTexts::title(zorvane::CompressionLevel level) {
    switch (level.value) {
        case zorvane::CompressionLevel::light:
            return tr("Light");
        case zorvane::CompressionLevel::optimal:
            return tr("Optimal");
        case zorvane::CompressionLevel::hard:
            return tr("Hard");
    }
    return {};
}

QString OutcomeTexts::subtitle(zorvane::CompressionLevel level) {
    switch (level.value) {
        case zorvane::CompressionLevel::light:
            return tr("Barely touched");
        case zorvane::CompressionLevel::optimal:
            return tr("Smaller, looks the same");
        case zorvane::CompressionLevel::hard:
            return tr("Smallest, some visible loss");
    }
    return {};
}

QString OutcomeTexts::explanation(zorvane::CompressionLevel level) {
    switch (level.value) {
        case zorvane::CompressionLevel::light:
            return tr("A real saving, at a quality no one would query.");
        case zorvane::CompressionLevel::optimal:
            return tr("Much smaller, with nothing you would notice.");
        case zorvane::CompressionLevel::hard:
            return tr("Visibly compressed, as far as is still sensible.");
    }
    return {};
}

QString OutcomeTexts::shortName(ExportFormat format) {
    switch (format.value) {
        case ExportFormat::jpeg:
            return QStringLiteral("JPG");
        case ExportFormat::extractAudio:
            return tr("Extract Audio");
        default:
            return formatWord(format);
    }
}

QString OutcomeTexts::formatWord(ExportFormat format) {
    return text(format.label());
}

}  // namespace brimvaler
