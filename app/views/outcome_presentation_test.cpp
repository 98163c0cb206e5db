// The words of an outcome, in one table: every result, every error with its technical detail,
// every conversion failure and decline, the level texts and the forms of each format; then the
// byte counts and percentages they are made of. The locale is fixed to en_US.

#include <gtest/gtest.h>

#include <QLocale>

#include <limits>
#include <optional>
#include <string>

#include "app/model/selectable_levels.h"
#include "app/model/technical_detail.h"
#include "app/views/byte_count_format.h"
#include "app/views/outcome_presentation.h"

namespace brimvaler {
namespace {

using zorvane::CodecDeclineReason;
using zorvane::CompressionError;
using zorvane::CompressionLevel;
using zorvane::CompressionOutcome;
using zorvane::ExportFormat;
using zorvane::ImageFormat;
using Result = CompressionOutcome::Result;
using Tone = OutcomePresentation::Tone;
using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;

// Converts a QString to std::string so that EXPECT_EQ can compare it with the table's expected
// text and print both sides readably when they differ.
std::string str(const QString& text) {
    return text.toStdString();
}
// Keeps "absent" apart from "empty": a missing badge or detail becomes std::nullopt, so it can
// never equal an expected empty string, and an unexpected extra line makes the check fail.
std::optional<std::string> str(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return text->toStdString();
}

// Byte counts and percentages depend on the default locale, so each test pins it to en_US and then
// puts back the system locale, so that later tests see the usual default.
class OutcomeTextsTest : public ::testing::Test {
protected:
    OutcomeTextsTest() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~OutcomeTextsTest() override { QLocale::setDefault(QLocale::system()); }
};

// Each case builds a presentation from an outcome, the requested level and whether the batch
// converts, then checks all five fields; with() sets quality and pixelsUntouched on a copy, which
// feed the detail lines.
TEST_F(OutcomeTextsTest, EveryResultHasItsNameSummaryBadgeDetailAndTone) {
    struct Case {
        CompressionOutcome outcome;
        CompressionLevel level = CompressionLevel::optimal;
        bool converting = false;
        std::string name;
        std::string summary;
        std::optional<std::string> badge;
        std::optional<std::string> detail;
        Tone tone;
    };
    const Path png = "/photos/a.png";
    // Quality is shown rounded to a whole number (72.5 gives "Quality 73", 72.49 gives "Quality
    // 72"); pixelsUntouched adds a second line that names the requested level, as in "Hard had
    // nothing to give up here".
    const auto with = [](CompressionOutcome outcome, std::optional<double> quality, bool untouched) {
        outcome.quality = quality;
        outcome.pixelsUntouched = untouched;
        return outcome;
    };
    const auto outcome = [](const Path& url, Result result) {
        return CompressionOutcome::withResult(url, result);
    };
    // Traced examples: 1,000,000 to 544,000 saves 456,000, or 45.6%, so the badge is "−46%". A
    // file that grew (1000 to 1200) is still expected to show "−0%" with tone saved. When
    // converting, the name is the copy's and the summary uses the copy format (GIF to PNG reads
    // "APNG"). Unsupported files read differently when converting. For subtitles, language codes
    // become English names ("fre" and "fr-CA" give French), an unknown code ("qaa") stays raw, and
    // empty or missing parts are dropped. Disk-space detail uses raw byte numbers, and an empty
    // codec detail adds no line.
    const Case cases[] = {
        {with(outcome(png, Result::compressed(1'000'000, 544'000)), 72.5, true), CompressionLevel::hard,
         false, "a.png", "1.0 MB \u2192 544 kB", "\u221246%",
         "Quality 73 of 100\nHard had nothing to give up here, so every pixel is intact", Tone::saved},
        {with(outcome(png, Result::compressed(2000, 1000)), 72.49, false),
         {},
         false,
         "a.png",
         "2 kB \u2192 1 kB",
         "\u221250%",
         "Quality 72 of 100",
         Tone::saved},
        {outcome(png, Result::compressed(1000, 1200)),
         {},
         false,
         "a.png",
         "1 kB \u2192 1 kB",
         "\u22120%",
         {},
         Tone::saved},
        {with(outcome(png, Result::compressed(0, 0)), std::nullopt, true), CompressionLevel::light, false,
         "a.png", "Zero bytes \u2192 Zero bytes", "\u22120%",
         "Light had nothing to give up here, so every pixel is intact", Tone::saved},
        {outcome("/a.gif", Result::converted("/a.png", 1500)),
         {},
         true,
         "a.png",
         "APNG copy saved \u2022 2 kB",
         {},
         {},
         Tone::saved},
        {outcome("/portrait.heic", Result::converted("/portrait.png", 1500, true)),
         {},
         true,
         "portrait.png",
         "PNG copy saved \u2022 2 kB",
         {},
         "The original's depth map, matte or HDR gain map is not in this copy",
         Tone::saved},
        {outcome("/film.mkv", Result::converted("/film.mp4", 2'500'000, false, {{2, "fre", "PGS"}})),
         {},
         true,
         "film.mp4",
         "MP4 copy saved \u2022 2.5 MB",
         {},
         "Subtitle track 2 (French, PGS) is not in this copy",
         Tone::saved},
        {outcome("/film.mkv", Result::converted("/film.mp4", 2'500'000, false,
                                                {{2, "jpn", "ASS"},
                                                 {3, "fr-CA", "SRT"},
                                                 {4, std::nullopt, "VobSub"},
                                                 {5, "qaa", ""},
                                                 {6, std::nullopt, ""}})),
         {},
         true,
         "film.mp4",
         "MP4 copy saved \u2022 2.5 MB",
         {},
         "Subtitle tracks 2 (Japanese, ASS), 3 (French, SRT), 4 (VobSub), 5 (qaa), and 6 are not in this copy",
         Tone::saved},
        {outcome("/portrait.heic", Result::converted("/portrait.mp4", 1500, true, {{1, "ger", "PGS"}})),
         {},
         true,
         "portrait.mp4",
         "MP4 copy saved \u2022 2 kB",
         {},
         "The original's depth map, matte or HDR gain map is not in this copy\nSubtitle track 1 (German, "
         "PGS) is not "
         "in this copy",
         Tone::saved},
        {outcome("/clip.MOV", Result::converted("/clip.m4a", 2'500'000)),
         {},
         true,
         "clip.m4a",
         "M4A audio saved \u2022 2.5 MB",
         {},
         {},
         Tone::saved},
        {outcome("/song.wav", Result::converted("/song 2.m4a", 999)),
         {},
         true,
         "song 2.m4a",
         "M4A copy saved \u2022 999 bytes",
         {},
         {},
         Tone::saved},
        {outcome("/scan.tif", Result::converted("/scan.jxl", 1)),
         {},
         true,
         "scan.jxl",
         "JXL copy saved \u2022 1 byte",
         {},
         {},
         Tone::saved},
        {with(outcome(png, Result::wouldCompress(5000, 4000)), 80, true),
         {},
         false,
         "a.png",
         "5 kB \u2192 4 kB",
         {},
         {},
         Tone::unchanged},
        {outcome(png, Result::alreadyOptimal(10)),
         {},
         false,
         "a.png",
         "Already as small as it gets",
         {},
         {},
         Tone::unchanged},
        {outcome(png, Result::unchanged(10, CodecDeclineReason::animated(ImageFormat::webp))),
         {},
         false,
         "a.png",
         "Animated WEBP files are left as they are",
         {},
         {},
         Tone::unchanged},
        {outcome("/a.avif", Result::unsupported("avif")),
         {},
         false,
         "a.avif",
         "AVIF files aren't supported yet",
         {},
         {},
         Tone::unchanged},
        {outcome("/a.avif", Result::unsupported("avif")),
         {},
         true,
         "a.avif",
         "AVIF files can't be converted",
         {},
         {},
         Tone::unchanged},
        {outcome("/a", Result::unsupported(std::nullopt)),
         {},
         false,
         "a",
         "Can't compress this kind of file",
         {},
         {},
         Tone::unchanged},
        {outcome("/a", Result::unsupported(std::nullopt)),
         {},
         true,
         "a",
         "Can't convert this kind of file",
         {},
         {},
         Tone::unchanged},
        {CompressionOutcome::failedOutcome(png, CompressionError::insufficientDiskSpace(png, 2000, 10)),
         {},
         false,
         "a.png",
         "Not enough free space to compress this video",
         {},
         "Needs 2000 bytes, 10 available",
         Tone::problem},
        {CompressionOutcome::failedOutcome(png, CompressionError::codecFailed(png, ImageFormat::png, "")),
         {},
         false,
         "a.png",
         "Something went wrong",
         {},
         {},
         Tone::problem},
        {CompressionOutcome::cancelledOutcome(png),
         {},
         false,
         "a.png",
         "Stopped before getting to this one",
         {},
         {},
         Tone::unchanged},
    };
    // SCOPED_TRACE labels each failure with the expected summary, since the cases share one loop
    // and would otherwise be hard to tell apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        // Level and converting flag come from the case; each field is then checked on its own, so
        // one run reports every mismatch, not just the first.
        const OutcomePresentation shown(c.outcome, c.level, c.converting);
        EXPECT_EQ(str(shown.name), c.name);
        EXPECT_EQ(str(shown.summary), c.summary);
        EXPECT_EQ(str(shown.badge), c.badge);
        EXPECT_EQ(str(shown.detail), c.detail);
        EXPECT_EQ(shown.tone, c.tone);
    }
}

// For each error, the user-facing message is checked together with technicalDetail, the same text
// the failure log line uses. Detail is std::nullopt when the error carries none, but
// unsupportedFormat with "" keeps an empty string.
TEST_F(OutcomeTextsTest, EveryErrorHasItsMessageAndTechnicalDetail) {
    const Path u = "/a.mov";
    using E = CompressionError;
    using R = E::ReplaceBlocker;
    // Some messages are picked from the detail text: "duration and audio changed" gives the
    // lost-sound message, "duration changed" the length message, and any other text the generic
    // one; a "text changed" PDF detail gives the unsearchable message. A missing actual format
    // shows as "unknown". replacementFailed names the Trash when no path is given, and otherwise
    // quotes the preserved path. installationIncomplete names only the file but keeps the full
    // path as detail.
    const std::tuple<E, std::string, std::optional<std::string>> cases[] = {
        {E::audioCompressionFailed(u, "no frames"), "Couldn't compress this audio safely", "no frames"},
        {E::resultAudioChanged(u, ""), "Couldn't compress this audio safely", {}},
        {E::documentCompressionFailed(u, "zip"), "Couldn't compress this document", "zip"},
        {E::resultDocumentChanged(u, "member"), "The document checks didn't pass", "member"},
        {E::sourceChanged(u),
         "The file changed while it was being compressed, so your changes were kept",
         {}},
        {E::alreadyInTrash(u), "Files in the Trash can't be compressed", {}},
        {E::unreadable(u, "EIO"), "Couldn't open this file", "EIO"},
        {E::cloudDownloadFailed(u), "Couldn't download this file from the cloud", {}},
        {E::unsupportedFormat(u, "bmp"), "Can't compress this kind of image", "bmp"},
        {E::unsupportedFormat(u, ""), "Can't compress this kind of image", ""},
        {E::unsupportedFormat(u, std::nullopt), "Can't compress this kind of image", {}},
        {E::workspaceUnavailable(u, "full"), "Couldn't start working on this disk", "full"},
        {E::cannotReplace(u, R::locked), "This file is locked", {}},
        {E::cannotReplace(u, R::readOnlyFolder), "This folder is read-only", {}},
        {E::cannotReplace(u, R::unsupportedVolume), "This disk can't replace files safely", {}},
        {E::cannotReplace(u, R::otherOwner),
         "This file belongs to another user, so it can't be replaced",
         {}},
        {E::cannotReplace(u, R::noTrash),
         "This drive has no Trash, so the original couldn't be kept where you could put it back. Nothing was "
         "changed",
         {}},
        {E::insufficientDiskSpace(u, 1234567, 0), "Not enough free space to compress this video",
         "Needs 1234567 bytes, 0 available"},
        {E::codecFailed(u, ImageFormat::heic, "bad tile"), "Something went wrong", "bad tile"},
        {E::exportFailed(u, ExportFormat::extractAudio, Failure::transparencyUnsupported),
         "Can't convert transparent images to M4A", "extractAudio: transparencyUnsupported"},
        {E::pdfCompressionFailed(u, "xref"), "Couldn't compress this PDF", "xref"},
        {E::videoCompressionFailed(u, "encoder"), "Couldn't compress this video", "encoder"},
        {E::resultVideoChanged(u, "duration and audio changed"), "Compressing would lose the sound",
         "duration and audio changed"},
        {E::resultVideoChanged(u, "duration changed"), "Compressing would change the video's length",
         "duration changed"},
        {E::resultVideoChanged(u, "Audio track count"), "The compressed video didn't come out right",
         "Audio track count"},
        {E::resultVideoUnreadable(u), "The compressed video wouldn't open", {}},
        {E::pdfProtected(u), "This PDF is password protected", {}},
        {E::pdfSigned(u), "This PDF is signed, and changing it would break the signature", {}},
        {E::resultMissing(u), "The compressed copy didn't come out right", {}},
        {E::resultEmpty(u), "The compressed copy didn't come out right", {}},
        {E::resultUnreadable(u), "The compressed copy didn't come out right", {}},
        {E::resultFormatChanged(u, ImageFormat::png, ImageFormat::jpeg),
         "The compressed copy didn't come out right", "Expected png, got jpeg"},
        {E::resultFormatChanged(u, ImageFormat::tiff, std::nullopt),
         "The compressed copy didn't come out right", "Expected tiff, got unknown"},
        {E::resultPixelSizeChanged(u, {640, 480}, {640, 479}), "The compressed copy didn't come out right",
         "Expected 640\u00D7480, got 640\u00D7479"},
        {E::resultAnimationChanged(u), "The compressed copy didn't come out right", {}},
        {E::resultPDFUnreadable(u), "The compressed copy didn't come out right", {}},
        {E::resultPDFStructureChanged(u, "page 2 text changed"),
         "Compressing would make the text unsearchable", "page 2 text changed"},
        {E::resultPDFStructureChanged(u, "outline"), "Compressing would change how this PDF is put together",
         "outline"},
        {E::disposalFailed(u, "EXDEV"), "Couldn't move the original to the Trash", "EXDEV"},
        {E::replacementFailed(u, std::nullopt, "rename"),
         "Couldn't save the compressed file. The original is in the Trash", "rename"},
        {E::replacementFailed(u, Path("/home/me/.local/share/Trash/files/a.mov"), "rename"),
         "Couldn't save the compressed file. The original is preserved at "
         "\u201C/home/me/.local/share/Trash/files/a.mov\u201D",
         "rename"},
        {E::installationIncomplete(u, "/usr/libexec/brimvaler/brimvaler-pdf-worker"),
         "Brimvaler isn't installed completely: brimvaler-pdf-worker is missing",
         "/usr/libexec/brimvaler/brimvaler-pdf-worker"},
    };
    // Structured bindings unpack each tuple; error.what() labels the trace, because many cases
    // share the same message and could not be told apart by it.
    for (const auto& [error, message, detail] : cases) {
        SCOPED_TRACE(error.what());
        EXPECT_EQ(str(OutcomeTexts::message(error)), message);
        // technicalDetail returns an optional std::string, so it is compared straight with the
        // expected optional and needs no str() conversion.
        EXPECT_EQ(technicalDetail(error), detail);
    }
}

// Every conversion failure message names its target by formatWord, not by shortName, so
// extractAudio reads "M4A". The technical detail is always the two raw values joined by ": ", for
// example "apng: tooLarge".
TEST_F(OutcomeTextsTest, EveryConversionFailureNamesTheTargetsFormatWord) {
    const std::tuple<Failure, ExportFormat, std::string> cases[] = {
        {Failure::unsupportedFormat, ExportFormat::jpeg, "This file can't be converted to JPEG"},
        {Failure::animated, ExportFormat::heic, "Can't convert animations or image sequences to HEIC yet"},
        {Failure::highDynamicRange, ExportFormat::mp4,
         "Can't convert HDR video to MP4 without shifting its colours"},
        {Failure::highDynamicRange, ExportFormat::png, "Can't convert HDR images to PNG"},
        {Failure::transparencyUnsupported, ExportFormat::jpeg, "Can't convert transparent images to JPEG"},
        {Failure::noAudioTrack, ExportFormat::extractAudio, "This video has no audio track"},
        {Failure::unsupportedVariant, ExportFormat::webp, "Can't convert this file to WebP safely"},
        {Failure::tooLarge, ExportFormat::apng, "This file is too large to convert to APNG"},
        {Failure::insufficientDiskSpace, ExportFormat::m4a,
         "Not enough free space to convert this file to M4A"},
        {Failure::sourceChanged, ExportFormat::png, "The file changed during conversion"},
        {Failure::unreadable, ExportFormat::png, "Couldn't open this file"},
        {Failure::cannotConvert, ExportFormat::extractAudio, "Couldn't create a readable M4A file"},
        {Failure::cannotSave, ExportFormat::mp4, "Couldn't save a MP4 copy in this folder"},
    };
    for (const auto& [failure, target, message] : cases) {
        // The path plays no part in the message, so "/a" is enough; only target and failure choose
        // the text.
        const auto error = CompressionError::exportFailed("/a", target, failure);
        EXPECT_EQ(str(OutcomeTexts::message(error)), message);
        // Builds the expected detail from rawValue on both sides, so renaming a raw value changes
        // the log line and this check follows it.
        EXPECT_EQ(technicalDetail(error),
                  std::string(target.rawValue()) + ": " + std::string(Failure(failure).rawValue()));
    }
}

// Declines name image formats in capitals ("WEBP", "GIF"). The size limit is inserted without
// thousands grouping (16383) even under en_US, while the repeat count given to pageTooComplex does
// not appear in the message.
TEST_F(OutcomeTextsTest, EveryDeclineHasItsMessage) {
    using D = CodecDeclineReason;
    const std::pair<D, std::string> cases[] = {
        {D::unsupportedVariant(ImageFormat::tiff), "This kind of TIFF can't be rewritten safely"},
        {D::animated(ImageFormat::gif), "Animated GIF files are left as they are"},
        {D::dimensionsExceedFormatLimit(ImageFormat::webp, 16383),
         "Too big for WEBP, which stops at 16383 pixels"},
        {D::repeatedLossyCompression(ImageFormat::jpeg),
         "Already compressed, and another pass would only make it look worse"},
        {D::unsupportedAudioVariant(), "This kind of audio can't be compressed yet"},
        {D::unsupportedDocument(), "This kind of document can't be rewritten safely"},
        {D::signedDocument(), "This document is signed, and changing it would break the signature"},
        {D::protectedDocument(), "This document is password protected"},
        {D::alreadyProcessed(), "Already compressed at this level"},
        {D::highDynamicRangeVideo(), "This HDR video can't be compressed without shifting its colours"},
        {D::tracksWouldBeLost(), "Compressing would lose this video's subtitles or chapters"},
        {D::unsupportedVideoCodec(), "This video's format isn't supported yet"},
        {D::unsupportedVideoVariant(), "This kind of video can't be compressed yet"},
        {D::stereoscopicVideo(),
         "Spatial video is left as it is, since compressing would lose one eye's view"},
        {D::pageTooComplex(50000),
         "A page of this PDF repeats its drawings too many times to be checked safely"},
        {D::picturesTooLarge(), "This PDF's pictures are too large to recompress"},
        {D::dolbyVisionVideo(),
         "Dolby Vision video is left as it is, since compressing would lose its Dolby Vision metadata"},
    };
    // The loop checks only the message, since a decline has no separate technical detail to test
    // here.
    for (const auto& [reason, message] : cases) EXPECT_EQ(str(OutcomeTexts::message(reason)), message);
}

// Each level has a title, a subtitle and an explanation, light included, yet selectableLevels
// offers only optimal and hard, in that order.
TEST_F(OutcomeTextsTest, LevelsAndFormatsHaveTheirWrittenForms) {
    const std::tuple<CompressionLevel, std::string, std::string, std::string> levels[] = {
        {CompressionLevel::light, "Light", "Barely touched",
         "A real saving, at a quality no one would query."},
        {CompressionLevel::optimal, "Optimal", "Smaller, looks the same",
         "Much smaller, with nothing you would notice."},
        {CompressionLevel::hard, "Hard", "Smallest, some visible loss",
         "Visibly compressed, as far as is still sensible."},
    };
    for (const auto& [level, title, subtitle, explanation] : levels) {
        EXPECT_EQ(str(OutcomeTexts::title(level)), title);
        EXPECT_EQ(str(OutcomeTexts::subtitle(level)), subtitle);
        EXPECT_EQ(str(OutcomeTexts::explanation(level)), explanation);
    }
    // Copies the range into a vector so that both its order and its length are checked, not just
    // its members.
    EXPECT_EQ(std::vector<CompressionLevel>(selectableLevels.begin(), selectableLevels.end()),
              (std::vector<CompressionLevel>{CompressionLevel::optimal, CompressionLevel::hard}));

    // Columns are the raw value, the button label and the word used inside messages. They differ
    // for jpeg ("JPG" and "JPEG") and for extractAudio ("Extract Audio" and "M4A"); webp is
    // written "WebP" in both.
    const std::tuple<ExportFormat, std::string, std::string, std::string> formats[] = {
        {ExportFormat::jpeg, "jpeg", "JPG", "JPEG"},
        {ExportFormat::png, "png", "PNG", "PNG"},
        {ExportFormat::heic, "heic", "HEIC", "HEIC"},
        {ExportFormat::webp, "webp", "WebP", "WebP"},
        {ExportFormat::apng, "apng", "APNG", "APNG"},
        {ExportFormat::mp4, "mp4", "MP4", "MP4"},
        {ExportFormat::m4a, "m4a", "M4A", "M4A"},
        {ExportFormat::extractAudio, "extractAudio", "Extract Audio", "M4A"},
    };
    // rawValue is checked alongside the texts because technicalDetail builds log lines from it.
    for (const auto& [format, raw, shortName, word] : formats) {
        EXPECT_EQ(std::string(format.rawValue()), raw);
        EXPECT_EQ(str(OutcomeTexts::shortName(format)), shortName);
        EXPECT_EQ(str(OutcomeTexts::formatWord(format)), word);
    }
}

// Byte counts use decimal units (1 kB = 1000 bytes), whole numbers below a megabyte and one
// decimal from MB up, rounding halves up. 1499 gives 1 kB and 1500 gives 2 kB. 999,500 would round
// to 1000 kB, so it moves up to "1.0 MB"; 999,950,000 likewise gives "1.0 GB". The largest int64
// (about 9.22×10^18) reads "9.2 EB", and negatives keep their sign.
TEST_F(OutcomeTextsTest, ByteCountsAndPercentages) {
    const std::pair<std::int64_t, std::string> bytes[] = {
        {0, "Zero bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 kB"},
        {1499, "1 kB"},
        {1500, "2 kB"},
        {999'499, "999 kB"},
        {999'500, "1.0 MB"},
        {1'249'999, "1.2 MB"},
        {1'250'000, "1.3 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1.0 GB"},
        {1'234'567'890'123, "1.2 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9.2 EB"},
        {-1500, "-2 kB"},
    };
    // Streaming count after the check prints the input next to a failure, since the expected text
    // alone may match several inputs.
    for (const auto& [count, text] : bytes) EXPECT_EQ(str(ByteCountFormat::format(count)), text) << count;

    // Fractions become whole percentages with halves rounding up: 0.125 gives 13%, 0.124 gives
    // 12%, and 0.005 gives 1%.
    const std::pair<double, std::string> percents[] = {
        {0.456, "46%"}, {0.0, "0%"}, {0.125, "13%"}, {0.124, "12%"}, {1.0, "100%"}, {0.005, "1%"},
    };
    for (const auto& [fraction, text] : percents) EXPECT_EQ(str(formatPercent(fraction)), text) << fraction;
}

}  // namespace
}  // namespace brimvaler
