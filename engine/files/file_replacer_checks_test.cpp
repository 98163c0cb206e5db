// The per-kind entries with fake checks: which verdict of a kind's service becomes which error, and
// where a cancellation of that service is kept or becomes the row's error.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/files/file_replacer.h"
#include "engine/files/file_replacer_test_support.h"
#include "engine/formats/documents/office_failure.h"
#include "engine/formats/images/png_chunk.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace replacer_testing;
using testing_support::TempDir;
using testing_support::writeFile;
using Replacement = FileReplacer::Replacement;

// Picks which FileReplacer entry runEntry calls, and which default original content and file name
// a row gets from originalFor and nameFor.
enum class Kind { image, office, pdf, svg, audio, video };

// originalFor pads each of these constants with 100 more bytes, so a candidate that is the bare
// constant is always smaller than its original: the PNG candidate is 48 bytes against an original
// of 148.
const std::string kPNG = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
const std::string kJPEG = "\xFF\xD8\xFF\xE0" + std::string(40, 'j');
const std::string kPDF = "%PDF-1.7\n" + std::string(40, 'd');
const std::string kSVG = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>" + std::string(10, ' ');
// The literal holds NUL bytes, so the length 20 is passed explicitly; the const char* constructor
// alone would stop at the first NUL and drop the rest of the header.
const std::string kMP4 = std::string(
                             "\0\0\0\x14"
                             "ftypisom\0\0\0\0isom",
                             20) +
                         std::string(40, 'v');
// Built the same way as kMP4. The row "video candidate is a QuickTime movie" expects this
// candidate to be detected as a container different from kMP4's.
const std::string kMOV = std::string(
                             "\0\0\0\x14"
                             "ftypqt  \0\0\0\0qt  ",
                             20) +
                         std::string(40, 'v');
const std::string kAudio = std::string(
                               "\0\0\0\x14"
                               "ftypM4A \0\0\0\0M4A ",
                               20) +
                           std::string(40, 'a');
// Content that no format detection is expected to recognise; rows use it where the candidate or
// the original must go undetected.
const std::string kGarbage = std::string(60, 'g');

// The fake inspector's default answer for both the original and the candidate, so the pixel-size
// comparison passes unless a row replaces inspectImage.
constexpr PixelSize kSize{640, 480};

// The services a row makes misbehave; everything else accepts.
struct Services {
    // The flag comes from FakeImageInspector comparing the inspected path with the original's.
    // This lets a row break only the original's inspection or only the candidate's.
    std::function<PixelSize(const fs::path& url, bool original)> inspectImage = [](const fs::path&, bool) {
        return kSize;
    };
    std::function<void()> validateImage = [] {};
    // Receives the same original-or-candidate flag that replacerFor derives from the path, so a
    // row can refuse either document separately.
    std::function<void(bool original)> describePDF = [](bool) {};
    // Returned as-is by the fake comparePDF. Empty means no difference; a string becomes
    // resultPDFStructureChanged carrying that string.
    std::optional<std::string> pdfDifference;
    std::function<void()> readSVG = [] {};
    std::function<void()> compareSVG = [] {};
    // Calls of the Office inspection: the pipeline keeps the fingerprint (1) and compares it (2); the
    // Office result check inspects the original again (3).
    std::function<void(int call)> inspectOffice = [](int) {};
    // Called by the Office validator that replacerFor passes as the FileReplacer's last
    // constructor argument, not through ReplacementChecks.
    std::function<void()> validateOffice = [] {};
    std::function<void()> validateAudio = [] {};
    // Told whether the inspected path is the original, so a row can fail the before-inspection or
    // the after-inspection inside checkVideoResult.
    std::function<void(bool original)> inspectVideo = [](bool) {};
    // Returned by the fake videoChangeExplanation. Empty accepts; a string becomes
    // resultVideoChanged with that string.
    std::optional<std::string> videoChange;
};

