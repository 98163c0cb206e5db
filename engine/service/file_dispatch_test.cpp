// Per-file dispatch: the convert routes, every row of the per-kind table with fake codecs and
// compressors under a replacer whose checks accept, the SVG cleaning step, the outcome tables, the
// conversion suggestions, stops against commits, and the gate a file takes when its content turns
// out to need one.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "engine/documents/office_work_gate.h"
#include "engine/documents/pdf_work_gate.h"
#include "engine/documents/svg_cleaner.h"
#include "engine/files/file_version.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_test_support.h"
#include "platform/image/decoded_frame_reuse.h"
#include "platform/runtime/processor_count.h"

namespace zorvane {
namespace {

using namespace service_testing;
using Case = CompressionOutcome::Result::Case;
using Result = CompressionOutcome::Result;

// Each call builds its own conversion, so the fixtures that take two of them can tell by pointer
// which one reached an outcome: the one prepared or the one rebuilt.
std::shared_ptr<ImageConversion> testConversion() {
    return ImageConversion::makeForTesting("/a.png", "/a.jpg", ImageFormat::jpeg, 100, 50);
}

// Tests set these fields and then call make(). Tests that change a field after a service exists
// call make() again, so the next compress runs against a service built with the new value.
class Dispatch : public ServiceTestBase {
protected:
    // Held here as well as by the service, so tests can read its used and waiting counters while a
    // batch runs and after it ends.
    std::shared_ptr<EncodingWorkBudget> budget = std::make_shared<EncodingWorkBudget>();
    CodecRegistry registry;
    std::shared_ptr<const MediaCompressor> pdfCompressor;
    std::shared_ptr<const MediaCompressor> videoCompressor;
    CompressionService::Neighbours neighbours;
    // Passed to fakeReplacer. ReplacementsMapToOutcomes sets it to false and gets wouldCompress
    // with the file left unchanged, where true gives compressed with a revert.
    bool commits = true;
    std::unique_ptr<CompressionService> service;

