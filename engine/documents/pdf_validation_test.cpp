/*
 * Builds small PDFs with PDFBuilder, describes them with PDFInspector, and checks each part of the
 * descriptor against values worked out by hand or read by pdftotext. One four-page document, built
 * once per test in MultiPage, covers boxes, rotation, labels, text, annotations, form fields and
 * the outline. Single-purpose documents cover destinations, previews, refusals and outline limits.
 * pdfFailureOf turns a thrown Failure into a value so each refusal case can be compared with
 * EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <utility>

#include "engine/documents/pdf_validation.h"
#include "platform/runtime/task_context.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::pdf::PDFBuilder;
using Box = PDFDescriptor::PDFBox;
using Entry = PDFDescriptor::OutlineEntry;
using Failure = PDFInspector::Failure;

// Parses PDF syntax text into a direct object; page references cannot be written in that text, so
// callers parse a null in their place and set the page handle afterwards.
QPDFObjectHandle parse(const std::string& syntax) {
    return QPDFObjectHandle::parse(syntax);
}

// What describe threw, when it threw a Failure.
std::optional<Failure> pdfFailureOf(const fs::path& file) {
    // Any exception other than a Failure propagates; a document that describes without error gives
    // nullopt, which never equals an expected Failure.
    try {
        PDFInspector::describe(file);
    } catch (const Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

// Four pages under a /Pages node with /Rotate 90: the boxes and their fallbacks, labels in roman
// numerals then with a prefix, a link to a URL, a bare go-to link, a text field in a named parent,
// and an outline with nested children.
class MultiPage : public ::testing::Test {
protected:
    // Builds the document once per test and describes it; every MultiPage test reads the same
    // descriptor.
    void SetUp() override {
        PDFBuilder b;
        auto p1 = b.addPage(PDFBuilder::textContent("First page"));
        auto p2 = b.addPage(PDFBuilder::textContent("Second page", 72, 500));
        // The corners are given in reverse order, so the descriptor must normalise them to {10,
        // 20, 590, 760} as x, y, width, height.
        p2.replaceKey("/CropBox", parse("[600 780 10 20]"));
        p2.replaceKey("/TrimBox", parse("[30 40 500 700]"));
        auto p3 = b.addPage(PDFBuilder::textContent("Third page", 72, 300));
        // Bleed and trim lie one point outside and inside the crop box, and art lies well inside
        // it, so each box shows up separately in the descriptor.
        p3.replaceKey("/CropBox", parse("[5 5 605 785]"));
        p3.replaceKey("/BleedBox", parse("[4 4 606 786]"));
        p3.replaceKey("/TrimBox", parse("[6 6 604 784]"));
        p3.replaceKey("/ArtBox", parse("[50 50 300 300]"));
        // The page's own -90 overrides the 90 it would inherit and is expected back as 270.
        p3.replaceKey("/Rotate", QPDFObjectHandle::newInteger(-90));
        auto p4 = b.addPage(PDFBuilder::textContent("Fourth page"));
        // Set once the pages are in: adding a page pushes inherited attributes down to the pages.
        b.pageTree().replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
        // Two ranges: pages 0 and 1 use lower-case roman numerals, and from page 2 decimals
        // restart at 1 with the prefix "A-".
        b.root().replaceKey("/PageLabels", parse("<< /Nums [0 << /S /r >> 2 << /S /D /P (A-) >>] >>"));

        // A reversed rectangle with /F 4, the print flag, and a URI action that is expected to
        // read as "url:" plus the address.
        b.annotate(p1, b.object("<< /Type /Annot /Subtype /Link /Rect [200 120 100 100] /F 4 "
                                "/A << /S /URI /URI (https://example.com/a) >> >>"));
        // No /A and no /F: the go-to comes only from the bare /Dest set below.
        auto link = b.object("<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Contents (Back) >>");
        auto dest = parse("[null /FitH 500]");
        dest.setArrayItem(0, p2);
        link.replaceKey("/Dest", dest);
        b.annotate(p4, link);

        // The parent field carries /FT /Tx; the widget inherits that type, and its full name joins
        // the parent's /T with its own as "form.name".
        auto field = b.object("<< /T (form) /FT /Tx >>");
        auto widget = b.object(
            "<< /Type /Annot /Subtype /Widget /T (name) /V (value text) "
            "/Rect [100 200 300 220] /F 6 >>");
        widget.replaceKey("/Parent", field);
        field.replaceKey("/Kids", QPDFObjectHandle::newArray({widget}));
        b.root().replaceKey("/AcroForm", parse("<< /Fields [] >>"));
        b.root().getKey("/AcroForm").getKey("/Fields").appendItem(field);
        b.annotate(p2, widget);

        // Chapter has Section A and Section B as children and Appendix as its next sibling, so the
        // outline is two levels deep.
        auto outlines = b.object("<< /Type /Outlines >>");
        auto chapter = b.object("<< /Title (Chapter) >>");
        auto toThird = parse("[null /XYZ 72 720 0]");
        toThird.setArrayItem(0, p3);
        chapter.replaceKey("/Dest", toThird);
        auto sectionA = b.object("<< /Title (Section A) >>");
        auto toFirst = parse("<< /S /GoTo /D [null /Fit] >>");
        toFirst.getKey("/D").setArrayItem(0, p1);
        sectionA.replaceKey("/A", toFirst);
        auto sectionB = b.object("<< /Title (Section B) /A << /S /URI /URI (https://example.com/b) >> >>");
        // A JavaScript action is expected to be reported only by its type.
        auto appendix = b.object("<< /Title (Appendix) /A << /S /JavaScript /JS (1) >> >>");
        outlines.replaceKey("/First", chapter);
        outlines.replaceKey("/Last", appendix);
        chapter.replaceKey("/Next", appendix);
        chapter.replaceKey("/First", sectionA);
        chapter.replaceKey("/Last", sectionB);
        sectionA.replaceKey("/Next", sectionB);
        b.root().replaceKey("/Outlines", outlines);

        b.write(file);
        descriptor = PDFInspector::describe(file);
    }

    TempDir dir;
    fs::path file = dir / "pages.pdf";
    PDFDescriptor descriptor;
};

// Each page lists five boxes in the order media, crop, bleed, trim, art, each as x, y, width,
// height. A box a page does not set falls back to the crop box, and the crop box falls back to the
// media box. For example, page 2's trim [30 40 500 700] becomes {30, 40, 470, 660}.
TEST_F(MultiPage, BoxesFallBackAndAreNormalised) {
    ASSERT_EQ(descriptor.pages.size(), 4u);
    const Box media{0, 0, 612, 792};
    const Box crop2{10, 20, 590, 760};
    const std::vector<std::vector<Box>> expected{
        {media, media, media, media, media},
        {media, crop2, crop2, {30, 40, 470, 660}, crop2},
        {media, {5, 5, 600, 780}, {4, 4, 602, 782}, {6, 6, 598, 778}, {50, 50, 250, 250}},
        {media, media, media, media, media},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(descriptor.pages[i].boxes, expected[i]) << i;
}

TEST_F(MultiPage, RotationIsInheritedAndReduced) {
    std::vector<int> rotations;
    for (const auto& page : descriptor.pages) rotations.push_back(page.rotation);
    // Pages 1, 2 and 4 inherit 90 from the page tree, and page 3's -90 is reduced into 0..359 as
    // 270.
    EXPECT_EQ(rotations, (std::vector<int>{90, 90, 270, 90}));
}

TEST_F(MultiPage, LabelsAndTextMatchAnIndependentReader) {
    std::vector<std::optional<std::string>> labels;
    for (const auto& page : descriptor.pages) labels.push_back(page.label);
    // The label restarts numbering at each range: page index 2 is the first page of the "A-" range
    // and reads "A-1".
    EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"i", "ii", "A-1", "A-2"}));

    // Only trailing newlines, form feeds and spaces are dropped, because the reference tool and
    // the descriptor may end a page's text differently.
    auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' '))
            text.pop_back();
        return text;
    };
    const char* words[] = {"First page", "Second page", "Third page", "Fourth page"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto page = std::to_string(i + 1);
        // Runs pdftotext on one page at a time (-f and -l give the same page) and writes its
        // output to standard output.
        const auto reference =
            testing_support::pdf::runProgram({"pdftotext", "-f", page, "-l", page, file, "-"});
        ASSERT_EQ(reference.status, 0);
        ASSERT_TRUE(descriptor.pages[i].text);
        EXPECT_EQ(trimmed(*descriptor.pages[i].text), trimmed(reference.output));
        EXPECT_EQ(trimmed(*descriptor.pages[i].text), words[i]);
    }
}

TEST_F(MultiPage, AnnotationsCarryTheirActionsAndFields) {
    PDFDescriptor::Annotation link;
    link.type = "Link";
    // [200 120 100 100] spans x 100..200 and y 100..120, so it becomes {100, 100, 100, 20}.
    link.bounds = {100, 100, 100, 20};
    link.action = "url:https://example.com/a";
    link.shouldPrint = true;
    EXPECT_EQ(descriptor.pages[0].annotations, std::vector{link});

    PDFDescriptor::Annotation field;
    field.type = "Widget";
    field.bounds = {100, 200, 200, 20};
    field.fieldName = "form.name";
    field.fieldValue = "value text";
    field.widgetType = "Tx";
    // The widget's /F 6 includes the hidden flag, so it is not displayed.
    field.shouldDisplay = false;  // Hidden
    field.shouldPrint = true;
    EXPECT_EQ(descriptor.pages[1].annotations, std::vector{field});

    PDFDescriptor::Annotation back;
    back.type = "Link";
    back.bounds = {0, 0, 10, 10};
    back.contents = "Back";
    back.action = "goto:1:0.0:500.0";  // a bare /Dest is a go-to
    EXPECT_EQ(descriptor.pages[3].annotations, std::vector{back});
}

// An entry holds its title, its destination as page:x:y, its action, and its children. The XYZ
// destination of Chapter keeps its left of 72 and top of 720, while the /Fit of Section A gives
// 0.0 for both.
TEST_F(MultiPage, OutlineKeepsItsNestingAndDestinations) {
    const std::vector<Entry> expected{
        {"Chapter",
         "2:72.0:720.0",
         "goto:2:72.0:720.0",
         {{"Section A", "0:0.0:0.0", "goto:0:0.0:0.0", {}},
          {"Section B", std::nullopt, "url:https://example.com/b", {}}}},
        {"Appendix", std::nullopt, "JavaScript", {}},
    };
    EXPECT_EQ(descriptor.outline, expected);
}

TEST_F(MultiPage, DescribingTwiceGivesEqualDescriptors) {
    EXPECT_EQ(PDFInspector::describe(file), descriptor);
    // 2304 bytes is a 24 x 24 preview of four bytes per pixel, the layout that pixel() reads.
    for (const auto& page : descriptor.pages) EXPECT_EQ(page.preview.size(), 2304u);
}

// The stop is requested before describe starts, so the check made before the first page throws.
TEST_F(MultiPage, AStopRequestedBeforeAPageIsCancelled) {
    std::stop_source source;
    platform::StopTokenScope scope(source.get_token());
    source.request_stop();
    EXPECT_THROW(PDFInspector::describe(file), platform::Cancelled);
}

// Resolves destinations named in the catalogue's /Dests dictionary and in the /Names name tree,
// which wraps its destination in a dictionary under /D. It also covers a name found in neither and
// a page object that is not in the page tree.
TEST(PDFDestinations, NamedAndUnresolvableDestinationsRead) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("One"));
    auto second = b.addPage(PDFBuilder::textContent("Two"));
    auto toSecond = parse("[null /FitR 10 20 30 40]");
    toSecond.setArrayItem(0, second);
    b.root().replaceKey("/Dests", QPDFObjectHandle::newDictionary());
    b.root().getKey("/Dests").replaceKey("/byName", toSecond);
    auto tree = parse("<< /Names [(byString) null] >>");
    // A name-tree value may be a dictionary whose /D holds the array; this one sets only the left
    // edge, 36.
    tree.getKey("/Names").setArrayItem(1, parse("<< /D [null /FitV 36] >>"));
    tree.getKey("/Names").getArrayItem(1).getKey("/D").setArrayItem(0, second);
    b.root().replaceKey("/Names", QPDFObjectHandle::newDictionary());
    b.root().getKey("/Names").replaceKey("/Dests", tree);
    // One link per destination form, annotated in this order on the second page, so the actions
    // come back in the same order.
    for (const char* dest : {"/byName", "(byString)", "/unknown", "[<< /Type /Page >> /XYZ 1.5 null 0]"}) {
        auto link = b.object("<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] >>");
        link.replaceKey("/Dest", parse(dest));
        b.annotate(second, link);
    }
    b.write(dir / "named.pdf");
    const auto descriptor = PDFInspector::describe(dir / "named.pdf");
    std::vector<std::optional<std::string>> actions;
    for (const auto& annotation : descriptor.pages.at(1).annotations) {
        actions.push_back(annotation.action);
    }
    // FitR gives its left of 10 and top of 40. FitV gives 36 and 0.0. An unknown name gives
    // "goto:" with nothing after it. The page outside the tree gets the largest int64 value as its
    // index, and its null top reads as 0.0.
    EXPECT_EQ(actions,
              (std::vector<std::optional<std::string>>{"goto:1:10.0:40.0", "goto:1:36.0:0.0",
                                                       "goto:", "goto:9223372036854775807:1.5:0.0"}));
}

// The pixel at row y, column x of a preview.
std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& preview, int y, int x) {
    // Previews are row-major, 24 pixels wide and 4 bytes per pixel: row 2, column 3 starts at byte
    // (2 * 24 + 3) * 4 = 204.
    const auto at = static_cast<std::size_t>((y * 24 + x) * 4);
    return {preview[at], preview[at + 1], preview[at + 2], preview[at + 3]};
}

TEST(PDFPreview, ALandscapeCropBoxFillsTheBottomHalf) {
    TempDir dir;
    PDFBuilder b;
    // A 600 x 300 page scales to 24 x 12 pixels and sits in rows 12..23, so the top half stays
    // opaque white.
    b.addPage("0 0 1 rg 0 0 600 300 re f", "[0 0 600 300]");
    b.write(dir / "wide.pdf");
    const auto preview = PDFInspector::describe(dir / "wide.pdf").pages.at(0).preview;
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            const std::array<std::uint8_t, 4> expected = y < 12
                                                             ? std::array<std::uint8_t, 4>{255, 255, 255, 255}
                                                             : std::array<std::uint8_t, 4>{0, 0, 255, 255};
            ASSERT_EQ(pixel(preview, y, x), expected) << "row " << y << " column " << x;
        }
    }
}

// White is opaque, and a fully opaque colour looks the same premultiplied or not, so black reads
// as 0, 0, 0, 255.
TEST(PDFPreview, ABlackPageIsPremultipliedOpaqueBlack) {
    TempDir dir;
    PDFBuilder b;
    b.addPage("0 g 0 0 612 792 re f");
    b.write(dir / "black.pdf");
    const auto preview = PDFInspector::describe(dir / "black.pdf").pages.at(0).preview;
    // 612 x 792 points fit as about 18.5 x 24 pixels: the columns left of the edge are the page.
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 18; ++x)
            ASSERT_EQ(pixel(preview, y, x), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
        // Columns 18 and 19 straddle the page's edge near 18.5 and are left unchecked.
        for (int x = 20; x < 24; ++x) {
            ASSERT_EQ(pixel(preview, y, x), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
        }
    }
}

TEST(PDFPreview, AZeroWidthCropBoxCannotRenderItsPage) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("fine"));
    // A crop box with equal left and right edges has zero width; the failure names index 1, the
    // second page.
    b.addPage(PDFBuilder::textContent("thin")).replaceKey("/CropBox", parse("[100 100 100 400]"));
    b.write(dir / "thin.pdf");
    EXPECT_EQ(pdfFailureOf(dir / "thin.pdf"), Failure::cannotRender(1));
}

// Refusals and damaged input, one fixture each.
struct RefusalCase {
    const char* name;
    std::function<void(const fs::path& file, const TempDir& dir)> make;
    Failure expected;
};

// A signature field on its widget or on the widget's parent field, holding a signature or empty.
void signatureWidget(PDFBuilder& b, bool inherited, bool signedField) {
    auto page = b.addPage(PDFBuilder::textContent("Sign here"));
    auto widget = b.object("<< /Type /Annot /Subtype /Widget /Rect [0 0 100 20] /T (signature) >>");
    auto field = widget;
    if (inherited) {
        field = b.object("<< /T (approval) >>");
        field.replaceKey("/Kids", QPDFObjectHandle::newArray({widget}));
        widget.replaceKey("/Parent", field);
    }
    field.replaceKey("/FT", QPDFObjectHandle::newName("/Sig"));
    // A signed field has a /V signature dictionary; an unsigned one has no /V at all.
    if (signedField) {
        field.replaceKey("/V",
                         b.object("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                                  "/Contents <3082> /ByteRange [0 10 20 30] >>"));
    }
    b.annotate(page, widget);
}

void onePage(const fs::path& file) {
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("Secret"));
    b.write(file);
}

// An outline whose first entry links to itself as its child and as its next sibling.
void selfReferencingOutline(PDFBuilder& b) {
    auto outlines = b.object("<< /Type /Outlines >>");
    auto entry = b.object("<< /Title (Loop) >>");
    entry.replaceKey("/First", entry);
    entry.replaceKey("/Next", entry);
    outlines.replaceKey("/First", entry);
    b.root().replaceKey("/Outlines", outlines);
}

// Builds a chain of `levels` entries in which each one is the sole /First child of the one above.
void deepOutline(PDFBuilder& b, int levels) {
    auto outlines = b.object("<< /Type /Outlines >>");
    auto parent = outlines;
    for (int level = 0; level < levels; ++level) {
        auto entry = b.object("<< /Title (Level) >>");
        parent.replaceKey("/First", entry);
        parent = entry;
    }
    b.root().replaceKey("/Outlines", outlines);
}

// A case's file, made by a builder.
std::function<void(const fs::path&, const TempDir&)> built(std::function<void(PDFBuilder&)> fill) {
    return [fill](const fs::path& file, const TempDir&) {
        PDFBuilder b;
        fill(b);
        b.write(file);
    };
}

// Writes a plain one-page PDF into the case directory, then encrypts it into the case's path with
// the given user password.
std::function<void(const fs::path&, const TempDir&)> encryptedWith(std::string userPassword) {
    return [userPassword](const fs::path& file, const TempDir& dir) {
        onePage(dir / "plain.pdf");
        testing_support::pdf::encrypt(dir / "plain.pdf", file, userPassword);
    };
}

TEST(PDFDescribeFailure, EachKindOfFileFailsAsItShould) {
    const std::vector<RefusalCase> cases{
        {"a signed signature field", built([](PDFBuilder& b) { signatureWidget(b, false, true); }),
         Failure::signedDocument()},
        {"a signature held by the parent field", built([](PDFBuilder& b) { signatureWidget(b, true, true); }),
         Failure::signedDocument()},
        {"a user password", encryptedWith("user"), Failure::encrypted()},
        {"no pages", built([](PDFBuilder&) {}), Failure::empty()},
        {"a text file",
         [](const fs::path& file, const TempDir&) { testing_support::writeFile(file, "Just some words.\n"); },
         Failure::notPDF()},
        {"a PDF cut short",
         [](const fs::path& file, const TempDir& dir) {
             onePage(dir / "whole.pdf");
             auto bytes = testing_support::readFile(dir / "whole.pdf");
             // Keeps only the first 40 bytes, so the file starts like a PDF but holds no readable
             // structure.
             bytes.resize(40);
             testing_support::writeFile(file, bytes);
         },
         Failure::notPDF()},
        {"an outline deeper than 64 levels", built([](PDFBuilder& b) {
             b.addPage(PDFBuilder::textContent("Deep"));
             // 65 levels is one beyond the 64 that PDFOutline.SixtyFourLevelsAreRead expects to be
             // read, and it is refused as notPDF.
             deepOutline(b, 65);
         }),
         Failure::notPDF()},
        {"a missing file", [](const fs::path&, const TempDir&) {}, Failure::notPDF()},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one case's intermediate files from reaching the next.
        TempDir dir;
        const auto file = dir / "case.pdf";
        c.make(file, dir);
        EXPECT_EQ(pdfFailureOf(file), c.expected) << c.name;
    }
}

// Neither an empty signature field nor owner restrictions stop a document from opening or from
// being described: nothing would break.
TEST(PDFDescribe, EmptySignatureFieldsAndOwnerRestrictionsAreDescribed) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&, const TempDir&)>>> cases{
        {"an empty signature field", built([](PDFBuilder& b) { signatureWidget(b, false, false); })},
        {"an empty field under its parent", built([](PDFBuilder& b) { signatureWidget(b, true, false); })},
        {"an empty user password", encryptedWith("")},
    };
    for (const auto& [name, make] : cases) {
        TempDir dir;
        const auto file = dir / "case.pdf";
        make(file, dir);
        // An empty user password opens without a password, so that document is described like a
        // plain one.
        EXPECT_NO_THROW({
            const auto descriptor = PDFInspector::describe(file);
            EXPECT_EQ(descriptor.pages.size(), 1u);
        }) << name;
    }
}

TEST(PDFOutline, SixtyFourLevelsAreRead) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("Deep"));
    deepOutline(b, 64);
    b.write(dir / "deep.pdf");
    const auto descriptor = PDFInspector::describe(dir / "deep.pdf");
    int levels = 0;
    // Counts the depth by following the first child at each level until a level has no entries.
    for (const auto* entries = &descriptor.outline; !entries->empty(); entries = &entries->front().children) {
        ++levels;
    }
    EXPECT_EQ(levels, 64);
}

TEST(PDFOutline, ASelfReferencingEntryIsReadOnce) {
    TempDir dir;
    PDFBuilder b;
    b.addPage(PDFBuilder::textContent("Loop"));
    selfReferencingOutline(b);
    b.write(dir / "loop.pdf");
    const auto descriptor = PDFInspector::describe(dir / "loop.pdf");
    // The loop is read once: one entry with no children and no siblings.
    EXPECT_EQ(descriptor.outline, (std::vector<Entry>{{"Loop", std::nullopt, std::nullopt, {}}}));
}

}  // namespace
}  // namespace zorvane