// Stands in for the ImageInspecting dependency. It keeps a reference to the row's Services, so
// that Services must outlive the replacer holding this inspector.
class FakeImageInspector final : public ImageInspecting {
public:
    explicit FakeImageInspector(Services& services, fs::path original)
        : services_(services), original_(std::move(original)) {}
    // Path equality decides the flag: only the original's exact path counts as original, and any
    // other path, such as the file the encoder writes, does not.
    PixelSize inspect(const fs::path& url) const override {
        return services_.inspectImage(url, url == original_);
    }

private:
    Services& services_;
    fs::path original_;
};

// Wires every ReplacementChecks member to the matching Services member through a reference, so
// each call reads the service as the row set it up. The caller's Services must outlive the
// returned replacer.
FileReplacer replacerFor(Services& s, const fs::path& original) {
    ReplacementChecks checks;
    checks.validateImageResult = [&s](const fs::path&, const fs::path&, ImageFormat, CompressionLevel) {
        s.validateImage();
    };
    // The service only throws or returns. The fake always builds a non-null descriptor, so
    // inspectPDFOriginal never takes its "could not be described" path here.
    checks.describePDF = [&s, original](const fs::path& url) {
        s.describePDF(url == original);
        return std::make_shared<const PDFDescriptor>(PDFDescriptor{url.string()});
    };
    checks.comparePDF = [&s](const PDFDescriptor&, CompressionLevel, const PDFDescriptor&) {
        return s.pdfDifference;
    };
    checks.readSVGStructure = [&s](std::span<const std::uint8_t>) { s.readSVG(); };
    checks.compareSVG = [&s](const fs::path&, const fs::path&) { s.compareSVG(); };
    // Shared so the count survives the lambda being copied into checks and then into the replacer.
    // It counts every Office inspection this replacer makes, and it is incremented before the
    // service sees it, so the first call is 1 and the Office result check's re-inspection is 3.
    auto officeCalls = std::make_shared<int>(0);
    checks.inspectOffice = [&s, officeCalls](const fs::path&, OfficeFormat) {
        s.inspectOffice(++*officeCalls);
        OfficeDescriptor descriptor;
        descriptor.fingerprint = "fingerprint";
        return descriptor;
    };
    // Accepts unconditionally; no row exercises this check.
    checks.verifyOfficeUnchanged = [](const fs::path&, OfficeFormat, const std::optional<std::string>&) {};
    // Like describePDF: the fake returns a non-null descriptor named after the path, so only the
    // service's throws can fail an inspection.
    checks.inspectVideo = [&s, original](const fs::path& url) {
        s.inspectVideo(url == original);
        return std::make_shared<const VideoDescriptor>(VideoDescriptor{url.string()});
    };
    checks.videoChangeExplanation = [&s](const VideoDescriptor&, const VideoDescriptor&) {
        return s.videoChange;
    };
    checks.validateAudioCandidate = [&s](const fs::path&, const fs::path&) { s.validateAudio(); };
    // The trailing lambda has the shape of the officeValidator_ call in checkOfficeResult:
    // descriptor, candidate, level.
    return FileReplacer(
        std::make_shared<FakeImageInspector>(s, original), std::make_shared<TrashDisposer>(), false, checks,
        {}, [&s](const OfficeDescriptor&, const fs::path&, CompressionLevel) { s.validateOffice(); });
}

// The entries copy what() into their errors through describeCurrentException, so a row's expected
// message is exactly this text.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(what);
}
// Several checks rethrow this exception untouched, while others wrap it like any failure; the rows
// pin down which is which.
[[noreturn]] void cancel() {
    throw platform::Cancelled();
}

// What a row expects: an error made for the original's URL, the cancellation error, or a return.
struct Expected {
    // Built from the row's own url because every CompressionError carries the original's URL, and
    // that URL lies in a fresh temporary folder for each row.
    std::function<CompressionError(const fs::path& url)> error;
    bool cancelled = false;
};