    // Each call drops the previous service and builds a new one from the fixture's current fields.
    CompressionService& make() {
        service = std::make_unique<CompressionService>(registry, pdfCompressor, videoCompressor,
                                                       fakeReplacer(disposer, commits), neighbours, budget);
        return *service;
    }
    // Builds a service only when none exists yet. Every call uses maximum effort, and .at(0)
    // returns the outcome of the single file passed.
    CompressionOutcome compress(const Path& url, bool suggest = false,
                                CompressionLevel level = CompressionLevel::optimal) {
        if (!service) make();
        return service
            ->compressWithProgress({url}, level, CompressionEffort::maximum, suggest, recorder.progress(),
                                   recorder.outcome())
            .at(0);
    }
    // Replaces the whole registry, so any format other than this one has no codec and is reported
    // unsupported.
    void useCodec(ImageFormat format, FakeCodec::Encode encode) {
        registry = CodecRegistry({std::make_shared<FakeCodec>(format, std::move(encode))});
    }
    // A codec that writes a candidate of the format with the given size.
    static FakeCodec::Encode shrinkingTo(std::size_t size, Bytes (*make)(std::size_t) = pngBytes) {
        // Ignores the source, level, metadata and effort it is given. make picks the candidate's
        // bytes and defaults to PNG; GIF and TIFF codecs pass gifBytes or tiffBytes.
        return [size, make](const Path&, const Path& destination, CompressionLevel, const MetadataPolicy&,
                            CompressionEffort) { return writeCandidate(destination, make(size)); };
    }
    // Quality 0.75 is the value the candidates in these tests report. The revert ticket cannot be
    // known ahead, so it is copied from the actual outcome and the comparison covers everything
    // else.
    static CompressionOutcome compressed(const Path& url, std::int64_t before, std::int64_t after,
                                         const CompressionOutcome& actual) {
        CompressionOutcome expected = CompressionOutcome::withResult(url, Result::compressed(before, after));
        expected.quality = 0.75;
        expected.revert = actual.revert;
        return expected;
    }
};

// ---- Convert mode

TEST_F(Dispatch, ConvertModeHandsTheFileToTheTargetsConverterAndPassesItsOutcomeOn) {
    const Path url = file("movie.mkv", testing_support::bytesOf("anything"));
    std::vector<std::string> calls;
    auto outcomeFor = [](const Path& u, const std::string& tag) {
        return CompressionOutcome::withResult(u, Result::converted(u.parent_path() / tag, 7));
    };
    neighbours.exportImageCopy = [&](const Path& u, ExportFormat target) {
        calls.push_back("image " + std::string(target.rawValue()));
        return outcomeFor(u, "image");
    };
    neighbours.convertToMP4 = [&](const Path& u) {
        calls.push_back("mp4");
        return outcomeFor(u, "mp4");
    };
    neighbours.exportM4A = [&](const Path& u) {
        calls.push_back("m4a");
        return outcomeFor(u, "m4a");
    };
    neighbours.extractAudio = [&](const Path& u) {
        calls.push_back("extractAudio");
        return outcomeFor(u, "extractAudio");
    };
    // Convert mode returns from dispatchFile before the memory-permit step, so a permit that
    // throws must never be reached. If it were entered, the outcome would not match.
    neighbours.imageMemoryPermit = [](const Path&, std::optional<ExportFormat>,
                                      std::optional<CompressionLevel>, const std::function<void()>&) {
        throw std::logic_error("no image-memory permit in convert mode");
    };
    make();
    // Every target is tried once. Each case in the dispatch switch must reach its neighbour and
    // pass that neighbour's outcome on unchanged.
    for (const auto target : ExportFormat::allCases) {
        const auto outcome = service->convert({url}, target, {}, {}).at(0);
        // Relies on the five image targets coming first in ExportFormat, jpeg through apng, as the
        // expected call list below also records.
        const bool image = target <= ExportFormat::apng;
        EXPECT_EQ(outcome, outcomeFor(url, image ? "image" : std::string(ExportFormat(target).rawValue())));
    }
    // The order of the calls follows the order of allCases, one call for each target.
    const std::vector<std::string> expected{"image jpeg", "image png", "image heic", "image webp",
                                            "image apng", "mp4",       "m4a",        "extractAudio"};
    EXPECT_EQ(calls, expected);
}

// ---- Detection

TEST_F(Dispatch, DetectionDecidesUnreadableAndUnsupported) {
    const Path text = file("notes.txt", testing_support::bytesOf("plain text, no kind"));
    // Plain text has no detected kind, so compressFile returns unsupported with no detected name.
    EXPECT_EQ(compress(text), CompressionOutcome::withResult(text, Result::unsupported(std::nullopt)));

    // A generic exception from detection becomes unreadable and carries the exception's message.
    // Cancelled and DocumentZIP failures take their own catch arms.
    neighbours.detect = [](const Path&) -> std::optional<MediaFormat> {
        throw std::runtime_error("The file could not be read");
    };
    make();
    EXPECT_EQ(compress(text), CompressionOutcome::failedOutcome(
                                  text, CompressionError::unreadable(text, "The file could not be read")));
}

// ---- Images

TEST_F(Dispatch, AnImageWithoutACodecIsUnsupportedWithItsFormat) {
    // Only PNG has a codec, so the GIF gets unsupported with its format's raw value, "gif".
    useCodec(ImageFormat::png, shrinkingTo(10));
    const Path gif = file("anim.gif", gifBytes(200));
    EXPECT_EQ(compress(gif), CompressionOutcome::withResult(gif, Result::unsupported("gif")));
    // With an empty registry even a PNG has no codec. The file must stay byte for byte as written.
    registry = CodecRegistry();
    make();
    const Path png = file("photo.png", pngBytes(200));
    EXPECT_EQ(compress(png), CompressionOutcome::withResult(png, Result::unsupported("png")));
    EXPECT_EQ(testing_support::readFile(png), pngBytes(200));
}

TEST_F(Dispatch, AnImageCodecGetsTheFileTheBatchsSettingsAndItsResultBecomesTheOutcome) {
    Path seenSource;
    MetadataPolicy seenMetadata;
    CompressionEffort seenEffort = CompressionEffort::standard;
    CompressionLevel seenLevel = CompressionLevel::light;
    // Records what the codec is handed, so the asserts below can show that url, level, metadata
    // policy and effort come from the batch.
    useCodec(ImageFormat::png, [&](const Path& source, const Path& destination, CompressionLevel level,
                                   const MetadataPolicy& metadata, CompressionEffort effort) {
        seenSource = source;
        seenLevel = level;
        seenMetadata = metadata;
        seenEffort = effort;
        // The trailing true comes back as pixelsUntouched on the outcome, and 0.75 as its quality.
        return writeCandidate(destination, pngBytes(300), 0.75, true);
    });
    const Path url = file("photo.png", pngBytes(1000));
    const auto outcome = compress(url, false, CompressionLevel::hard);
    auto expected = compressed(url, 1000, 300, outcome);
    expected.pixelsUntouched = true;
    EXPECT_EQ(outcome, expected);
    ASSERT_TRUE(outcome.revert.has_value());
    EXPECT_EQ(outcome.revert->originalURL, url);
    EXPECT_EQ(testing_support::readFile(url), pngBytes(300));
    EXPECT_EQ(seenSource, url);
    EXPECT_EQ(seenLevel, CompressionLevel::hard);
    // The metadata policy is not chosen by the caller. It is derived from the batch's level, here
    // hard.
    EXPECT_EQ(seenMetadata, MetadataPolicy::forLevel(CompressionLevel::hard));
    EXPECT_EQ(seenEffort, CompressionEffort::maximum);
}

TEST_F(Dispatch, ReplacementsMapToOutcomes) {
    const Path url = file("photo.png", pngBytes(1000));
    const auto reason = CodecDeclineReason::animated(ImageFormat::png);

    useCodec(ImageFormat::png, [&](const Path&, const Path&, CompressionLevel, const MetadataPolicy&,
                                   CompressionEffort) { return CodecOutput::declined(reason); });
    make();
    // A codec decline with a reason maps to unchanged with that reason and the original 1000
    // bytes. outcomeOf takes its codecDeclined branch.
    EXPECT_EQ(compress(url), CompressionOutcome::withResult(url, Result::unchanged(1000, reason)));

    // A 990-byte candidate for a 1000-byte file is kept by the replacer under test. The kept
    // outcome reports alreadyOptimal and still carries the candidate's quality.
    useCodec(ImageFormat::png, shrinkingTo(990));
    make();
    auto kept = CompressionOutcome::withResult(url, Result::alreadyOptimal(1000));
    kept.quality = 0.75;
    EXPECT_EQ(compress(url), kept);

    useCodec(ImageFormat::png, shrinkingTo(400));
    // With commits off the replacer reports wouldReplace: a wouldCompress of 1000 to 400 with no
    // revert, and the file unchanged.
    commits = false;
    make();
    auto would = CompressionOutcome::withResult(url, Result::wouldCompress(1000, 400));
    would.quality = 0.75;
    EXPECT_EQ(compress(url), would);
    EXPECT_EQ(testing_support::readFile(url), pngBytes(1000));
}

TEST_F(Dispatch, ErrorsOfAnImageCodecMapToOutcomes) {
    const Path url = file("photo.png", pngBytes(1000));
    const auto diskFull = CompressionError::insufficientDiskSpace(url, 10, 5);
    struct Row {
        std::function<void()> raise;
        CompressionOutcome expected;
    };
    // Three rows. A std::exception becomes codecFailed through encoderFailure for a PNG; a
    // CompressionError is passed on as it is; Cancelled becomes cancelled.
    const std::vector<Row> rows{
        {[] { throw std::runtime_error("decoder gave up"); },
         CompressionOutcome::failedOutcome(
             url, CompressionError::codecFailed(url, ImageFormat::png, "decoder gave up"))},
        {[&] { throw diskFull; }, CompressionOutcome::failedOutcome(url, diskFull)},
        {[] { throw platform::Cancelled(); }, CompressionOutcome::cancelledOutcome(url)},
    };
    for (const auto& row : rows) {
        useCodec(ImageFormat::png,
                 [&](const Path&, const Path&, CompressionLevel, const MetadataPolicy&,
                     CompressionEffort) -> CodecOutput {
                     row.raise();
                     // Never reached, since raise always throws. It gives the lambda a CodecOutput
                     // to return.
                     return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());
                 });
        make();
        EXPECT_EQ(compress(url), row.expected);
    }
    // No row may touch the file: each failure or stop leaves the original 1000 bytes.
    EXPECT_EQ(testing_support::readFile(url), pngBytes(1000));
}

// ---- PDF, video, audio

TEST_F(Dispatch, APDFRunsUnderThePDFGateWithThePDFCompressorWhichIsNotAskedWhatItSupports) {
    const Path url = file("paper.pdf", pdfBytes(2000));
    // With no PDF compressor the PDF branch returns unsupported with the extension "pdf" before
    // looking at any gate.
    EXPECT_EQ(compress(url), CompressionOutcome::withResult(url, Result::unsupported("pdf")));

    bool gateHeld = false;
    pdfCompressor = std::make_shared<FakeCompressor>(
        [&](const Path& source, const Path& destination, CompressionLevel, CompressionEffort effort) {
            // Records whether the PDF gate's permit is held while compressing. compressKind wraps
            // the PDF run in PDFWorkGate::withPermit.
            gateHeld = PDFWorkGate::holdsPermit().get();
            EXPECT_EQ(source, url);
            EXPECT_EQ(effort, CompressionEffort::maximum);
            return writeCandidate(destination, pdfBytes(500));
        },
        [](const MediaFormat&) { return false; });
    make();
    const auto outcome = compress(url);
    EXPECT_EQ(outcome, compressed(url, 2000, 500, outcome));
    EXPECT_TRUE(gateHeld);

    pdfCompressor = std::make_shared<FakeCompressor>(
        [](const Path&, const Path&, CompressionLevel, CompressionEffort) -> CodecOutput {
            // A std::exception from the PDF compressor maps through encoderFailure to
            // pdfCompressionFailed with its message.
            throw std::runtime_error("bad xref");
        });
    make();
    EXPECT_EQ(compress(url), CompressionOutcome::failedOutcome(
                                 url, CompressionError::pdfCompressionFailed(url, "bad xref")));
}

TEST_F(Dispatch, AVideoNeedsAVideoCompressorThatSupportsItsContainer) {
    const Path mp4 = file("clip.mp4", mp4Bytes(3000));
    const Path webm = file("clip.webm", content("\x1A\x45\xDF\xA3\x87\x42\x82\x84webm", 3000));
    EXPECT_EQ(compress(mp4), CompressionOutcome::withResult(mp4, Result::unsupported("mp4")));

    videoCompressor = std::make_shared<FakeCompressor>(
        [&](const Path&, const Path& destination, CompressionLevel, CompressionEffort) {
            return writeCandidate(destination, mp4Bytes(1000));
        },
        [](const MediaFormat& format) { return format.videoFormat() != VideoFormat::webm; });
    make();
    EXPECT_EQ(compress(webm), CompressionOutcome::withResult(webm, Result::unsupported("webm")));
    const auto outcome = compress(mp4);
    EXPECT_EQ(outcome, compressed(mp4, 3000, 1000, outcome));

    videoCompressor = std::make_shared<FakeCompressor>(
        [](const Path&, const Path&, CompressionLevel, CompressionEffort) -> CodecOutput {
            throw std::runtime_error("writer failed");
        });
    make();
    // A new file with fresh bytes, because clip.mp4 was already replaced by the previous compress.
    const Path mov = file("other.mp4", mp4Bytes(3000));
    EXPECT_EQ(compress(mov), CompressionOutcome::failedOutcome(
                                 mov, CompressionError::videoCompressionFailed(mov, "writer failed")));
}

TEST_F(Dispatch, AudioIsUnsupportedUntilItsStepExistsThenRunsItWithoutEffort) {
    const Path url = file("song.m4a", m4aBytes(4000));
    // The audio branch returns unsupported while the compressAudio neighbour is empty.
    EXPECT_EQ(compress(url), CompressionOutcome::withResult(url, Result::unsupported("m4a")));

    // The audio step takes no effort argument. The level it gets is compress's default, optimal.
    neighbours.compressAudio = [&](const Path& source, const Path& destination, CompressionLevel level) {
        EXPECT_EQ(source, url);
        EXPECT_EQ(level, CompressionLevel::optimal);
        return writeCandidate(destination, m4aBytes(1000));
    };
    make();
    const auto outcome = compress(url);
    EXPECT_EQ(outcome, compressed(url, 4000, 1000, outcome));

    neighbours.compressAudio = [](const Path&, const Path&, CompressionLevel) -> CodecOutput {
        // A std::exception from the audio step maps to audioCompressionFailed with the message.
        throw std::runtime_error("decoder mismatch");
    };
    make();
    const Path other = file("other.m4a", m4aBytes(4000));
    EXPECT_EQ(compress(other),
              CompressionOutcome::failedOutcome(
                  other, CompressionError::audioCompressionFailed(other, "decoder mismatch")));
}

// ---- Office (detection of Office documents is the document work's; a fake stands in)

TEST_F(Dispatch, AnOfficeDocumentRunsUnderTheOfficeGateWithItsReporterBoundToNone) {
    const Path url = file("report.docx", content("PK\x03\x04 not really a zip", 5000));
    // Detection is overridden, so these bytes never need to form a real archive.
    neighbours.detect = [](const Path&) { return std::optional(MediaFormat::office(OfficeFormat::docx)); };

    bool gateHeld = false;
    bool reporterBound = true;
    bool reporterBeforeStep = false;
    // Runs the body directly but first records whether a progress reporter is bound at that point,
    // outside the document step.
    neighbours.imageMemoryPermit = [&](const Path&, std::optional<ExportFormat>,
                                       std::optional<CompressionLevel>, const std::function<void()>& body) {
        reporterBeforeStep = FileCompressionProgress::currentReporter() != nullptr;
        body();
    };
    neighbours.compressOfficeDocument = [&](const Path& source, const Path& destination, CompressionLevel,
                                            CompressionEffort effort) {
        gateHeld = OfficeWorkGate::holdsPermit().get();
        // Inside the step the reporter is bound to nullptr by withValue, so nothing in the
        // document's recompression reports progress for the file.
        reporterBound = FileCompressionProgress::currentReporter() != nullptr;
        EXPECT_EQ(source, url);
        EXPECT_EQ(effort, CompressionEffort::maximum);
        return writeCandidate(destination, content("PK\x03\x04 smaller", 1000));
    };
    make();
    const auto outcome = compress(url);
    EXPECT_EQ(outcome, compressed(url, 5000, 1000, outcome));
    EXPECT_TRUE(gateHeld);
    EXPECT_TRUE(reporterBeforeStep);
    EXPECT_FALSE(reporterBound);
    // Once the file is done the Office gate is left free.
    EXPECT_FALSE(OfficeWorkGate::isOccupied());

    neighbours.compressOfficeDocument = [](const Path&, const Path&, CompressionLevel,
                                           CompressionEffort) -> CodecOutput {
        // A std::exception from the Office step maps to documentCompressionFailed with its
        // message.
        throw std::runtime_error("member too large");
    };
    make();
    const Path other = file("other.docx", content("PK\x03\x04 not really a zip", 5000));
    EXPECT_EQ(compress(other),
              CompressionOutcome::failedOutcome(
                  other, CompressionError::documentCompressionFailed(other, "member too large")));
}

// ---- SVG

TEST_F(Dispatch, WithoutACleaningStepAnSVGGoesToTheCleaner) {
    // With no cleanSVG neighbour SVGCleaner::clean is used. It drops the comment and the
    // whitespace between tags: 33 bytes become the 15 of "<svg><g/></svg>".
    const Path url = file("drawing.svg", testing_support::bytesOf("<svg>\n  <!-- c -->\n  <g/>\n</svg>\n"));
    auto expected = CompressionOutcome::withResult(url, Result::compressed(33, 15));
    expected.pixelsUntouched = true;
    const auto outcome = compress(url);
    expected.revert = outcome.revert;
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(testing_support::readFile(url), testing_support::bytesOf("<svg><g/></svg>"));

    // The default cleaner reports this file malformed, and that becomes documentCompressionFailed
    // with the cleaner's message.
    const Path unclosed = file("unclosed.svg", svgBytes(3000));
    EXPECT_EQ(compress(unclosed),
              CompressionOutcome::failedOutcome(
                  unclosed, CompressionError::documentCompressionFailed(unclosed, "The SVG is malformed")));
}

TEST_F(Dispatch, AnSVGIsCleanedIntoTheCandidateOrKeptOrFailed) {
    const Bytes original = svgBytes(3000);
    const Bytes cleaned = svgBytes(100);
    const Path url = file("drawing.svg", original);

    // The cleaning step receives the original file's bytes exactly, and whatever it returns
    // becomes the candidate.
    neighbours.cleanSVG = [&](std::span<const std::uint8_t> bytes) {
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), original);
        return cleaned;
    };
    make();
    const auto outcome = compress(url);
    auto expected = CompressionOutcome::withResult(url, Result::compressed(3000, 100));
    expected.pixelsUntouched = true;
    expected.revert = outcome.revert;
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(testing_support::readFile(url), cleaned);

    const Path other = file("other.svg", original);
    neighbours.cleanSVG = [](std::span<const std::uint8_t>) -> std::vector<std::uint8_t> {
        // An unsupported failure is not an error: the file stays unchanged with the
        // unsupportedDocument decline reason.
        throw SVGCleaner::Failure(SVGCleaner::Failure::unsupported);
    };
    make();
    EXPECT_EQ(compress(other),
              CompressionOutcome::withResult(
                  other, Result::unchanged(3000, CodecDeclineReason::unsupportedDocument())));
    neighbours.cleanSVG = [](std::span<const std::uint8_t>) -> std::vector<std::uint8_t> {
        // A malformed failure is an error: documentCompressionFailed. In both failure cases the
        // file keeps its original bytes.
        throw SVGCleaner::Failure(SVGCleaner::Failure::malformed);
    };
    make();
    EXPECT_EQ(compress(other),
              CompressionOutcome::failedOutcome(
                  other, CompressionError::documentCompressionFailed(other, "The SVG is malformed")));
    EXPECT_EQ(testing_support::readFile(other), original);
}

