/*
 * Runs OfficeCompressor end to end on documents written into a temporary folder. Each test builds
 * a package from members, runs compressDocument through the OfficeFlow fixture into a scratch
 * folder, and checks the answer, the written members, the marks and records, and what the scratch
 * folder holds afterwards. The registry comes from tableRegistry with a shared CodecLog, so a test
 * can see which codec jobs ran and how many ended. Video handling is injected as a
 * VideoCompressing callable, or left out so videos are kept.
 */
#include <gtest/gtest.h>

#include "engine/documents/office_compressor.h"
#include "engine/documents/office_container_writer.h"
#include "engine/documents/office_media_test_tools.h"
#include "engine/documents/office_validation.h"
#include "engine/files/file_version.h"
#include "engine/formats/documents/iwork_data_references.h"
#include "engine/formats/documents/office_test_tools.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using office_media_test::CodecLog;
using office_media_test::pictures;
using office_test::bytesOf;
using office_test::Members;
using Bytes = std::vector<std::uint8_t>;
using Level = CompressionLevel;

// Content-type defaults passed to every package built here, so the jpg and mp4 members are
// declared types in the document.
constexpr std::string_view kMediaTypes =
    R"(<Default Extension="jpg" ContentType="image/jpeg"/><Default Extension="mp4" ContentType="video/mp4"/>)";

// A Word package holding the given media members; the flow tests compare members of the written
// document against it.
Members docx(Members media) {
    return office_test::openXML(office_test::kWordMain, "word/document.xml", std::move(media), kMediaTypes);
}

const Bytes& clip() {
    // Built once on first use, so every test and every comparison sees the same 4000 bytes: an
    // ftyp box padded with zeros.
    static const Bytes bytes = [] {
        Bytes movie = testing_support::ftypBox("isom");
        movie.resize(4000, 0);
        return movie;
    }();
    return bytes;
}

class OfficeFlow : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    // Shared with the registry the fixture builds, so a test reads log->ended and log->snapshot()
    // to learn what the codecs did.
    std::shared_ptr<CodecLog> log = std::make_shared<CodecLog>();
    // The replacer's scratch folder: the destination's folder, which must be left as it was found.
    fs::path scratch = dir / "scratch";
    // Named as the replacer names it: after the source.
    fs::path destination;

    // Made before each test so scratchItems works even when a test lists the folder without
    // compressing first.
    void SetUp() override { fs::create_directory(scratch); }

    fs::path document(const std::string& name, const Members& members) {
        office_test::writeZip(dir / name, members);
        return dir / name;
    }
    CodecOutput compress(const fs::path& source, Level level = Level::optimal,
                         OfficeCompressor::VideoCompressing video = {}) {
        // Each run starts from an empty scratch folder: nothing exists at destination, as
        // compressDocument requires, and scratchItems then lists only what this run left.
        fs::remove_all(scratch);
        fs::create_directory(scratch);
        // Set before compressing, so it names the target even when the run declines and writes
        // nothing.
        destination = scratch / source.filename();
        // A fresh compressor per call; only the optional video callable differs between tests.
        return OfficeCompressor(office_media_test::tableRegistry(log), std::move(video))
            .compressDocument(source, destination, level, CompressionEffort::standard);
    }
    // The names in the scratch folder.
    std::vector<std::string> scratchItems() {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(scratch)) names.push_back(item.path().filename());
        return names;
    }
    Bytes member(const fs::path& url, const std::string& name) {
        return OfficeContainer::open(url).read(name);
    }
};

// A default registry is enough: supports answers by format alone.
TEST(OfficeCompressor, SupportsEveryOfficeFormatAndNothingElse) {
    const OfficeCompressor compressor{CodecRegistry()};
    for (const auto format : OfficeFormat::allCases)
        EXPECT_TRUE(compressor.supports(MediaFormat::office(format)));
    for (const auto& other : {MediaFormat::image(ImageFormat::png), MediaFormat::pdf(), MediaFormat::svg(),
                              MediaFormat::audio(), MediaFormat::video(VideoFormat::mp4)})
        EXPECT_FALSE(compressor.supports(other));
}

