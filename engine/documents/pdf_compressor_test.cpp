#include "engine/documents/pdf_compressor.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "engine/documents/pdf_work_gate.h"
#include "engine/files/generation_marker.h"
#include "platform/runtime/task_context.h"
#include "tests/support/pdf/hostile_pdfs.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::pdf::PDFBuilder;

class PDFCompression : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    fs::path source = dir / "photo.pdf";
    PDFCompressor compressor;

    PDFCompression() {
        using namespace testing_support::pdf;
        PDFBuilder b;
        QPDFObjectHandle photo = addImage(b, 900, 600, "/DeviceRGB", photoSamples(900, 600, 3));
        addXObject(b.addPage(drawXObject("/Im", 180, 120) + PDFBuilder::textContent("A photo")), "/Im",
                   photo);
        writeAsIs(b.qpdf(), source);
    }

    CodecOutput compress(const fs::path& from, const fs::path& to, CompressionLevel level) {
        return compressor.compress(from, to, level, CompressionEffort::standard);
    }
};

TEST_F(PDFCompression, SupportsOnlyPDF) {
    EXPECT_TRUE(compressor.supports(MediaFormat::pdf()));
    EXPECT_FALSE(compressor.supports(MediaFormat::svg()));
    EXPECT_FALSE(compressor.supports(MediaFormat::image(ImageFormat::jpeg)));
    EXPECT_FALSE(compressor.supports(MediaFormat::audio()));
    EXPECT_FALSE(compressor.supports(MediaFormat::office(OfficeFormat::docx)));
    EXPECT_FALSE(compressor.supports(MediaFormat::video(VideoFormat::mp4)));
}

TEST_F(PDFCompression, WritesAMarkedCandidateUnderTheGate) {
    const std::uint64_t taken = PDFWorkGate::timesTaken();
    const fs::path candidate = dir / "candidate.pdf";
    EXPECT_EQ(compress(source, candidate, CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    EXPECT_EQ(PDFWorkGate::timesTaken(), taken + 1);
    EXPECT_LT(fs::file_size(candidate), fs::file_size(source));
    EXPECT_EQ(GenerationMarker::verify(GenerationMarker::Kind::pdf, candidate),
              (GenerationMarker{GenerationMarker::Kind::pdf, CompressionLevel::optimal}));

    // A caller that holds the gate is let through without taking it again.
    PDFWorkGate::withPermit([&] { return compress(source, dir / "again.pdf", CompressionLevel::light); });
    EXPECT_EQ(PDFWorkGate::timesTaken(), taken + 2);
}

TEST_F(PDFCompression, DeclinesItsOwnOutputAtTheSameOrALighterLevel) {
    const fs::path marked = dir / "marked.pdf";
    ASSERT_TRUE(compress(source, marked, CompressionLevel::optimal).isWrote());
    for (CompressionLevel level : {CompressionLevel::light, CompressionLevel::optimal}) {
        const fs::path again = dir / ("again-" + std::string(level.rawValue()) + ".pdf");
        EXPECT_EQ(compress(marked, again, level),
                  CodecOutput::declined(CodecDeclineReason::alreadyProcessed()));
        EXPECT_FALSE(fs::exists(again));
    }
    EXPECT_TRUE(compress(marked, dir / "harder.pdf", CompressionLevel::hard).isWrote());

    // Edited after marking: the record no longer matches, so the file is rewritten.
    testing_support::Bytes bytes = testing_support::readFile(marked);
    bytes[10] ^= 0x01;  // inside the binary comment after the header
    testing_support::writeFile(marked, bytes);
    EXPECT_TRUE(compress(marked, dir / "edited.pdf", CompressionLevel::light).isWrote());
}

TEST_F(PDFCompression, WritesEvenWhenTheResultIsLarger) {
    const fs::path tiny = dir / "tiny.pdf";
    testing_support::writeFile(tiny,
                               std::string_view("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                                                "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                                                "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>"
                                                " endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"));
    const fs::path candidate = dir / "candidate.pdf";
    EXPECT_EQ(compress(tiny, candidate, CompressionLevel::hard), CodecOutput::wrote(std::nullopt, false));
    EXPECT_GT(fs::file_size(candidate), fs::file_size(tiny));
}

TEST_F(PDFCompression, FailsWithTheOptimisersMessageCutTo1023Bytes) {
    const fs::path empty = dir / "empty.pdf";
    PDFBuilder().write(empty);
    try {
        compress(empty, dir / "out.pdf", CompressionLevel::optimal);
        ADD_FAILURE() << "no failure";
    } catch (const PDFCompressor::Failure& failure) {
        EXPECT_EQ(failure, PDFCompressor::Failure::cannotWrite("PDF has no pages"));
        EXPECT_STREQ(failure.what(), "PDF has no pages");
    }

    // qpdf names the destination it cannot open: a path of 1,600 bytes makes a longer message.
    fs::path far = dir.path();
    for (int i = 0; i < 8; ++i) far /= std::string(200, static_cast<char>('a' + i));
    try {
        compress(source, far / "out.pdf", CompressionLevel::optimal);
        ADD_FAILURE() << "no failure";
    } catch (const PDFCompressor::Failure& failure) {
        EXPECT_EQ(failure.reason().size(), 1023u);
        EXPECT_NE(failure.reason().find(std::string(200, 'a')), std::string::npos);
    }
}

// Forms drawn the way real documents draw them compress; a page past its budget is declined with
// the budget, and nothing is written.
TEST_F(PDFCompression, DeclinesAPageOverItsFormBudgetAndCompressesTheRest) {
    const fs::path marks = dir / "marks.pdf";
    testing_support::pdf::repeatedFormPDF(marks, 12'000);
    EXPECT_EQ(compress(marks, dir / "marks-out.pdf", CompressionLevel::optimal),
              CodecOutput::wrote(std::nullopt, false));
    const fs::path over = dir / "over.pdf";
    testing_support::pdf::repeatedFormPDF(over, 50'001);
    EXPECT_EQ(compress(over, dir / "over-out.pdf", CompressionLevel::optimal),
              CodecOutput::declined(CodecDeclineReason::pageTooComplex(50'000)));
    EXPECT_FALSE(fs::exists(dir / "over-out.pdf"));
}

TEST_F(PDFCompression, StopsForACancelledTask) {
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(compress(source, dir / "out.pdf", CompressionLevel::optimal), platform::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

}  // namespace
}  // namespace zorvane