TEST_F(Dispatch, AnSVGOver32MiBIsDeclinedBeforeCleaningAndOneOfExactly32MiBIsCleaned) {
    // The size the test name calls 32 MiB, counted in bytes.
    constexpr std::size_t limit = 33'554'432;
    std::atomic<int> cleanings{0};
    neighbours.cleanSVG = [&](std::span<const std::uint8_t> bytes) {
        ++cleanings;
        EXPECT_EQ(bytes.size(), limit);
        return svgBytes(100);
    };
    // One byte over the limit: declined as an unsupported document without the cleaning step ever
    // being called.
    const Path over = file("over.svg", svgBytes(limit + 1));
    EXPECT_EQ(compress(over),
              CompressionOutcome::withResult(
                  over, Result::unchanged(limit + 1, CodecDeclineReason::unsupportedDocument())));
    EXPECT_EQ(cleanings, 0);
    std::filesystem::remove(over);

    const Path exact = file("exact.svg", svgBytes(limit));
    // Exactly at the limit the file is cleaned, and the count of cleaning calls reaches one.
    EXPECT_EQ(compress(exact).result, Result::compressed(limit, 100));
    EXPECT_EQ(cleanings, 1);
}

// ---- Conversion suggestions

class Suggestions : public Dispatch {
protected:
    // Every prepareConversion call, with the file and format it was asked for. Tests check how
    // many calls there were and in what order relative to the encode.
    std::vector<std::pair<Path, ImageFormat>> prepared;
    std::shared_ptr<ImageConversion> made = testConversion();
    std::shared_ptr<ImageConversion> rebuilt = testConversion();
    int rebuilds = 0;
    // Becomes newBytes of the prepared conversion. After compression it must be at most
    // conversionWorthItRatio of the file's new size, or no conversion is rebuilt.
    std::int64_t candidateBytes = 100;
    // Runs inside prepareConversion after the file's version is captured. Tests use it to stop the
    // file, rewrite it or keep a decoded picture.
    std::function<void(const Path&, ImageFormat)> duringPrepare;