TEST_F(OfficeFlow, ADocumentWithoutMediaIsRewrittenMarkedAndDeclinedOnceDone) {
    const auto plain = document("plain.docx", docx({}));
    // A document with no media is still written; true means pixelsUntouched, since no member was
    // replaced.
    EXPECT_EQ(compress(plain), CodecOutput::wrote(std::nullopt, true));
    EXPECT_EQ(scratchItems(), std::vector<std::string>{"plain.docx"});
    const auto written = OfficeInspector::inspect(destination, OfficeFormat::docx);
    // Rewriting and marking must keep the fingerprint, or the mark would not match the content it
    // was written for.
    EXPECT_EQ(written.fingerprint, OfficeInspector::inspect(plain, OfficeFormat::docx).fingerprint);
    EXPECT_EQ(OfficeCompressor::readOfficeMarker(destination, written), Level::optimal);

    // Done at optimal: declined at optimal and below, done again at hard.
    fs::copy_file(destination, dir / "done.docx");
    EXPECT_EQ(compress(dir / "done.docx", Level::light),
              CodecOutput::declined(CodecDeclineReason::alreadyProcessed()));
    // Hard is above the optimal mark, so the same document is done again.
    EXPECT_EQ(compress(dir / "done.docx", Level::hard), CodecOutput::wrote(std::nullopt, true));

    // A ZIP without the Word main part is not a document; it is declined before any job folder is
    // made.
    office_test::writeZip(dir / "notes.docx", {{"notes.txt", bytesOf("no document at all")}});
    EXPECT_EQ(compress(dir / "notes.docx"), CodecOutput::declined(CodecDeclineReason::unsupportedDocument()));
    EXPECT_TRUE(scratchItems().empty()) << "nothing is written and no job folder is made";
}

TEST_F(OfficeFlow, PicturesAreReplacedRecordedAndPassTheChecks) {
    const auto& p = pictures();
    const auto source = document("letter.docx", docx({{"word/media/image1.png", p.largePNG},
                                                      {"word/media/image2.jpg", p.largeJPEG},
                                                      {"word/media/clip.mp4", clip()}}));
    // False: at least one member was replaced.
    EXPECT_EQ(compress(source), CodecOutput::wrote(std::nullopt, false));
    EXPECT_EQ(member(destination, "word/media/image1.png"), p.smallPNG);
    EXPECT_EQ(member(destination, "word/media/image2.jpg"), p.smallJPEG);
    EXPECT_EQ(member(destination, "word/media/clip.mp4"), clip()) << "no video compressor: kept";
    EXPECT_EQ(member(destination, "word/document.xml"), member(source, "word/document.xml"));
    EXPECT_NO_THROW(OfficeInspector::validate(OfficeInspector::inspect(source, OfficeFormat::docx),
                                              destination, Level::optimal));

    // Resource records are keyed by the SHA-256 hex of each new picture and hold the level it was
    // made at.
    const auto written = OfficeInspector::inspect(destination, OfficeFormat::docx);
    const auto levels = OfficeResourceMarker::read(destination, written);
    EXPECT_EQ(levels.at(sha256HexString(platform::crypto::Sha256::of(p.smallPNG))), Level::optimal);
    EXPECT_EQ(levels.at(sha256HexString(platform::crypto::Sha256::of(p.smallJPEG))), Level::optimal);
}