Expected error(std::function<CompressionError(const fs::path&)> make) {
    return {std::move(make), false};
}
// No error maker, so the test falls through to the cancelled branch.
const Expected kCancelled{{}, true};
// Neither an error nor a cancellation, so the test expects a return whose case is wouldReplace.
const Expected kAccepted{{}, false};

struct Row {
    const char* name;
    Kind kind;
    std::function<void(Services&)> setUp;
    std::string candidate;  // what the encoder writes; empty: the encoder throws "encoder broke"
    Expected expected;
    // False only for rows whose original fails its pre-inspection, where no encoding happens.
    // Video rows keep true even when the original fails, because the video entry inspects both
    // files after encoding.
    bool encoderRuns = true;
    std::string original = {};  // the original's content when the kind's default does not fit
};

// Every kind except Office gets its own header constant plus 100 padding bytes. The Office
// original is plain text, because the Office fakes ignore the file's content.
std::string originalFor(Kind kind) {
    switch (kind) {
        case Kind::image:
            return kPNG + std::string(100, 'p');
        case Kind::pdf:
            return kPDF + std::string(100, 'd');
        case Kind::svg:
            return kSVG + std::string(100, ' ');
        case Kind::video:
            return kMP4 + std::string(100, 'v');
        case Kind::audio:
            return kAudio + std::string(100, 'a');
        case Kind::office:
            return "PK-like document" + std::string(100, 'o');
    }
    // Reached only by a Kind value outside the enumerators, since the switch returns for each of
    // them.
    return {};
}

// Gives each kind's original a file name whose extension matches the content originalFor writes.
const char* nameFor(Kind kind) {
    switch (kind) {
        case Kind::image:
            return "photo.png";
        case Kind::pdf:
            return "paper.pdf";
        case Kind::svg:
            return "icon.svg";
        case Kind::video:
            return "clip.mp4";
        case Kind::audio:
            return "song.m4a";
        case Kind::office:
            return "report.docx";
    }
    return "file";
}

// Fixes the level at optimal, the image format at PNG and the Office format at docx. That is why
// the image rows' expected errors name ImageFormat::png.
Replacement runEntry(const FileReplacer& r, Kind kind, const fs::path& url,
                     const FileReplacer::Encode& encode) {
    const CompressionLevel level = CompressionLevel::optimal;
    switch (kind) {
        case Kind::image:
            return r.replaceImage(url, ImageFormat::png, level, encode);
        case Kind::office:
            return r.replaceOffice(url, OfficeFormat::docx, level, encode);
        case Kind::pdf:
            return r.replacePDF(url, level, encode);
        case Kind::svg:
            return r.replaceSVG(url, level, encode);
        case Kind::audio:
            return r.replaceAudio(url, level, encode);
        case Kind::video:
            return r.replaceVideo(url, level, encode);
    }
    // Reached only by a Kind value outside the enumerators.
    throw std::logic_error("kind");
}