    // The fakes below belong to this fixture: no work may outlive it.
    ~Suggestions() override { service.reset(); }

    Suggestions() {
        neighbours.prepareConversion = [this](const Path& url, ImageFormat format,
                                              CompressionLevel) -> std::optional<PreparedImageConversion> {
            prepared.emplace_back(url, format);
            // The version is captured before duringPrepare runs, so a rewrite in the hook shows up
            // as a changed source when the codec's callback checks it.
            PreparedImageConversion conversion{made, url, FileVersion::capture(url), candidateBytes};
            if (duringPrepare) duringPrepare(url, format);
            return conversion;
        };
        // Asserts that the rebuild is handed the prepared conversion, then counts the rebuild and
        // returns the rebuilt one.
        neighbours.rebuildConversion = [this](const PreparedImageConversion& conversion) {
            EXPECT_EQ(conversion.conversion, made);
            ++rebuilds;
            return rebuilt;
        };
    }
};

// Without suggest set, a PNG is never prepared and gets no conversion.
TEST_F(Suggestions, OnlyPNGAndTIFFFilesOfASuggestingBatchArePrepared) {
    useCodec(ImageFormat::png, shrinkingTo(500));
    const Path png = file("photo.png", pngBytes(1000));
    EXPECT_EQ(compress(png, false).conversion, nullptr);
    EXPECT_TRUE(prepared.empty());

    // GIF and PDF files are outside the PNG and TIFF suggestion rows, so even a suggesting batch
    // prepares nothing for them.
    registry = CodecRegistry({std::make_shared<FakeCodec>(ImageFormat::gif, shrinkingTo(500, gifBytes))});
    make();
    const Path gif = file("anim.gif", gifBytes(1000));
    const Path pdf = file("paper.pdf", pdfBytes(1000));
    EXPECT_EQ(compress(gif, true).conversion, nullptr);
    EXPECT_EQ(compress(pdf, true).conversion, nullptr);
    EXPECT_TRUE(prepared.empty());
}