// Styled text passes 100,000 elements near 200 pages: a long valid document is inspected in full
// and its picture compressed, not refused as malformed.
TEST_F(OfficeFlow, LongDocumentsCompressTheirPictures) {
    const auto& p = pictures();
    std::string body = R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:body>)";
    // Each paragraph adds seven elements (p, pPr, pStyle, r, rPr, b, t), so 35,000 paragraphs give
    // 245,000 elements.
    for (int n = 0; n < 35'000; ++n) {
        body += R"(<w:p><w:pPr><w:pStyle w:val="Body"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Paragraph )" +
                std::to_string(n) + "</w:t></w:r></w:p>";
    }
    body += "</w:body></w:document>";
    std::string sheet = R"(<?xml version="1.0"?><worksheet xmlns="urn:s"><sheetData>)";
    // Each row adds five elements (row, two c, two v): 20,000 rows give 100,000 elements.
    for (int row = 1; row <= 20'000; ++row) {
        const std::string r = std::to_string(row);
        sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\" s=\"1\"><v>" + r + "</v></c><c r=\"B" + r +
                 "\" s=\"2\"><v>" + r + "</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    const std::vector<std::pair<std::string, Members>> documents{
        {"long.docx", office_test::openXML(office_test::kWordMain, "word/document.xml",
                                           {{"word/media/image1.png", p.largePNG}}, kMediaTypes)},
        {"long.xlsx", office_test::openXML(office_test::kSheetMain, "xl/worksheets/sheet1.xml",
                                           {{"xl/media/image1.png", p.largePNG}}, kMediaTypes)},
    };
    // Members is taken by value so its main part can be swapped for the long text without changing
    // documents.
    for (auto [name, members] : documents) {
        // The third member is the main part that openXML made; it is replaced with the long body
        // or sheet.
        members[2].second = bytesOf(name.ends_with("docx") ? body : sheet);
        const auto source = document(name, members);
        EXPECT_EQ(compress(source), CodecOutput::wrote(std::nullopt, false)) << name;
        const std::string picture = name.ends_with("docx") ? "word/media/image1.png" : "xl/media/image1.png";
        EXPECT_EQ(member(destination, picture), p.smallPNG) << name;
    }
}

TEST_F(OfficeFlow, RecordsThatCoverEveryPictureStartNoJob) {
    const auto& p = pictures();
    const auto plain = document("plain.docx", docx({{"word/media/image1.png", p.largePNG}}));
    // The record line is the level word, ":" and the SHA-256 hex of the picture as it now stands
    // in the document.
    const std::string line = "hard:" + sha256HexString(platform::crypto::Sha256::of(p.largePNG));
    // Copies the plain document with that resource record attached to the picture member.
    OfficeContainerWriter::write(OfficeContainer::open(plain), dir / "recorded.docx", {},
                                 CompressionEffort::standard, false, {{"word/media/image1.png", line}});
    // The recorded level is hard, at or above optimal, so the picture is skipped; the document is
    // still written, untouched.
    EXPECT_EQ(compress(dir / "recorded.docx"), CodecOutput::wrote(std::nullopt, true));
    // An empty log proves no codec was called at all.
    EXPECT_TRUE(log->snapshot().empty());
    const auto written = OfficeInspector::inspect(destination, OfficeFormat::docx);
    EXPECT_EQ(OfficeResourceMarker::lines(OfficeResourceMarker::read(destination, written), written.hashes,
                                          written.media),
              (OfficeResourceMarker::Lines{{"word/media/image1.png", line}}))
        << "the record is written again";
}

TEST_F(OfficeFlow, IWorkDataReferencesFollowTheReplacedPictures) {
    const auto& p = pictures();
    // Metadata listing photo.png, shared by both documents; pages appends it to whatever other
    // members are given.
    const Bytes metadata = office_test::metadataArchive({{"photo.png", p.largePNG}});
    const auto pages = [&](const char* name, Members more) {
        more.push_back({"Index/Metadata.iwa", metadata});
        return document(name, office_test::iWork(10000, std::move(more)));
    };
    const auto source = pages("Report.pages", {{"Data/photo.png", p.largePNG}});
    EXPECT_EQ(compress(source), CodecOutput::wrote(std::nullopt, false));
    EXPECT_EQ(member(destination, "Data/photo.png"), p.smallPNG);
    // The metadata must now carry the SHA-1 digests of the old and new picture for the replaced
    // member.
    EXPECT_EQ(
        member(destination, "Index/Metadata.iwa"),
        IWorkArchive::encode(metadata, {{"Data/photo.png", IWorkArchive::sha1Digest(p.largePNG, p.smallPNG)}})
            .bytes);
    EXPECT_NO_THROW(OfficeInspector::validate(OfficeInspector::inspect(source, OfficeFormat::pages),
                                              destination, Level::optimal));

    // A replaced picture the metadata does not list leaves the document alone.
    const auto unlisted =
        pages("Unlisted.pages", {{"Data/photo.png", p.largePNG}, {"Data/other.jpg", p.largeJPEG}});
    EXPECT_EQ(compress(unlisted), CodecOutput::declined(CodecDeclineReason::unsupportedDocument()));
    EXPECT_TRUE(scratchItems().empty());
}

