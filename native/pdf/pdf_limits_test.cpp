/*
 * Builds documents on disk and checks them through brimvaler_pdf_check_limits. Each test asserts
 * the result code: 1 within the limits, 0 over one, -1 for a file that is not a PDF. It also
 * asserts the message, and the fields the call writes back into the limits record:
 * page_over_draws, max_form_draws and pages. Fixtures come from PDFBuilder and the hostile-PDF
 * support, and each is written into a TempDir before it is checked. Separate tests cover the
 * per-page form-draw budget, how forms read once are counted as repeated draws would count them,
 * and JPEGScanCounter fed directly across arbitrary splits of its bytes.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <string>
#include <vector>

#include "native/pdf/pdf_content_interpreter.h"
#include "native/pdf/pdf_limits.h"
#include "native/pdf/pdf_optimizer_test_support.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/pdf/hostile_pdfs.h"

namespace brimvaler_pdf {
namespace {

namespace fs = std::filesystem;
namespace hostile = testing_support::pdf;
using namespace test_pdfs;

// The outcome of one check: the C call's result code and the message it wrote.
struct Checked {
    int result = 0;
    std::string message;
};

// The buffer starts zeroed, so the message reads as empty when the call writes nothing. A null
// limits pointer, the default, is passed straight through.
Checked check(const fs::path& path, brimvaler_pdf_limits* limits = nullptr) {
    char message[1024] = {};
    Checked checked;
    checked.result = brimvaler_pdf_check_limits(path.c_str(), limits, message, sizeof message);
    checked.message = message;
    return checked;
}

// Checks the fixture itself: deflatedRun(count) must inflate to exactly count spaces. Here count
// is 3 MiB + 5 = 3,145,733.
TEST(PDFLimits, TheRunOfTheBombFixtureInflatesToItsCount) {
    const std::uint64_t count = (std::uint64_t{3} << 20) + 5;
    const std::string deflated = hostile::deflatedRun(count);
    // One byte more than count, filled with 'x'. Any extra output would show in length, and the
    // last 'x' must stay untouched.
    std::string inflated(count + 1, 'x');
    uLongf length = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(
        uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                   reinterpret_cast<const Bytef*>(deflated.data()), static_cast<uLong>(deflated.size())),
        Z_OK);
    EXPECT_EQ(length, count);
    // The first non-space is at index count, so bytes 0 to count - 1 are all spaces.
    EXPECT_EQ(inflated.find_first_not_of(' '), count);
}

// Each hostile kind is refused by the limit it passes, at the default limits, before anything
// holds a stream whole.
TEST(PDFLimits, EachHostileDocumentPassesItsLimit) {
    // Pairs in the order hostilePDFs returns them. Each second string is a fragment sought in the
    // message, not the whole text.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a content stream inflating to 1 GiB", "decodes to more than 134217728 bytes"},
        {"forty nested forms each drawing the next twice", "page 1 of the PDF draws its forms more than 50000 times"},
        {"a progressive JPEG of 30000 x 20000", "needs more than 536870912 bytes to decode"},
        {"a page drawing a form 100,000 times", "page 1 of the PDF draws its forms more than 50000 times"},
        {"a JPEG of 10,000 scans", "has more than 1000 scans"},
    };
    const auto documents = hostile::hostilePDFs();
    // Checked before the loop so expected[i] is always in range.
    ASSERT_EQ(documents.size(), expected.size());
    testing_support::TempDir dir;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // Names are compared so a reordered fixture list fails here instead of pairing a document
        // with another's message.
        ASSERT_EQ(documents[i].name, expected[i].first);
        const auto path = dir / ("hostile" + std::to_string(i) + ".pdf");
        documents[i].make(path);
        // All zero, so every limit takes its default, and the call writes back what it used.
        brimvaler_pdf_limits limits{};
        const auto checked = check(path, &limits);
        EXPECT_EQ(checked.result, 0) << documents[i].name;
        // Only the form draws are a page's own budget.
        EXPECT_EQ(limits.page_over_draws != 0, expected[i].second.find("page 1") == 0) << documents[i].name;
        // A substring test, since the message carries text around the named limit.
        EXPECT_NE(checked.message.find(expected[i].second), std::string::npos)
            << documents[i].name << ": " << checked.message;
    }
}

// Each row sets the limits positionally. From these cases, the first field is the per-stream limit
// and the second the total for the document. The third is the multi-scan JPEG buffer and the fifth
// the form draws.
TEST(PDFLimits, OrdinaryDocumentsAndTheLimitsEdgesPass) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        brimvaler_pdf_limits limits;
        int result;
    };
    // With the stream limit at 4096, a 4096-byte stream passes and 4097 fails. Three pages of 3000
    // bytes each stay under 4096 one by one but pass 8192 together (9000). The 60,000 buffer is 2
    // x 100 x 100 x 3, the counter's formula with three components, so 100 x 101 gives 60,600 and
    // fails. The attachment is reached only from the catalog key /Attached, never from a page, and
    // passes 4096-byte limits, so streams off the pages are not counted.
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
         {4096, 0, 0, 0, 0, 0, 0},
         1},
        {"one byte over it",
         [](const fs::path& path) { hostile::flateBombPDF(path, 4097); },
         {4096, 0, 0, 0, 0, 0, 0},
         0},
        {"pages over the document limit together",
         [](const fs::path& path) {
             PDFBuilder b;
             for (int n = 0; n < 3; ++n) {
                 // An empty page whose /Contents is then given a deflated run of 3000 bytes under
                 // /FlateDecode, with null decode parameters.
                 auto page = b.addPage("");
                 page.getKey("/Contents")
                     .replaceStreamData(hostile::deflatedRun(3000), QPDFObjectHandle::newName("/FlateDecode"),
                                        QPDFObjectHandle::newNull());
             }
             writeAsIs(b.qpdf(), path);
         },
         {4096, 8192, 0, 0, 0, 0, 0},
         0},
        {"a form drawn exactly as often as allowed",
         [](const fs::path& path) { hostile::repeatedFormPDF(path, 50); },
         {0, 0, 0, 0, 50, 0, 0},
         1},
        {"once more",
         [](const fs::path& path) { hostile::repeatedFormPDF(path, 51); },
         {0, 0, 0, 0, 50, 0, 0},
         0},
        {"a progressive JPEG whose buffer fits",
         [](const fs::path& path) { hostile::progressiveJPEGPDF(path, 100, 100); },
         {0, 0, 60'000, 0, 0, 0, 0},
         1},
        {"and one whose buffer does not",
         [](const fs::path& path) { hostile::progressiveJPEGPDF(path, 100, 101); },
         {0, 0, 60'000, 0, 0, 0, 0},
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
         {4096, 4096, 0, 0, 0, 0, 0},
         1},
        {"not a PDF", [](const fs::path& path) { testing_support::writeFile(path, "plain words"); }, {}, -1},
    };
    for (const auto& c : cases) {
        const auto path = dir / "case.pdf";
        c.make(path);
        // A copy, so the fields the call writes back never leak into the table's row.
        brimvaler_pdf_limits limits = c.limits;
        const auto checked = check(path, &limits);
        EXPECT_EQ(checked.result, c.result) << c.name << ": " << checked.message;
    }
}

// Pages that draw forms the way real documents do: many small marks on one page, the same few forms
// on every page of a long report, one large form over and over. Each page has its own budget of
// draws and of operators drawn, and a form is read once however often it is drawn.
TEST(PDFLimits, TheFormDrawBudgetIsPerPage) {
    testing_support::TempDir dir;
    // Builds a form of rectangle marks of at least formBytes bytes, plus header, footer, watermark
    // and a logo form that itself draws the watermark. Each page draws the four small forms once
    // and then the large form count times.
    const auto formDrawnOnPages = [](const fs::path& path, int pages, const std::vector<int>& draws,
                                     std::size_t formBytes) {
        PDFBuilder b;
        std::string marks;
        // Each line is one "re" and one "f" operator, 10 to 17 bytes. A 40,000-byte form holds a
        // few thousand lines, so 9,999 draws reach tens of millions of operators and 300 draws
        // only about 2 million.
        for (std::size_t n = 0; marks.size() < formBytes; ++n)
            marks += std::to_string(n % 500) + " " + std::to_string(n % 700) + " 1 1 re f\n";
        QPDFObjectHandle form = addForm(b, marks);
        QPDFObjectHandle header = addForm(b, "0 0 1 1 re f");
        QPDFObjectHandle footer = addForm(b, "0 1 1 1 re f");
        QPDFObjectHandle watermark = addForm(b, "0 0 5 5 re S");
        QPDFObjectHandle logo = addForm(b, "/W Do");
        addXObject(logo, "/W", watermark);
        for (int n = 0; n < pages; ++n) {
            // Counts cycle through draws by page. For {10, 49'996, 10}, page 2 makes 49,996 draws
            // of /F, four direct draws and one watermark drawn by the logo. That is 50,001, one
            // past the 50,000 default.
            const int count = draws[static_cast<std::size_t>(n) % draws.size()];
            std::string content = "/H Do /B Do /L Do /W Do\n";
            // Each "/F Do\n" is exactly 6 bytes.
            content.reserve(content.size() + static_cast<std::size_t>(count) * 6);
            for (int i = 0; i < count; ++i) content += "/F Do\n";
            auto page = b.addPage(content);
            addXObject(page, "/F", form);
            addXObject(page, "/H", header);
            addXObject(page, "/B", footer);
            addXObject(page, "/L", logo);
            addXObject(page, "/W", watermark);
        }
        b.write(path);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        int result;
        std::uint64_t pageOver;
    };
    // The 2,600 pages make five draws each, 13,000 in all. The five pages of 40,005 draws make
    // over 200,000 together, yet none passes 50,000 on its own, so the budget does not add across
    // pages.
    const std::vector<Case> cases{
        {"a small marker drawn 12,000 times on one page",
         [&](const fs::path& path) { hostile::repeatedFormPDF(path, 12'000); }, 1, 0},
        {"2,600 pages with a header, footer, logo and watermark",
         [&](const fs::path& path) { formDrawnOnPages(path, 2'600, {0}, 10); }, 1, 0},
        {"one page drawing a 40 KB form 9,999 times: 60 million operators, over the page's",
         [&](const fs::path& path) { formDrawnOnPages(path, 1, {9'999}, 40'000); }, 0, 1},
        {"and 300 times: 2 million",
         [&](const fs::path& path) { formDrawnOnPages(path, 1, {300}, 40'000); }, 1, 0},
        {"pages of 40,000 draws each, 200,000 in all",
         [&](const fs::path& path) { formDrawnOnPages(path, 5, {40'000}, 10); }, 1, 0},
        {"the second page one draw past its budget",
         [&](const fs::path& path) { formDrawnOnPages(path, 3, {10, 49'996, 10}, 10); }, 0, 2},
    };
    for (const auto& c : cases) {
        const auto path = dir / "case.pdf";
        c.make(path);
        // Zeroed, so max_form_draws is written back as its default of 50,000, checked below.
        brimvaler_pdf_limits limits{};
        const auto checked = check(path, &limits);
        EXPECT_EQ(checked.result, c.result) << c.name << ": " << checked.message;
        EXPECT_EQ(limits.page_over_draws, c.pageOver) << c.name;
        EXPECT_EQ(limits.max_form_draws, 50'000u) << c.name;
        if (c.pageOver != 0) {
            // The full text, naming the first page over its budget.
            EXPECT_EQ(checked.message, "page " + std::to_string(c.pageOver) +
                                           " of the PDF draws its forms more than 50000 times or more than "
                                           "10000000 operators, or nests them too deeply or in a loop");
        }
    }
}

// A form read once counts as often as interpreting it each time would: nested forms multiply, a
// form on a cycle is followed once where it meets itself, and depth is counted below a known form.
TEST(PDFLimits, FormsReadOnceCountAsEveryDrawWould) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(PDFBuilder&)> make;
        std::uint64_t draws;  // the page's form draws, interpreted one by one
    };
    // Forms A and C draw each other. The page names A as /A and C as /B, so either can be entered
    // first.
    const auto cycle = [](PDFBuilder& b, const std::string& content) {
        QPDFObjectHandle a = addForm(b, "/B Do");
        QPDFObjectHandle c = addForm(b, "/A Do");
        addXObject(a, "/B", c);
        addXObject(c, "/A", a);
        auto page = b.addPage(content);
        addXObject(page, "/A", a);
        addXObject(page, "/B", c);
    };
    // Builds depth levels: a leaf rectangle, then forms that each draw the one below, twice or
    // once. The page calls the top /T, and /I is the form one level below it.
    const auto chain = [](PDFBuilder& b, int depth, const std::string& content, bool twice = true) {
        QPDFObjectHandle next = addForm(b, "0 0 1 1 re f");
        for (int level = 1; level < depth; ++level) {
            QPDFObjectHandle form = addForm(b, twice ? "/N Do /N Do" : "/N Do");
            addXObject(form, "/N", next);
            next = form;
        }
        auto page = b.addPage(content);
        addXObject(page, "/T", next);
        // Takes the top form's own /N entry, the second level from the top, for the page's /I.
        addXObject(page, "/I", next.getDict().getKey("/Resources").getKey("/XObject").getKey("/N"));
    };
    // Ten levels drawn twice make 1 + 2 + ... + 512 = 1023 draws. /I is a nine-level chain, so it
    // makes 511.
    const std::vector<Case> cases{
        {"ten forms each drawing the next twice", [&](PDFBuilder& b) { chain(b, 10, "/T Do"); }, 1023},
        {"and the same drawn twice", [&](PDFBuilder& b) { chain(b, 10, "/T Do /T Do"); }, 2046},
        {"the inner form first, then the outer", [&](PDFBuilder& b) { chain(b, 10, "/I Do /T Do"); },
         511 + 1023},
        {"two forms drawing each other", [&](PDFBuilder& b) { cycle(b, "/A Do"); }, 2},
        {"entered from either side", [&](PDFBuilder& b) { cycle(b, "/A Do /B Do /A Do"); }, 6},
    };
    for (const auto& c : cases) {
        // Each count is run at exactly its value, expecting a pass, and at one less, expecting a
        // fail. This shows the count is exact, not merely bounded.
        for (const std::uint64_t limit : {c.draws, c.draws - 1}) {
            PDFBuilder b;
            c.make(b);
            const auto path = dir / "case.pdf";
            b.write(path);
            brimvaler_pdf_limits limits{};
            limits.max_form_draws = limit;
            EXPECT_EQ(check(path, &limits).result, limit == c.draws ? 1 : 0) << c.name << " within " << limit;
        }
    }
    // Thirty-two levels are allowed, thirty-three are not, whether or not the inner forms are known.
    for (const auto& [content, result] : std::vector<std::pair<std::string, int>>{
             {"/T Do", 1}, {"/I Do /T Do", 1}}) {
        PDFBuilder b;
        // Single draws with a budget of 2^40, so only the depth can fail. With "/I Do /T Do" the
        // inner forms are read before the top is drawn.
        chain(b, 32, content, false);
        b.write(dir / "deep.pdf");
        brimvaler_pdf_limits limits{};
        limits.max_form_draws = std::uint64_t{1} << 40;
        EXPECT_EQ(check(dir / "deep.pdf", &limits).result, result) << content;
    }
    PDFBuilder b;
    chain(b, 33, "/I Do /T Do", false);
    b.write(dir / "deeper.pdf");
    brimvaler_pdf_limits limits{};
    limits.max_form_draws = std::uint64_t{1} << 40;
    EXPECT_EQ(check(dir / "deeper.pdf", &limits).result, 0);

    // Operators count at every draw, known forms' too: 2^22 draws of a rectangle pass 10 million.
    for (const auto& [depth, result] : std::vector<std::pair<int, int>>{{21, 1}, {23, 0}}) {
        PDFBuilder many;
        chain(many, depth, "/T Do");
        many.write(dir / "many.pdf");
        brimvaler_pdf_limits manyLimits{};
        manyLimits.max_form_draws = std::uint64_t{1} << 40;
        EXPECT_EQ(check(dir / "many.pdf", &manyLimits).result, result) << depth;
    }

    // Forms in a loop are read again at each draw, 1,000 times at most on a page, whatever the budget.
    for (const auto& [draws, result] : std::vector<std::pair<int, int>>{{400, 1}, {600, 0}}) {
        PDFBuilder looped;
        std::string content;
        for (int n = 0; n < draws; ++n) content += "/A Do ";
        cycle(looped, content);
        looped.write(dir / "loop.pdf");
        brimvaler_pdf_limits loopLimits{};
        loopLimits.max_form_draws = std::uint64_t{1} << 40;
        EXPECT_EQ(check(dir / "loop.pdf", &loopLimits).result, result) << draws;
    }
}

// Inputs the content interpreter's fuzz target stopped on: each is read at a bounded cost. Forms in
// a loop are read again at every draw (a summary of them would depend on the forms active above),
// so a page that does so too often is over its budget.
TEST(PDFLimits, FuzzInputsEndWithinTheBudget) {
    const auto inputs = testing_support::fuzzInputs("pdf_content");
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        brimvaler_pdf_limits limits{};
        const auto checked = check(input, &limits);
        // Over a limit is acceptable; only a file the check cannot read fails here.
        EXPECT_NE(checked.result, -1) << input.filename() << ": " << checked.message;
        // Two hundred draws of a loop of forms each drawing the next twice.
        if (input.filename() == "forms-on-a-cycle-drawn-200-times.pdf") {
            EXPECT_EQ(limits.page_over_draws, 1u);
        }
        // Only inputs the check lets through are interpreted, using the same page steps the
        // optimiser runs before it rewrites images.
        if (checked.result != 1) continue;
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(input.c_str());
        ImageUses uses;
        for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
            externalizeLargeInlineImages(page);
            measurePage(page, uses);
        }
    }
}

TEST(PDFLimits, TheCheckCountsThePages) {
    testing_support::TempDir dir;
    PDFBuilder b;
    for (int n = 0; n < 3; ++n) b.addPage(PDFBuilder::textContent("Page"));
    b.write(dir / "three.pdf");
    brimvaler_pdf_limits limits{};
    EXPECT_EQ(check(dir / "three.pdf", &limits).result, 1);
    // The check writes the page count back into the record.
    EXPECT_EQ(limits.pages, 3u);
}

// The counter follows markers across any split of the bytes: entropy-coded data, stuffed bytes
// and segment lengths may all end one write and go on in the next.
TEST(PDFLimits, TheJPEGCounterReadsTheSameWhateverTheSplit) {
    // A progressive JPEG stream of 300 x 200 with 7 scans.
    const std::string jpeg = hostile::progressiveJPEGMarkers(300, 200, 7);
    // Pieces of 1, 3 and 7 bytes, and the whole stream in one write.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, jpeg.size()}) {
        // Up to 100 scans and a 1 GiB buffer, so nothing here throws.
        JPEGScanCounter counter(100, std::uint64_t{1} << 30);
        for (std::size_t at = 0; at < jpeg.size(); at += piece) {
            const std::size_t length = std::min(piece, jpeg.size() - at);
            counter.write(reinterpret_cast<const unsigned char*>(jpeg.data() + at), length);
        }
        EXPECT_EQ(counter.scans(), 7u) << piece;
        // 2 x 300 x 200 x 3 = 360,000 bytes.
        EXPECT_EQ(counter.multiScanBuffer(), 2u * 300 * 200 * 3) << piece;
    }
    // A limit of 6 against 7 scans throws OverLimit during the write.
    JPEGScanCounter strict(6, std::uint64_t{1} << 30);
    EXPECT_THROW(strict.write(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()), OverLimit);
    // Limits of 1 and 1, but text has no markers. No scan is counted and the write must not throw,
    // since a throw outside EXPECT_THROW fails the test.
    JPEGScanCounter notJPEG(1, 1);
    const std::string text = "not a JPEG at all";
    notJPEG.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(notJPEG.scans(), 0u);
}

}  // namespace
}  // namespace brimvaler_pdf