TEST_F(Suggestions, APNGIsPreparedBeforeItsCompressionAndRebuiltAgainstTheCompressedFile) {
    bool preparedBeforeCodec = false;
    useCodec(ImageFormat::png, [&](const Path&, const Path& destination, CompressionLevel,
                                   const MetadataPolicy&, CompressionEffort) {
        // The PNG suggestion is made from the untouched file, so exactly one prepare has happened
        // by the time the codec runs.
        preparedBeforeCodec = prepared.size() == 1;
        return writeCandidate(destination, pngBytes(500));
    });
    const Path url = file("photo.png", pngBytes(1000));
    // The PNG compresses to 500 bytes, and 500 × 0.8 = 400 ≥ 400, so the conversion is rebuilt and
    // attached.
    candidateBytes = 400;  // at most 0.8 of the compressed 500 bytes
    const auto outcome = compress(url, true);
    EXPECT_EQ(outcome.result, Result::compressed(1000, 500));
    EXPECT_EQ(outcome.conversion, rebuilt);
    EXPECT_TRUE(preparedBeforeCodec);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].second, ImageFormat::png);

    // At most 0.8 of the untouched file but more than 0.8 of the compressed one: no suggestion.
    candidateBytes = 401;
    const Path second = file("second.png", pngBytes(1000));
    EXPECT_EQ(compress(second, true).conversion, nullptr);
    EXPECT_EQ(rebuilds, 1);
}

