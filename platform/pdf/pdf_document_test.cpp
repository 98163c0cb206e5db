#include "platform/pdf/pdf_document.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/test_support.h"

namespace platform::pdf {
namespace {

namespace fsys = std::filesystem;
using testing_support::TempDir;
using testing_support::pdf::PDFBuilder;

std::optional<Error::Kind> openFailure(const fsys::path& file) {
    try {
        Document::open(file);
    } catch (const Error& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(PDFDocument, OpensOnlyARegularFileAndNeverThroughALink) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("Linked"));
    b.write(dir / "real.pdf");
    fsys::create_symlink(dir / "real.pdf", dir / "link.pdf");
    fsys::create_directory(dir / "folder.pdf");
    EXPECT_EQ(openFailure(dir / "real.pdf"), std::nullopt);
    EXPECT_EQ(openFailure(dir / "link.pdf"), Error::Kind::unreadable);
    EXPECT_EQ(openFailure(dir / "folder.pdf"), Error::Kind::unreadable);
}

TEST(PDFDocument, APageOnlyOneLibraryHasIsNotAvailable) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("One"));
    b.write(dir / "one.pdf");
    const auto document = Document::open(dir / "one.pdf");
    EXPECT_EQ(document.pageCount(), 1u);
    EXPECT_TRUE(document.pageAvailable(0));
    EXPECT_FALSE(document.pageAvailable(1));
    EXPECT_THROW(document.pageStructure(1), std::out_of_range);
    EXPECT_THROW(document.text(1), std::out_of_range);
}

TEST(PDFDocument, TheOutlineLimitsCountEveryEntry) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("Wide"));
    auto outlines = b.object("<< /Type /Outlines >>");
    auto previous = outlines;
    for (int i = 0; i < 4; ++i) {
        auto entry = b.object("<< /Title (Entry) >>");
        previous.replaceKey(i == 0 ? "/First" : "/Next", entry);
        previous = entry;
    }
    b.root().replaceKey("/Outlines", outlines);
    b.write(dir / "wide.pdf");
    const auto document = Document::open(dir / "wide.pdf");
    EXPECT_EQ(document.outline(1, 4).size(), 4u);
    try {
        document.outline(1, 3);
        ADD_FAILURE() << "an outline past the entry limit was read";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::limitExceeded);
    }
}

// The file with its cross-reference table lost: the offset after "startxref" points past its end.
void loseCrossReferences(const fsys::path& file) {
    auto bytes = testing_support::readFile(file);
    std::string text(bytes.begin(), bytes.end());
    const auto at = text.rfind("startxref");
    ASSERT_NE(at, std::string::npos);
    for (auto i = text.find_first_of("0123456789", at); i < text.size() && std::isdigit(text[i]); ++i) text[i] = '9';
    testing_support::writeFile(file, text);
}

// Poppler reads a file qpdf had to repair as qpdf repaired it. The kept file is one that poppler,
// repairing on its own, reads as a page of nested forms where qpdf finds no page it can draw. Files
// both libraries repair alike read as before, one encrypted with owner restrictions among them.
TEST(PDFDocument, PopplerReadsADamagedFileAsQpdfRepairedIt) {
    const auto kept = Document::open(testing_support::sourceFolder() /
                                     "tests/fixtures/pdf/nested-forms-repaired-differently.pdf");
    EXPECT_EQ(kept.pageCount(), 1u);
    EXPECT_FALSE(kept.pageAvailable(0));

    for (const bool restricted : {false, true}) {
        SCOPED_TRACE(restricted ? "owner restrictions" : "plain");
        TempDir dir;
        PDFBuilder b;
        b.addPage(PDFBuilder::textContent("Repaired"));
        b.write(dir / "plain.pdf");
        const auto file = dir / "damaged.pdf";
        if (restricted) {
            testing_support::pdf::encrypt(dir / "plain.pdf", file, "");
        } else {
            fsys::copy_file(dir / "plain.pdf", file);
        }
        loseCrossReferences(file);
        const auto document = Document::open(file);
        ASSERT_EQ(document.pageCount(), 1u);
        ASSERT_TRUE(document.pageAvailable(0));
        EXPECT_EQ(document.text(0).value_or("").find("Repaired"), 0u);
    }
}

// One channel of a 16 x 8 bitmap: `corner` in the 10 x 5 pixels at its lower-left, `rest` elsewhere.
void expectCorner(const std::vector<std::uint8_t>& pixels, int channel, int corner, int rest) {
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int expected = (y >= 3 && x < 10) ? corner : rest;
            EXPECT_EQ(pixels[static_cast<std::size_t>((y * 16 + x) * 4 + channel)], expected)
                << "channel " << channel << " row " << y << " column " << x;
        }
    }
}

// A one-page document drawn at a scale into a 16 x 8 bitmap whose bytes start as fill.
std::vector<std::uint8_t> drawn(std::string_view content, std::string_view mediaBox, double scale,
                                std::uint8_t fill) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(content, mediaBox);
    b.write(dir / "page.pdf");
    std::vector<std::uint8_t> pixels(16 * 8 * 4, fill);
    EXPECT_TRUE(Document::open(dir / "page.pdf").drawCropBox(0, scale, Bitmap{16, 8, pixels}));
    return pixels;
}

// At a scale far too large for the bitmap only the bitmap's worth of the page's lower-left corner
// is drawn; the whole page at that scale would not fit in memory.
TEST(PDFDocument, DrawingNeverGrowsPastTheBitmap) {
    const auto pixels = drawn("0 g 0 0 0.01 0.005 re f", "[0 0 14400 14400]", 1000, 0);
    expectCorner(pixels, 0, 0, 255);  // the black corner on white paper
    expectCorner(pixels, 3, 255, 255);
}

// 10 x 5 pixels at 0.1; the rest of the bitmap keeps its zeros.
TEST(PDFDocument, DrawsAgainstTheLowerLeftCornerAndLeavesTheRest) {
    expectCorner(drawn("0 g 0 0 100 50 re f", "[0 0 100 50]", 0.1, 0), 3, 255, 0);
}

}  // namespace
}  // namespace platform::pdf
