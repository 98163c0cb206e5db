// The file replacer's PDF entry with the production checks: real PDFs described and compared, the
// encoder a fake that writes the candidate.

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>

#include "engine/documents/pdf_compressor.h"
#include "engine/documents/pdf_work_gate.h"
#include "engine/service/file_replacer_factory.h"
#include "platform/runtime/task_context.h"
#include "tests/support/pdf/hostile_pdfs.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::pdf::PDFBuilder;
using Replacement = FileReplacer::Replacement;

void writePages(const fs::path& file, int count) {
    PDFBuilder b;
    for (int n = 1; n <= count; ++n) b.addPage(PDFBuilder::textContent("Page " + std::to_string(n)));
    b.write(file);
}

FileReplacer::Encode copying(const fs::path& from) {
    return [from](const fs::path& candidate) {
        fs::copy_file(from, candidate);
        return CodecOutput::wrote(std::nullopt, false);
    };
}

class PDFReplacement : public ::testing::Test {
protected:
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    fs::path original = dir / "paper.pdf";
    FileReplacer replacer = makeFileReplacer();

    Replacement replace(const FileReplacer::Encode& encode) {
        return PDFWorkGate::withPermit(
            [&] { return replacer.replacePDF(original, CompressionLevel::optimal, encode); });
    }
    // The error the run threw, which must be a CompressionError.
    CompressionError errorOf(const FileReplacer::Encode& encode) {
        try {
            replace(encode);
        } catch (const CompressionError& error) {
            return error;
        }
        ADD_FAILURE() << "no CompressionError";
        return CompressionError::unreadable(original, "none");
    }
};

TEST_F(PDFReplacement, AnUnchangedCopyPassesTheChecksAndIsNotWorthIt) {
    writePages(original, 3);
    const auto size = static_cast<std::int64_t>(fs::file_size(original));
    const auto result = replace(copying(original));
    EXPECT_EQ(result.kind(), Replacement::Case::keptOriginal);
    EXPECT_EQ(result.reason(), FileReplacer::KeptReason::notWorthIt(size));
}

TEST_F(PDFReplacement, ACandidateMissingItsLastPageIsRefused) {
    writePages(original, 3);
    writePages(dir / "short.pdf", 2);
    EXPECT_EQ(errorOf(copying(dir / "short.pdf")),
              CompressionError::resultPDFStructureChanged(original, "page count changed from 3 to 2"));
}

TEST_F(PDFReplacement, EncryptedAndSignedOriginalsAreRefused) {
    writePages(dir / "plain.pdf", 1);
    testing_support::pdf::encrypt(dir / "plain.pdf", original, "user");
    EXPECT_EQ(errorOf(copying(dir / "plain.pdf")), CompressionError::pdfProtected(original));

    fs::remove(original);
    PDFBuilder b;
    auto page = b.addPage(PDFBuilder::textContent("Sign here"));
    b.annotate(page, b.object("<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /Rect [0 0 10 10] "
                              "/V << /Type /Sig /Filter /Adobe.PPKLite /Contents <00> >> >>"));
    b.write(original);
    EXPECT_EQ(errorOf(copying(dir / "plain.pdf")), CompressionError::pdfSigned(original));
}

// Only what cannot be opened is password protected, and only a held signature is signed: a file
// with owner restrictions is declined for what it is, an empty signature field passes.
TEST_F(PDFReplacement, OwnerRestrictionsAndEmptySignatureFieldsAreNoRefusals) {
    writePages(dir / "plain.pdf", 2);
    testing_support::pdf::encrypt(dir / "plain.pdf", original, "");
    const PDFCompressor compressor;
    const auto result = replace([&](const fs::path& candidate) {
        return compressor.compress(original, candidate, CompressionLevel::optimal,
                                   CompressionEffort::standard);
    });
    EXPECT_EQ(result.kind(), Replacement::Case::keptOriginal);
    EXPECT_EQ(result.reason(),
              FileReplacer::KeptReason::codecDeclined(CodecDeclineReason::unsupportedDocument()));

    fs::remove(original);
    PDFBuilder b;
    auto page = b.addPage(PDFBuilder::textContent("Sign here"));
    b.annotate(page, b.object("<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /Rect [0 0 10 10] >>"));
    b.write(original);
    EXPECT_EQ(replace(copying(original)).kind(), Replacement::Case::keptOriginal);
}

TEST_F(PDFReplacement, AnOriginalOverTheBudgetFailsWithTheLimitItPasses) {
    testing_support::pdf::flateBombPDF(original, std::uint64_t{1} << 30);
    const auto before = testing_support::readFile(original);
    const auto error = errorOf(copying(original));
    EXPECT_EQ(error.kind(), CompressionError::Case::pdfCompressionFailed);
    EXPECT_NE(error.reason().find("decodes to more than"), std::string::npos) << error.reason();
    EXPECT_EQ(testing_support::readFile(original), before);
}

// A page that draws its forms past the per-page budget is no failure: the original is kept with
// the reason, before anything is encoded.
TEST_F(PDFReplacement, APageOverItsFormBudgetIsKeptWithTheReason) {
    testing_support::pdf::repeatedFormPDF(original, 50'001);
    const auto before = testing_support::readFile(original);
    const auto result = replace(copying(original));
    EXPECT_EQ(result.kind(), Replacement::Case::keptOriginal);
    EXPECT_EQ(result.reason(), FileReplacer::KeptReason::codecDeclined(CodecDeclineReason::pageTooComplex(50'000)));
    EXPECT_EQ(testing_support::readFile(original), before);
}

TEST_F(PDFReplacement, AStopDuringTheChecksCancelsAndKeepsTheOriginal) {
    writePages(original, 3);
    std::stop_source source;
    platform::StopTokenScope scope(source.get_token());
    const auto copy = copying(original);
    // The stop arrives once the original has been described and the candidate written.
    EXPECT_THROW(replace([&](const fs::path& candidate) {
                     auto output = copy(candidate);
                     source.request_stop();
                     return output;
                 }),
                 platform::Cancelled);
    EXPECT_TRUE(fs::exists(original));
}

}  // namespace
}  // namespace zorvane