TEST_F(Suggestions, APNGsSuggestionAndItsCompressionShareTheirDecodedPictures) {
    using platform::image::DecodedFrameReuse;
    // An arbitrary key: the test only checks that what the prepare step keeps under it is found
    // again by the codec.
    const DecodedFrameReuse::Key key{{.device = 1, .inode = 2, .size = 3}, 4};
    const auto picture = std::make_shared<const platform::image::DecodedFrame>();
    // Keeps the picture while the suggestion is prepared, inside DecodedFrameReuse::within, which
    // compressFile opens around the whole image run.
    duringPrepare = [&](const Path&, ImageFormat) { DecodedFrameReuse::keep(key, picture); };
    std::shared_ptr<const platform::image::DecodedFrame> seenByCodec;
    useCodec(ImageFormat::png, [&](const Path&, const Path& destination, CompressionLevel,
                                   const MetadataPolicy&, CompressionEffort) {
        seenByCodec = DecodedFrameReuse::find(key);
        return writeCandidate(destination, pngBytes(500));
    });
    const Path url = file("photo.png", pngBytes(1000));
    EXPECT_EQ(compress(url, true).result, Result::compressed(1000, 500));
    // The codec found the very picture kept during preparation, so both steps ran in the same
    // reuse scope.
    EXPECT_EQ(seenByCodec, picture);

    // The store ends with the file: the next one starts afresh.
    const Path second = file("second.png", pngBytes(1000));
    // The second file's scope starts empty and nothing is kept this time, so the codec's lookup
    // finds nothing.
    duringPrepare = nullptr;
    EXPECT_EQ(compress(second, true).result, Result::compressed(1000, 500));
    EXPECT_EQ(seenByCodec, nullptr);
}

TEST_F(Suggestions, APNGSuggestionThatFailsIsLeftOutAndTheFileIsCompressedAsUsual) {
    useCodec(ImageFormat::png, shrinkingTo(500));
    // A throwing prepare is caught and the conversion left empty. The codec still runs, and the
    // file compresses 1000 to 500.
    neighbours.prepareConversion = [](const Path&, ImageFormat,
                                      CompressionLevel) -> std::optional<PreparedImageConversion> {
        throw std::runtime_error("cannot prepare");
    };
    const Path url = file("photo.png", pngBytes(1000));
    const auto outcome = compress(url, true);
    EXPECT_EQ(outcome.result, Result::compressed(1000, 500));
    EXPECT_EQ(outcome.conversion, nullptr);

    neighbours.prepareConversion = [&](const Path& u, ImageFormat, CompressionLevel) {
        // A 10-byte candidate passes the ratio check, so rebuildConversion is reached. Its throw
        // is caught and the outcome carries no conversion.
        return std::optional(PreparedImageConversion{made, u, FileVersion::capture(u), 10});
    };
    neighbours.rebuildConversion = [](const PreparedImageConversion&) -> std::shared_ptr<ImageConversion> {
        throw std::runtime_error("cannot capture");
    };
    make();
    const Path second = file("second.png", pngBytes(1000));
    const auto again = compress(second, true);
    EXPECT_EQ(again.result, Result::compressed(1000, 500));
    EXPECT_EQ(again.conversion, nullptr);
}

TEST_F(Suggestions, APNGStoppedWhileItsSuggestionIsPreparedIsCancelledAndNotCompressed) {
    std::atomic<int> encodes{0};
    useCodec(ImageFormat::png, [&](const Path&, const Path& destination, CompressionLevel,
                                   const MetadataPolicy&, CompressionEffort) {
        ++encodes;
        return writeCandidate(destination, pngBytes(500));
    });
    // Stops the file from inside preparation. compressKind checks isCancelled right after the
    // prepare step and returns before any encode.
    duringPrepare = [this](const Path& url, ImageFormat) { service->stop(url); };
    const Path url = file("photo.png", pngBytes(1000));
    make();
    EXPECT_EQ(compress(url, true), CompressionOutcome::cancelledOutcome(url));
    // The service is dropped before encodes is read, so no work can still be running when the
    // count is checked.
    service.reset();
    EXPECT_EQ(encodes, 0);
    EXPECT_EQ(testing_support::readFile(url), pngBytes(1000));
}

TEST_F(Suggestions, APNGThatChangedAfterItsSuggestionWasPreparedFailsAsChanged) {
    std::atomic<int> encodes{0};
    useCodec(ImageFormat::png, [&](const Path&, const Path& destination, CompressionLevel,
                                   const MetadataPolicy&, CompressionEffort) {
        ++encodes;
        return writeCandidate(destination, pngBytes(500));
    });
    // Rewrites the file after its version was captured. FileVersion::ensureUnchanged in the
    // codec's callback fails before the encode, giving sourceChanged.
    duringPrepare = [](const Path& url, ImageFormat) { testing_support::writeFile(url, pngBytes(1200)); };
    const Path url = file("photo.png", pngBytes(1000));
    EXPECT_EQ(compress(url, true),
              CompressionOutcome::failedOutcome(url, CompressionError::sourceChanged(url)));
    EXPECT_EQ(encodes, 0);
    // The file keeps the 1200 bytes written by the hook: nothing replaced it.
    EXPECT_EQ(testing_support::readFile(url), pngBytes(1200));
}

TEST_F(Suggestions, ATIFFIsPreparedAfterItsReplacementAndTheSuggestionIsAttachedAlsoWhenKept) {
    std::size_t preparedAtEncode = 99;
    registry = CodecRegistry({std::make_shared<FakeCodec>(
        ImageFormat::tiff, [&](const Path&, const Path& destination, CompressionLevel, const MetadataPolicy&,
                               CompressionEffort) {
            // A TIFF is prepared only after its replacement runs, so no prepare has happened by
            // the time of the encode.
            preparedAtEncode = prepared.size();
            return writeCandidate(destination, tiffBytes(500));
        })});
    const Path url = file("scan.tiff", tiffBytes(1000));
    const auto outcome = compress(url, true);
    EXPECT_EQ(outcome.result, Result::compressed(1000, 500));
    // A TIFF's conversion is the prepared one itself, with no rebuild; rebuilds stays 0 below.
    EXPECT_EQ(outcome.conversion, made);
    EXPECT_EQ(preparedAtEncode, 0u);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].second, ImageFormat::tiff);
    EXPECT_EQ(rebuilds, 0);

    registry = CodecRegistry(
        {std::make_shared<FakeCodec>(ImageFormat::tiff, [](const Path&, const Path&, CompressionLevel,
                                                           const MetadataPolicy&, CompressionEffort) {
            // A codec decline keeps the file unchanged, yet the TIFF suggestion is still prepared
            // and attached to that outcome.
            return CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::tiff));
        })});
    make();
    const Path kept = file("kept.tiff", tiffBytes(1000));
    const auto keptOutcome = compress(kept, true);
    EXPECT_EQ(keptOutcome.result.kind(), Case::unchanged);
    EXPECT_EQ(keptOutcome.conversion, made);
}

