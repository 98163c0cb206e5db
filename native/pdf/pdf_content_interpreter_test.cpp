#include "native/pdf/pdf_content_interpreter.h"

#include <gtest/gtest.h>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include <string>
#include <vector>

#include "native/pdf/pdf_optimizer_test_support.h"

namespace brimvaler_pdf {
namespace {

using namespace test_pdfs;

QPDFObjectHandle smallImage(PDFBuilder& b) {
    return addImage(b, 2, 2, "/DeviceGray", std::string(4, '\x80'));
}

ImageUses measureAll(PDFBuilder& b) {
    ImageUses uses;
    for (auto& page : QPDFPageDocumentHelper(b.qpdf()).getAllPages()) {
        externalizeLargeInlineImages(page);
        measurePage(page, uses);
    }
    return uses;
}

struct Measured {
    bool drawn = false;
    double width = 0;
    double height = 0;
};

Measured measuredOf(const ImageUses& uses, QPDFObjectHandle image) {
    const ImageUse* use = uses.find(image.getObjGen());
    if (use == nullptr) return {};
    return {true, use->displayWidth, use->displayHeight};
}

TEST(ContentInterpreter, RecordsTheLargestDisplayedSizeOfEachImage) {
    struct Case {
        const char* name;
        std::string content;
        std::string pageExtra;  // entries added to the page dictionary
        double width;
        double height;
    };
    const std::vector<Case> cases = {
        {"one placement", "q 200 0 0 100 0 0 cm /Im Do Q", "", 200, 100},
        {"two placements", "q 200 0 0 100 0 0 cm /Im Do Q q 50 0 0 300 10 10 cm /Im Do Q", "", 200, 300},
        {"rotated", "q 0 100 -200 0 0 0 cm /Im Do Q", "", 100, 200},
        {"nested cm", "q 2 0 0 2 0 0 cm q 100 0 0 50 0 0 cm /Im Do Q Q", "", 200, 100},
        {"unbalanced Q ignored", "Q Q q 20 0 0 10 0 0 cm /Im Do Q", "", 20, 10},
        {"user unit 2", "q 200 0 0 100 0 0 cm /Im Do Q", "/UserUnit 2", 400, 200},
        {"user unit 0", "q 200 0 0 100 0 0 cm /Im Do Q", "/UserUnit 0", 200, 100},
        {"user unit not a number", "q 200 0 0 100 0 0 cm /Im Do Q", "/UserUnit /Two", 200, 100},
        {"five operands", "q 200 0 0 100 0 0 cm 3 0 0 3 0 cm /Im Do Q", "", 200, 100},
        {"a name among the operands", "q 200 0 0 100 0 0 cm 3 0 /X 3 0 0 cm /Im Do Q", "", 200, 100},
        {"operands discarded by other operators", "q 200 0 0 100 0 0 cm 1 0 0 1 re 0 0 cm /Im Do Q", "", 200,
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PDFBuilder b;
        QPDFObjectHandle image = smallImage(b);
        QPDFObjectHandle page = b.addPage(c.content);
        if (!c.pageExtra.empty()) {
            QPDFObjectHandle extra = QPDFObjectHandle::parse("<< " + c.pageExtra + " >>");
            for (const auto& key : extra.getKeys()) page.replaceKey(key, extra.getKey(key));
        }
        addXObject(page, "/Im", image);
        const Measured measured = measuredOf(measureAll(b), image);
        ASSERT_TRUE(measured.drawn);
        EXPECT_DOUBLE_EQ(measured.width, c.width);
        EXPECT_DOUBLE_EQ(measured.height, c.height);
    }
}

TEST(ContentInterpreter, FollowsFormsWithTheirMatrixOnceAlongEachPath) {
    PDFBuilder b;
    QPDFObjectHandle image = smallImage(b);
    QPDFObjectHandle neverDrawn = smallImage(b);
    // The form doubles what it draws and draws itself again: that second drawing is not followed.
    QPDFObjectHandle form = addForm(b, "q 10 0 0 20 0 0 cm /Im Do Q /Fm Do", "/Matrix [2 0 0 2 0 0]");
    addXObject(form, "/Im", image);
    addXObject(form, "/Fm", form);
    QPDFObjectHandle page = b.addPage("q 10 0 0 1 0 0 cm /Fm Do Q q 1 0 0 5 0 0 cm /Fm Do Q");
    addXObject(page, "/Fm", form);
    addXObject(page, "/Unused", neverDrawn);
    const ImageUses uses = measureAll(b);
    const Measured measured = measuredOf(uses, image);
    ASSERT_TRUE(measured.drawn);
    EXPECT_DOUBLE_EQ(measured.width, 200);   // 10 x 2 x 10 from the first placement
    EXPECT_DOUBLE_EQ(measured.height, 200);  // 20 x 2 x 5 from the second
    EXPECT_FALSE(measuredOf(uses, neverDrawn).drawn);
}

TEST(ContentInterpreter, TurnsInlineImagesOf1024BytesIntoMeasuredXObjects) {
    for (const std::size_t size : {std::size_t{1023}, std::size_t{1024}}) {
        SCOPED_TRACE(size);
        PDFBuilder b;
        const std::string content = "q 300 0 0 40 0 0 cm BI /W " + std::to_string(size) +
                                    " /H 1 /CS /G /BPC 8 ID " + std::string(size, 'A') + " EI Q";
        QPDFObjectHandle page = b.addPage(content);
        const ImageUses uses = measureAll(b);
        QPDFObjectHandle xobjects = page.getKey("/Resources").getKey("/XObject");
        if (size == 1023) {
            EXPECT_TRUE(!xobjects.isDictionary() || xobjects.getKeys().empty());
            EXPECT_TRUE(uses.uses.empty());
            continue;
        }
        ASSERT_TRUE(xobjects.isDictionary());
        ASSERT_EQ(xobjects.getKeys().size(), 1u);
        const Measured measured = measuredOf(uses, xobjects.getKey(*xobjects.getKeys().begin()));
        ASSERT_TRUE(measured.drawn);
        EXPECT_DOUBLE_EQ(measured.width, 300);
        EXPECT_DOUBLE_EQ(measured.height, 40);
    }
}

TEST(ContentInterpreter, APageThatReachesACapMeasuresNoneOfItsImages) {
    struct Case {
        const char* name;
        int depth;
    };
    // 40 levels pass the depth cap at once; 20 levels stay within it and pass the invocation cap.
    for (const Case& c : {Case{"deep", 40}, Case{"wide", 20}}) {
        SCOPED_TRACE(c.name);
        PDFBuilder b;
        QPDFObjectHandle image = smallImage(b);
        QPDFObjectHandle elsewhere = smallImage(b);
        QPDFObjectHandle page = b.addPage("q 3 0 0 3 0 0 cm /Im Do Q /Top Do");
        addXObject(page, "/Im", image);
        addXObject(page, "/Top", formChain(b, c.depth, image));
        QPDFObjectHandle other = b.addPage("q 30 0 0 30 0 0 cm /Im Do /Other Do Q");
        addXObject(other, "/Im", image);
        addXObject(other, "/Other", elsewhere);
        const ImageUses uses = measureAll(b);
        // Measured on the other page, but the capped page may draw it larger: it counts as undrawn.
        EXPECT_FALSE(measuredOf(uses, image).drawn);
        EXPECT_TRUE(measuredOf(uses, elsewhere).drawn);
    }
}

TEST(ContentInterpreter, ThirtyTwoNestedFormsAreStillMeasured) {
    PDFBuilder b;
    QPDFObjectHandle image = smallImage(b);
    QPDFObjectHandle form = addForm(b, "q 5 0 0 5 0 0 cm /Im Do Q");
    addXObject(form, "/Im", image);
    for (int level = 1; level < 32; ++level) {
        QPDFObjectHandle outer = addForm(b, "/Next Do");
        addXObject(outer, "/Next", form);
        form = outer;
    }
    QPDFObjectHandle page = b.addPage("/Top Do");
    addXObject(page, "/Top", form);
    const Measured measured = measuredOf(measureAll(b), image);
    ASSERT_TRUE(measured.drawn);
    EXPECT_DOUBLE_EQ(measured.width, 5);
}

}  // namespace
}  // namespace brimvaler_pdf