std::vector<Row> rows() {
    using E = CompressionError;
    // Set-up for rows that leave every service accepting.
    const auto none = [](Services&) {};
    return {
        // Every kind accepts a candidate its checks pass, and wraps a plain encoder failure in its case.
        {"image accepted", Kind::image, none, kPNG, kAccepted},
        {"office accepted", Kind::office, none, "smaller document", kAccepted},
        {"pdf accepted", Kind::pdf, none, kPDF, kAccepted},
        {"svg accepted", Kind::svg, none, kSVG, kAccepted},
        {"audio accepted", Kind::audio, none, kAudio, kAccepted},
        {"video accepted", Kind::video, none, kMP4, kAccepted},
        {"image encoder fails", Kind::image, none, "",
         error([](auto& u) { return E::codecFailed(u, ImageFormat::png, "encoder broke"); })},
        {"office encoder fails", Kind::office, none, "",
         error([](auto& u) { return E::documentCompressionFailed(u, "encoder broke"); })},
        {"pdf encoder fails", Kind::pdf, none, "",
         error([](auto& u) { return E::pdfCompressionFailed(u, "encoder broke"); })},
        {"svg encoder fails", Kind::svg, none, "",
         error([](auto& u) { return E::documentCompressionFailed(u, "encoder broke"); })},
        {"audio encoder fails", Kind::audio, none, "",
         error([](auto& u) { return E::audioCompressionFailed(u, "encoder broke"); })},
        {"video encoder fails", Kind::video, none, "",
         error([](auto& u) { return E::videoCompressionFailed(u, "encoder broke"); })},

        // Image.
        {"image original does not decode", Kind::image,
         [](Services& s) {
             // Every inspection throws, so the original's pre-inspection fails before encoding and
             // the row expects encoderRuns false. The next row shows that a cancellation at the
             // same step is also turned into unreadable, with the cancellation's own text.
             s.inspectImage = [](const fs::path&, bool) -> PixelSize { fail("no frame decodes"); };
         },
         kPNG, error([](auto& u) { return E::unreadable(u, "no frame decodes"); }), false},
        {"image original inspection cancelled", Kind::image,
         [](Services& s) { s.inspectImage = [](const fs::path&, bool) -> PixelSize { cancel(); }; }, kPNG,
         error([](auto& u) { return E::unreadable(u, "The operation was cancelled"); }), false},
        {"image candidate of another format", Kind::image, none, kJPEG,
         error([](auto& u) { return E::resultFormatChanged(u, ImageFormat::png, ImageFormat::jpeg); })},
        {"image candidate too short to recognise", Kind::image, none, "\x89PN",
         error([](auto& u) { return E::resultFormatChanged(u, ImageFormat::png, std::nullopt); })},
        {"image candidate does not decode", Kind::image,
         [](Services& s) {
             // Only the candidate's inspection is cancelled. The format check passes first, since
             // the candidate is kPNG, and checkImageResult catches everything around the
             // candidate's inspection, so the cancellation becomes resultUnreadable rather than
             // staying a cancellation.
             s.inspectImage = [](const fs::path&, bool original) {
                 if (!original) cancel();
                 return kSize;
             };
         },
         kPNG, error([](auto& u) { return E::resultUnreadable(u); })},
        {"image candidate one pixel taller", Kind::image,
         [](Services& s) {
             s.inspectImage = [](const fs::path&, bool original) {
                 // The original reports 640×480 and the candidate 640×481. The equality test
                 // fails, and the error carries the original's size first and the candidate's
                 // second.
                 return original ? kSize : PixelSize{640, 481};
             };
         },
         kPNG, error([](auto& u) {
             return E::resultPixelSizeChanged(u, kSize, PixelSize{640, 481});
         })},
        {"image deep comparison rejects", Kind::image,
         [](Services& s) {
             // The deep check throws a CompressionError made for another path. checkImageResult
             // catches only OfficeFailure, so this error reaches the caller unchanged, still
             // carrying "/elsewhere" instead of the row's url.
             s.validateImage = [] { throw CompressionError::resultAnimationChanged("/elsewhere"); };
         },
         kPNG, error([](auto&) { return E::resultAnimationChanged("/elsewhere"); })},
        {"image deep comparison cancelled", Kind::image,
         [](Services& s) { s.validateImage = [] { cancel(); }; }, kPNG, kCancelled},
        {"image transparency changed", Kind::image,
         [](Services& s) { s.validateImage = [] { throw OfficeFailure::invalidMedia(); }; }, kPNG,
         error([](auto& u) {
             // An invalidMedia OfficeFailure from the deep check is reworded as a codec failure
             // for PNG. The row above shows that a cancellation of that check stays a
             // cancellation.
             return E::codecFailed(u, ImageFormat::png,
                                   "The compressed image's transparency differs from the original's");
         })},

        // PDF.
        {"pdf original encrypted", Kind::pdf,
         [](Services& s) { s.describePDF = [](bool) { throw PDFRefusal(PDFRefusal::Case::encrypted); }; },
         kPDF, error([](auto& u) { return E::pdfProtected(u); }), false},
        {"pdf original signed", Kind::pdf,
         [](Services& s) {
             // The encrypted and signed refusals of the original each map to their own protected
             // or signed error before encoding. In the following rows, a cancellation of the
             // original's description is kept as a cancellation, unlike the image and SVG
             // originals.
             s.describePDF = [](bool) { throw PDFRefusal(PDFRefusal::Case::signedDocument); };
         },
         kPDF, error([](auto& u) { return E::pdfSigned(u); }), false},
        {"pdf original inspection cancelled", Kind::pdf,
         [](Services& s) { s.describePDF = [](bool) { cancel(); }; }, kPDF, kCancelled, false},
        {"pdf original not a pdf", Kind::pdf,
         [](Services& s) { s.describePDF = [](bool) { fail("notPDF"); }; }, kPDF,
         error([](auto& u) { return E::unreadable(u, "notPDF"); }), false},
        {"pdf candidate not detected", Kind::pdf, none, kGarbage,
         error([](auto& u) { return E::resultPDFUnreadable(u); })},
        {"pdf candidate cannot be described", Kind::pdf,
         [](Services& s) {
             s.describePDF = [](bool original) {
                 // Only the candidate's description fails. kPDF passes detection first, and the
                 // failure becomes resultPDFUnreadable without the service's text.
                 if (!original) fail("cannotRender: page 2");
             };
         },
         kPDF, error([](auto& u) { return E::resultPDFUnreadable(u); })},
        {"pdf candidate description cancelled", Kind::pdf,
         [](Services& s) {
             s.describePDF = [](bool original) {
                 // Cancelling the candidate's description is kept as a cancellation, while any
                 // other failure there becomes resultPDFUnreadable.
                 if (!original) cancel();
             };
         },
         kPDF, kCancelled},
        {"pdf comparison names a difference", Kind::pdf,
         [](Services& s) { s.pdfDifference = "page count changed"; }, kPDF,
         error([](auto& u) { return E::resultPDFStructureChanged(u, "page count changed"); })},

        // SVG.
        {"svg original not well formed", Kind::svg,
         [](Services& s) { s.readSVG = [] { fail("unreadable"); }; }, kSVG,
         error([](auto& u) { return E::unreadable(u, "unreadable"); }), false},
        {"svg original parse cancelled", Kind::svg, [](Services& s) { s.readSVG = [] { cancel(); }; }, kSVG,
         error([](auto& u) { return E::unreadable(u, "The operation was cancelled"); }), false},
        {"svg candidate not detected", Kind::svg, none, kGarbage,
         error([](auto& u) { return E::resultDocumentChanged(u, "The result is not an SVG"); })},
        {"svg drawing differs", Kind::svg, [](Services& s) { s.compareSVG = [] { fail("changed"); }; }, kSVG,
         error([](auto& u) { return E::resultDocumentChanged(u, "changed"); })},
        {"svg comparison cancelled", Kind::svg, [](Services& s) { s.compareSVG = [] { cancel(); }; }, kSVG,
         kCancelled},

        // Office.
        {"office original cannot be inspected for the check", Kind::office,
         [](Services& s) {
             s.inspectOffice = [](int call) {
                 // The third Office inspection is the original's re-inspection inside
                 // checkOfficeResult, which runs after encoding. Its failure becomes
                 // resultDocumentChanged carrying the service's text.
                 if (call == 3) fail("protected");
             };
         },
         "smaller document", error([](auto& u) { return E::resultDocumentChanged(u, "protected"); })},
        {"office inspection for the check cancelled", Kind::office,
         [](Services& s) {
             s.inspectOffice = [](int call) {
                 // A cancellation at the same third call is rethrown unchanged.
                 if (call == 3) cancel();
             };
         },
         "smaller document", kCancelled},
        {"office validator rejects", Kind::office,
         [](Services& s) { s.validateOffice = [] { fail("invalidMedia"); }; }, "smaller document",
         error([](auto& u) { return E::resultDocumentChanged(u, "invalidMedia"); })},
        {"office validator cancelled", Kind::office, [](Services& s) { s.validateOffice = [] { cancel(); }; },
         "smaller document", kCancelled},

        // Audio.
        {"audio validation rejects", Kind::audio,
         [](Services& s) { s.validateAudio = [] { fail("Audio properties or metadata changed"); }; }, kAudio,
         error([](auto& u) { return E::resultAudioChanged(u, "Audio properties or metadata changed"); })},
        {"audio validation cancelled", Kind::audio, [](Services& s) { s.validateAudio = [] { cancel(); }; },
         kAudio, kCancelled},

        // Video.
        {"video candidate is a QuickTime movie", Kind::video, none, kMOV,
         error([](auto& u) { return E::resultVideoChanged(u, "video container changed"); })},
        {"video candidate not detected", Kind::video, none, kGarbage,
         error([](auto& u) { return E::resultVideoChanged(u, "video container changed"); })},
        {"video original not detected", Kind::video, none, kMP4,
         error([](auto& u) { return E::resultVideoChanged(u, "video container changed"); }), true,
         kGarbage + std::string(100, 'g')},
        {"video original cannot be inspected", Kind::video,
         [](Services& s) {
             s.inspectVideo = [](bool original) {
                 // The original's video inspection happens inside checkVideoResult, after
                 // encoding, so the row keeps encoderRuns true and expects unreadable with the
                 // service's text.
                 if (original) fail("noVideoTrack");
             };
         },
         kMP4, error([](auto& u) { return E::unreadable(u, "noVideoTrack"); })},
        {"video original inspection cancelled", Kind::video,
         [](Services& s) {
             s.inspectVideo = [](bool original) {
                 // The original's video inspection wraps every failure, so this cancellation
                 // becomes unreadable with the cancellation's text rather than staying a
                 // cancellation.
                 if (original) cancel();
             };
         },
         kMP4, error([](auto& u) { return E::unreadable(u, "The operation was cancelled"); })},
        {"video candidate cannot be inspected", Kind::video,
         [](Services& s) {
             s.inspectVideo = [](bool original) {
                 // The candidate's inspection also wraps every failure, so this cancellation
                 // becomes resultVideoUnreadable.
                 if (!original) cancel();
             };
         },
         kMP4, error([](auto& u) { return E::resultVideoUnreadable(u); })},
        {"video change explained", Kind::video, [](Services& s) { s.videoChange = "frame size changed"; },
         kMP4, error([](auto& u) { return E::resultVideoChanged(u, "frame size changed"); })},
    };
}