TEST_F(OfficeFlow, CancellingTheMediaPassEndsOnlyAfterEveryJobHasEnded) {
    // Two processors let both image jobs run at once, so each reaches its codec hook.
    const platform::ScopedProcessorCount twoProcessors(2);
    const auto& p = pictures();
    const Bytes other = p.largeJPEG;
    testing_support::Latch sleeping, blocked, release;
    // The PNG job sleeps, which cancellation can interrupt; the JPEG job waits on release and
    // ignores cancellation.
    const auto registry = office_media_test::tableRegistry(log, [&](const Bytes& input) {
        if (input == p.largePNG) {
            sleeping.open();
            platform::sleepFor(std::chrono::hours(1));
        } else {
            blocked.open();
            release.wait();  // deaf to cancellation
        }
    });
    const auto source =
        document("letter.docx", docx({{"word/media/a.png", p.largePNG}, {"word/media/b.jpg", other}}));
    auto task = platform::Task::unstructured([&] {
        OfficeCompressor(registry).compressDocument(source, scratch / source.filename(), Level::optimal,
                                                    CompressionEffort::standard);
    });
    // Both jobs are inside the codec before the task is cancelled.
    sleeping.wait();
    blocked.wait();
    task.cancel();
    // The sleeping job ends on cancellation while the blocked one keeps running.
    EXPECT_TRUE(testing_support::eventually([&] { return log->ended == 1; }));
    // compressDocument must wait for every job, so the task cannot finish yet.
    EXPECT_FALSE(task.isFinished()) << "one job is still running";
    release.open();
    // Once released, the last job ends and the cancellation is thrown.
    EXPECT_THROW(task.wait(), platform::Cancelled);
    EXPECT_EQ(log->ended, 2);
    // Every way out removes the job folder, and no document is written.
    EXPECT_TRUE(scratchItems().empty()) << "no job folder and no document are left";
}

TEST_F(OfficeFlow, VideoJobsRunAfterEveryImageJobAndTheirFailureWritesNothing) {
    const auto& p = pictures();
    const auto source = document("letter.docx", docx({{"word/media/a.png", p.largePNG},
                                                      {"word/media/b.jpg", p.largeJPEG},
                                                      {"word/media/clip.mp4", clip()}}));
    int imageJobsEndedFirst = -1;
    // Records how many image jobs had ended when the video job starts, then leaves the video as it
    // is.
    const auto declining = [&](const fs::path&, const fs::path&, Level) {
        imageJobsEndedFirst = log->ended;
        return CodecOutput::declined(CodecDeclineReason::unsupportedVideoCodec());
    };
    // The declined video keeps its bytes, yet the pictures were replaced, so pixelsUntouched is
    // false.
    EXPECT_EQ(compress(source, Level::optimal, declining), CodecOutput::wrote(std::nullopt, false));
    // Two: both image jobs ended before the single video job ran.
    EXPECT_EQ(imageJobsEndedFirst, 2);
    EXPECT_EQ(member(destination, "word/media/clip.mp4"), clip());

    // A video job that throws fails the whole run; its error is rethrown and the scratch folder is
    // left empty.
    const auto failing = [](const fs::path&, const fs::path&, Level) -> CodecOutput {
        throw std::runtime_error("the video could not be read");
    };
    EXPECT_THROW(compress(source, Level::optimal, failing), std::runtime_error);
    EXPECT_TRUE(scratchItems().empty());
}

}  // namespace
}  // namespace zorvane
