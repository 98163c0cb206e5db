#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "native/pdf/pdf_limits.h"
#include "native/pdf/pdf_optimizer_test_support.h"
#include "tests/support/pdf/hostile_pdfs.h"

namespace brimvaler_pdf {
namespace {

namespace fs = std::filesystem;
namespace hostile = testing_support::pdf;
using namespace test_pdfs;

struct Checked {
    int result = 0;
    std::string message;
};

Checked check(const fs::path& path, brimvaler_pdf_limits* limits = nullptr) {
    char message[1024] = {};
    Checked checked;
    checked.result = brimvaler_pdf_check_limits(path.c_str(), limits, message, sizeof message);
    checked.message = message;
    return checked;
}

TEST(PDFLimits, TheRunOfTheBombFixtureInflatesToItsCount) {
    const std::uint64_t count = (std::uint64_t{3} << 20) + 5;
    const std::string deflated = hostile::deflatedRun(count);
    std::string inflated(count + 1, 'x');
    uLongf length = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(
        uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                   reinterpret_cast<const Bytef*>(deflated.data()), static_cast<uLong>(deflated.size())),
        Z_OK);
    EXPECT_EQ(length, count);
    EXPECT_EQ(inflated.find_first_not_of(' '), count);
}

// Each hostile kind is refused by the limit it passes, at the default limits, before anything
// holds a stream whole.
TEST(PDFLimits, EachHostileDocumentPassesItsLimit) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a content stream inflating to 1 GiB", "decodes to more than 134217728 bytes"},
        {"forty nested forms each drawing the next twice", "draw their forms more than 10000 times"},
        {"a progressive JPEG of 30000 x 20000", "needs more than 536870912 bytes to decode"},
        {"a page drawing a form 100,000 times", "draw their forms more than 10000 times"},
        {"a JPEG of 10,000 scans", "has more than 1000 scans"},
    };
    const auto documents = hostile::hostilePDFs();
    ASSERT_EQ(documents.size(), expected.size());
    testing_support::TempDir dir;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        ASSERT_EQ(documents[i].name, expected[i].first);
        const auto path = dir / ("hostile" + std::to_string(i) + ".pdf");
        documents[i].make(path);
        const auto checked = check(path);
        EXPECT_EQ(checked.result, 0) << documents[i].name;
        EXPECT_NE(checked.message.find(expected[i].second), std::string::npos)
            << documents[i].name << ": " << checked.message;
    }
}

TEST(PDFLimits, OrdinaryDocumentsAndTheLimitsEdgesPass) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        brimvaler_pdf_limits limits;
        int result;
    };
    const std::vector<Case> cases{
        {"text pages",
         [](const fs::path& path) {
             PDFBuilder b;
             for (int n = 0; n < 3; ++n) b.addPage(PDFBuilder::textContent("Page"));
             b.write(path);
         },
         {},
         1},
        {"a content stream of exactly the stream limit",
         [](const fs::path& path) { hostile::flateBombPDF(path, 4096); },
         {4096, 0, 0, 0, 0, 0},
         1},
        {"one byte over it",
         [](const fs::path& path) { hostile::flateBombPDF(path, 4097); },
         {4096, 0, 0, 0, 0, 0},
         0},
        {"pages over the document limit together",
         [](const fs::path& path) {
             PDFBuilder b;
             for (int n = 0; n < 3; ++n) {
                 auto page = b.addPage("");
                 page.getKey("/Contents")
                     .replaceStreamData(hostile::deflatedRun(3000), QPDFObjectHandle::newName("/FlateDecode"),
                                        QPDFObjectHandle::newNull());
             }
             writeAsIs(b.qpdf(), path);
         },
         {4096, 8192, 0, 0, 0, 0},
         0},
        {"a form drawn exactly as often as allowed",
         [](const fs::path& path) { hostile::repeatedFormPDF(path, 50); },
         {0, 0, 0, 0, 50, 0},
         1},
        {"once more",
         [](const fs::path& path) { hostile::repeatedFormPDF(path, 51); },
         {0, 0, 0, 0, 50, 0},
         0},
        {"a progressive JPEG whose buffer fits",
         [](const fs::path& path) { hostile::progressiveJPEGPDF(path, 100, 100); },
         {0, 0, 60'000, 0, 0, 0},
         1},
        {"and one whose buffer does not",
         [](const fs::path& path) { hostile::progressiveJPEGPDF(path, 100, 101); },
         {0, 0, 60'000, 0, 0, 0},
         0},
        {"an attachment bomb, never interpreted",
         [](const fs::path& path) {
             PDFBuilder b;
             b.addPage(PDFBuilder::textContent("Attached"));
             auto file = QPDFObjectHandle::newStream(&b.qpdf(), hostile::deflatedRun(1 << 20));
             file.replaceDict(QPDFObjectHandle::parse("<< /Type /EmbeddedFile /Filter /FlateDecode >>"));
             b.root().replaceKey("/Attached", b.qpdf().makeIndirectObject(file));
             writeAsIs(b.qpdf(), path);
         },
         {4096, 4096, 0, 0, 0, 0},
         1},
        {"not a PDF", [](const fs::path& path) { testing_support::writeFile(path, "plain words"); }, {}, -1},
    };
    for (const auto& c : cases) {
        const auto path = dir / "case.pdf";
        c.make(path);
        brimvaler_pdf_limits limits = c.limits;
        const auto checked = check(path, &limits);
        EXPECT_EQ(checked.result, c.result) << c.name << ": " << checked.message;
    }
}

TEST(PDFLimits, TheCheckCountsThePages) {
    testing_support::TempDir dir;
    PDFBuilder b;
    for (int n = 0; n < 3; ++n) b.addPage(PDFBuilder::textContent("Page"));
    b.write(dir / "three.pdf");
    brimvaler_pdf_limits limits{};
    EXPECT_EQ(check(dir / "three.pdf", &limits).result, 1);
    EXPECT_EQ(limits.pages, 3u);
}

// The counter follows markers across any split of the bytes: entropy-coded data, stuffed bytes
// and segment lengths may all end one write and go on in the next.
TEST(PDFLimits, TheJPEGCounterReadsTheSameWhateverTheSplit) {
    const std::string jpeg = hostile::progressiveJPEGMarkers(300, 200, 7);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, jpeg.size()}) {
        JPEGScanCounter counter(100, std::uint64_t{1} << 30);
        for (std::size_t at = 0; at < jpeg.size(); at += piece) {
            const std::size_t length = std::min(piece, jpeg.size() - at);
            counter.write(reinterpret_cast<const unsigned char*>(jpeg.data() + at), length);
        }
        EXPECT_EQ(counter.scans(), 7u) << piece;
        EXPECT_EQ(counter.multiScanBuffer(), 2u * 300 * 200 * 3) << piece;
    }
    JPEGScanCounter strict(6, std::uint64_t{1} << 30);
    EXPECT_THROW(strict.write(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()), OverLimit);
    JPEGScanCounter notJPEG(1, 1);
    const std::string text = "not a JPEG at all";
    notJPEG.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(notJPEG.scans(), 0u);
}

}  // namespace
}  // namespace brimvaler_pdf