// For each row: write the original in a fresh folder, let the row break its services, run the
// kind's entry with an encoder that writes the row's candidate, then check the outcome, whether
// the encoder ran, and that no scratch folder is left behind.
TEST(FileReplacerChecksTest, EachKindTurnsItsServicesVerdictsIntoItsErrors) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new folder per row keeps the scratch-folder count and the original's URL separate
        // between rows.
        TempDir dir;
        const auto url = dir / nameFor(row.kind);
        // A row's own original replaces the kind's default; only "video original not detected"
        // supplies one.
        writeFile(url, row.original.empty() ? originalFor(row.kind) : row.original);
        Services services;
        row.setUp(services);
        const FileReplacer replacer = replacerFor(services, url);
        bool encoded = false;
        // Records that encoding was reached. An empty row candidate makes it throw instead of
        // writing, which each kind wraps in its own compression error.
        auto encode = [&](const fs::path& candidate) {
            encoded = true;
            if (row.candidate.empty()) throw std::runtime_error("encoder broke");
            writeFile(candidate, row.candidate);
            return CodecOutput::wrote(std::nullopt, false);
        };

        // Overwritten only when the entry returns; only the accepted branch reads it.
        Replacement result = Replacement::wouldReplace(0, 0, false, std::nullopt);
        const auto thrown = capture([&] { result = runEntry(replacer, row.kind, url, encode); });

        // An expected error takes precedence, then an expected cancellation; a row with neither
        // must return wouldReplace.
        if (row.expected.error) {
            ASSERT_TRUE(thrown.error) << describe(thrown);
            EXPECT_EQ(*thrown.error, row.expected.error(url)) << thrown.error->what();
        } else if (row.expected.cancelled) {
            EXPECT_TRUE(thrown.cancelled) << describe(thrown);
        } else {
            ASSERT_TRUE(thrown.returned) << describe(thrown);
            EXPECT_EQ(result.kind(), Replacement::Case::wouldReplace);
        }
        // Checked for every outcome, so a row that fails before encoding also proves the encoder
        // was never called.
        EXPECT_EQ(encoded, row.encoderRuns);
        // Every path, including errors and cancellations, must leave the folder without scratch
        // folders.
        EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
    }
}