// A stop never overrides a commit: a TIFF already replaced when a stop lands during its
// suggestion keeps its replacement and ticket, without a suggestion.
TEST_F(Suggestions, ATIFFStoppedWhileItsSuggestionIsPreparedAfterItsCommitReportsTheReplacement) {
    registry = CodecRegistry({std::make_shared<FakeCodec>(ImageFormat::tiff, shrinkingTo(500, tiffBytes))});
    // Stops the TIFF while its suggestion is prepared, after the replacement has already
    // committed.
    duringPrepare = [this](const Path& url, ImageFormat) { service->stop(url); };
    const Path url = file("scan.tiff", tiffBytes(1000));
    make();
    const auto outcome = compress(url, true);
    // The committed replacement is reported as compressed with its revert. The cancelled check
    // returns outcomeOf without the suggestion.
    EXPECT_EQ(outcome, compressed(url, 1000, 500, outcome));
    EXPECT_TRUE(outcome.revert.has_value());
    EXPECT_EQ(outcome.conversion, nullptr);
    EXPECT_EQ(testing_support::readFile(url), tiffBytes(500));
}

// ---- Stops and commits

TEST_F(Dispatch, AFileStoppedWhileItsReplacementIsCommittedReportsItsRealOutcome) {
    useCodec(ImageFormat::png, shrinkingTo(400));
    // The disposer under test holds each disposal until release is opened, which keeps the commit
    // in progress while the stop lands.
    disposer->blockDisposals();
    OpenOnExit open({&disposer->release()});
    const Path url = file("photo.png", pngBytes(1000));
    make();
    BackgroundBatch batch([&] {
        return service->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum,
                                             false, {}, recorder.outcome());
    });
    // Waits until the commit has reached the disposer, so the stop below lands during the commit.
    ASSERT_TRUE(eventually([&] { return disposer->entered().isOpen(); }));
    service->stop(url);
    disposer->release().open();
    const auto outcome = batch.wait().at(0);
    // The stop did not undo the commit: the outcome is compressed with a revert ticket.
    EXPECT_EQ(outcome, compressed(url, 1000, 400, outcome));
    EXPECT_TRUE(outcome.revert.has_value());
    // The outcome handed to the batch's callback is the same outcome the batch returned.
    EXPECT_EQ(recorder.outcomeOf(url), outcome);
}

// ---- A gate found by content