// A PDF whose page draws more forms than the budget is kept with that reason before anything is
// encoded, as an encoder's decline would be.
TEST(FileReplacerChecksTest, APDFOverItsPageBudgetIsKeptWithTheReason) {
    TempDir dir;
    const auto url = dir / nameFor(Kind::pdf);
    writeFile(url, originalFor(Kind::pdf));
    Services services;
    // A page-too-complex refusal of the original makes inspectPDFOriginal throw OriginalDeclined
    // carrying the maximum 50,000 instead of an error.
    services.describePDF = [](bool) { throw PDFRefusal(PDFRefusal::Case::pageTooComplex, 50'000); };
    const FileReplacer replacer = replacerFor(services, url);
    bool encoded = false;
    const Replacement result = replacer.replacePDF(url, CompressionLevel::optimal, [&](const fs::path&) {
        encoded = true;
        return CodecOutput::wrote(std::nullopt, false);
    });
    // The declined original is kept, with the same reason an encoder's own decline would give.
    EXPECT_EQ(result.kind(), Replacement::Case::keptOriginal);
    EXPECT_EQ(result.reason(),
              FileReplacer::KeptReason::codecDeclined(CodecDeclineReason::pageTooComplex(50'000)));
    // The kept result reports the original's full size, 9 + 40 + 100 = 149 bytes.
    EXPECT_EQ(result.bytes(), static_cast<std::int64_t>(originalFor(Kind::pdf).size()));
    EXPECT_FALSE(encoded);
    EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
}

// A replacer with no image inspector, empty checks and no Office validator must end every kind's
// entry with an error, never a return and never a cancellation.
TEST(FileReplacerChecksTest, MissingChecksFailClosed) {
    TempDir dir;
    struct Case {
        Kind kind;
        std::string candidate;
    };
    // All kinds share one folder; their different file names keep the originals apart.
    for (const auto& [kind, candidate] :
         {Case{Kind::image, kPNG}, Case{Kind::pdf, kPDF}, Case{Kind::svg, kSVG}, Case{Kind::audio, kAudio},
          Case{Kind::video, kMP4}, Case{Kind::office, "smaller"}}) {
        const auto url = dir / nameFor(kind);
        writeFile(url, originalFor(kind));
        // Built with the four-argument constructor, so no Office validator is given either.
        const FileReplacer replacer(nullptr, std::make_shared<TrashDisposer>(), false, ReplacementChecks{});
        const auto thrown = capture([&] {
            runEntry(replacer, kind, url, [&](const fs::path& path) {
                writeFile(path, candidate);
                return CodecOutput::wrote(std::nullopt, false);
            });
        });
        EXPECT_FALSE(thrown.returned) << nameFor(kind);
        EXPECT_FALSE(thrown.cancelled) << nameFor(kind);
        // Checked after each kind, so a scratch folder left by any entry is reported at that kind.
        EXPECT_EQ(scratchFoldersIn(dir.path()), 0);
    }
}

}  // namespace
}  // namespace zorvane