// Lets go of a gate the test holds when the scope ends, before the batch waits for its file.
class ReleaseOnExit {
public:
    // Keeps a reference, so the optional it is given must outlive this object.
    explicit ReleaseOnExit(std::optional<PDFWorkGate::Hold>& hold) : hold_(hold) {}
    // Resetting the optional gives the PDF gate back.
    ~ReleaseOnExit() { hold_.reset(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    std::optional<PDFWorkGate::Hold>& hold_;
};

class GateByContent : public Dispatch {
protected:
    // One processor for the fixture's life. Declared before the constructor body, so the budget
    // made there is sized for it.
    std::optional<platform::ScopedProcessorCount> cores{std::in_place, 1};
    std::atomic<int> permits{0};
    std::atomic<int> permitsUnderGate{0};
    std::atomic<int> compressions{0};
    std::atomic<bool> gateHeldInCompressor{false};
    // −1 means the compressor never ran. Otherwise it holds the budget's used count seen inside
    // the compressor.
    std::atomic<int> workPermitsInCompressor{-1};

    ~GateByContent() override { service.reset(); }

    GateByContent() {
        // Rebuilt because the base class made its budget before cores was set.
        budget = std::make_shared<EncodingWorkBudget>();  // one permit
        // A permit that swallows whatever its body throws: the gate the work needs must still reach
        // dispatch.
        neighbours.imageMemoryPermit = [this](const Path&, std::optional<ExportFormat>,
                                              std::optional<CompressionLevel>,
                                              const std::function<void()>& body) {
            // Counts each entry into the permit, and separately each entry made while the PDF gate
            // is held.
            ++permits;
            if (PDFWorkGate::holdsPermit().get()) ++permitsUnderGate;
            // Whatever the body throws is swallowed here. The work's answer stays in dispatch's
            // own optional, so a GateNeeded still reaches the gate loop.
            try {
                body();
            } catch (...) {
            }
        };
        pdfCompressor = std::make_shared<FakeCompressor>(
            [this](const Path&, const Path& destination, CompressionLevel, CompressionEffort) {
                ++compressions;
                gateHeldInCompressor = PDFWorkGate::holdsPermit().get();
                // The budget's used count while the PDF compresses, which shows whether the work
                // permit was taken back after the gate wait.
                workPermitsInCompressor = budget->counters().used;
                return writeCandidate(destination, pdfBytes(500));
            });
        // The PNG codec used by the image batch that runs while the PDF file waits.
        useCodec(ImageFormat::png, shrinkingTo(100));
    }
};

// A placeholder named like an image that downloads as a PDF: its lane had no gate, so dispatch
// gives its work permit back, waits for the PDF gate holding no image-memory permit, and takes the
// permit again. Meanwhile an image of another batch gets the only permit and finishes.
TEST_F(GateByContent, AFileWhoseContentNeedsAGateWaitsForItWithoutHoldingItsPermits) {
    // Named like a PNG but holding PDF bytes, so detection gives a PDF in a lane that holds no
    // gate, and compressKind returns GateNeeded for the PDF lane.
    const Path url = placeholder("scan.png", pdfBytes(2000));
    const Path image = file("photo.png", pngBytes(1000));
    make();
    // The test holds the PDF gate, so the file's wait cannot end until held is reset.
    std::optional<PDFWorkGate::Hold> held{std::in_place};
    BackgroundBatch batch([&] {
        return service->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum,
                                             false, {}, {});
    });
    // Declared after the batch, so it is destroyed first and frees the gate before the batch waits
    // for its file, even if an assertion returns early.
    ReleaseOnExit release(held);
    // One permit entry and zero work permits used: the file has given its work permit back and is
    // waiting for the gate.
    ASSERT_TRUE(eventually([&] { return permits == 1 && budget->counters().used == 0; }));
    EXPECT_EQ(compressions, 0);

    // With one processor, the image can finish only because the waiting file holds no work permit
    // and no image-memory permit.
    EXPECT_EQ(service
                  ->compressWithProgress({image}, CompressionLevel::optimal, CompressionEffort::maximum,
                                         false, {}, {})
                  .at(0)
                  .result,
              Result::compressed(1000, 100));

    held.reset();
    const auto outcome = batch.wait().at(0);
    EXPECT_EQ(outcome, compressed(url, 2000, 500, outcome));
    EXPECT_TRUE(gateHeldInCompressor);
    // The work permit was taken again after the gate wait: one is in use while the PDF compresses.
    EXPECT_EQ(workPermitsInCompressor, 1);
    // The second run through the permit happens under the gate, and the first, before the gate,
    // does not count here.
    EXPECT_EQ(permitsUnderGate, 1);
    EXPECT_FALSE(PDFWorkGate::isOccupied());
    EXPECT_EQ(budget->counters().used, 0);
}

TEST_F(GateByContent, AFileStoppedWhileItWaitsForTheGateEndsCancelledWithNothingDone) {
    const Path url = placeholder("scan.png", pdfBytes(2000));
    make();
    std::optional<PDFWorkGate::Hold> held{std::in_place};
    BackgroundBatch batch([&] {
        return service->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::maximum,
                                             false, {}, {});
    });
    ReleaseOnExit release(held);
    ASSERT_TRUE(eventually([&] { return permits == 1 && budget->counters().used == 0; }));
    // Cancelled is thrown out of the gate wait and caught around withPermitGivenBack, which
    // returns cancelled.
    service->stop(url);
    EXPECT_EQ(batch.wait().at(0), CompressionOutcome::cancelledOutcome(url));
    // The service goes first, so its work has ended before the test frees the gate it held.
    service.reset();
    held.reset();
    EXPECT_EQ(compressions, 0);
    EXPECT_EQ(budget->counters().used, 0);
    // The stopped wait left no work permit in use and no waiter queued in the budget.
    EXPECT_EQ(budget->counters().waiting, 0u);
    EXPECT_EQ(testing_support::readFile(url), pdfBytes(2000));
}

// A file whose lane gave it one document gate and whose content turned into the other document
// kind ends sourceChanged at once and is left as it is: waiting for the other gate while holding its
// own, two such files would wait for each other.
TEST_F(GateByContent, FilesWhoseContentTurnedIntoTheOtherDocumentKindEndSourceChangedWithoutWaiting) {
    const Bytes officeContent = content("PK\x03\x04 an Office document now", 3000);
    const Path namedPDF = placeholder("report.pdf", officeContent);
    const Path namedOffice = placeholder("letter.docx", pdfBytes(3000));
    // Detection swaps the kinds: the file named .pdf reads as Office and the file named .docx
    // reads as PDF.
    neighbours.detect = [&](const Path& url) {
        return url == namedPDF ? std::optional(MediaFormat::office(OfficeFormat::docx))
                               : std::optional(MediaFormat::pdf());
    };
    neighbours.compressOfficeDocument = [this](const Path&, const Path& destination, CompressionLevel,
                                               CompressionEffort) {
        ++compressions;
        return writeCandidate(destination, content("PK\x03\x04 smaller", 1000));
    };
    make();
    BackgroundBatch batch([&] {
        return service->compressWithProgress({namedPDF, namedOffice}, CompressionLevel::optimal,
                                             CompressionEffort::maximum, false, {}, {});
    });
    // If the batch has not finished, the two files may be waiting on each other. The stops below
    // end their waits so the assertion can report the failure.
    const bool ended = eventually([&] { return batch.isFinished(); });
    if (!ended) {
        // Waiting for each other: a stop ends the waits, so the test can report it.
        service->stop(namedPDF);
        service->stop(namedOffice);
    }
    const auto outcomes = batch.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcomes.at(0),
              CompressionOutcome::failedOutcome(namedPDF, CompressionError::sourceChanged(namedPDF)));
    EXPECT_EQ(outcomes.at(1),
              CompressionOutcome::failedOutcome(namedOffice, CompressionError::sourceChanged(namedOffice)));
    // Neither file reached a compressor. compressKind returned contentTurned before building its
    // run.
    EXPECT_EQ(compressions, 0);
    EXPECT_EQ(testing_support::readFile(namedPDF), officeContent);
    EXPECT_EQ(testing_support::readFile(namedOffice), pdfBytes(3000));
    // Both gates are free and no work permit is in use once the batch ends.
    EXPECT_FALSE(PDFWorkGate::isOccupied());
    EXPECT_FALSE(OfficeWorkGate::isOccupied());
    EXPECT_EQ(budget->counters().used, 0);
}

}  // namespace
}  // namespace zorvane
