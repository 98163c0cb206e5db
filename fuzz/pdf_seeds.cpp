// Writes the seeds of the PDF targets into a folder: the hostile documents of the tests at sizes a
// fuzzer runs quickly, and small documents of the kinds the optimiser's tests make (text, images
// drawn through forms, inline images, forms that draw each other, a JPEG image, a user unit).

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/support/pdf/hostile_pdfs.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support::pdf;

// Each braced block below builds one document with its own PDFBuilder and writes it before the
// next block starts, so the blocks can be reordered or dropped independently.
void writeSeeds(const fs::path& folder) {
    flateBombPDF(folder / "flate-bomb.pdf", 1 << 20);
    nestedFormsPDF(folder / "nested-forms.pdf", 12);
    repeatedFormPDF(folder / "repeated-form.pdf", 200);
    progressiveJPEGPDF(folder / "progressive-jpeg.pdf", 300, 200);
    manyScansJPEGPDF(folder / "many-scans.pdf", 20);
    {
        PDFBuilder b;
        b.addPage(PDFBuilder::textContent("Page one"));
        b.addPage(PDFBuilder::textContent("Page two"), "[0 0 300 400]");
        b.write(folder / "text.pdf");
    }
    {
        PDFBuilder b;
        QPDFObjectHandle image = addImage(b, 64, 48, "/DeviceRGB", photoSamples(64, 48, 3));
        // The form's /Matrix doubles whatever it draws, so the page reaches the image three ways:
        // directly under a rotating matrix, through the form at twice size, and through the form
        // halved back to unit scale.
        QPDFObjectHandle form = addForm(b, "q 40 0 0 30 0 0 cm /Im Do Q", "/Matrix [2 0 0 2 10 10]");
        addXObject(form, "/Im", image);
        QPDFObjectHandle page =
            b.addPage("q 0 100 -200 0 300 300 cm /Im Do Q /Fm Do q 0.5 0 0 0.5 0 0 cm /Fm Do Q");
        addXObject(page, "/Im", image);
        addXObject(page, "/Fm", form);
        // A /UserUnit of 2 makes each user-space unit of this page twice the default size.
        page.replaceKey("/UserUnit", QPDFObjectHandle::newReal(2.0, 1));
        b.write(folder / "images-through-forms.pdf");
    }
    {
        PDFBuilder b;
        std::string content = "q 100 0 0 100 0 0 cm BI /W 32 /H 40 /BPC 8 /CS /G ID\n";
        // Grey at 8 bits per component takes one byte a sample, so 32 by 40 gives 1280 bytes of
        // data between ID and EI.
        content += std::string(32 * 40, '\x80');
        content += "\nEI Q";
        b.addPage(content);
        b.write(folder / "inline-image.pdf");
    }
    {
        PDFBuilder b;
        QPDFObjectHandle a = addForm(b, "/B Do 0 0 1 1 re f");
        QPDFObjectHandle c = addForm(b, "/A Do q 2 0 0 2 0 0 cm /A Do Q");
        // Form a draws /B, which is form c, and c draws /A, which is form a, so following either
        // draw never ends.
        addXObject(a, "/B", c);
        addXObject(c, "/A", a);
        QPDFObjectHandle page = b.addPage("/A Do /B Do");
        addXObject(page, "/A", a);
        addXObject(page, "/B", c);
        b.write(folder / "forms-drawing-each-other.pdf");
    }
    {
        PDFBuilder b;
        const std::string jpeg = cjpeg(photoSamples(48, 32, 3), 48, 32, 3);
        QPDFObjectHandle image = addImage(b, 48, 32, "/DeviceRGB", jpeg, "/DCTDecode");
        addXObject(b.addPage(drawXObject("/Im", 96, 64)), "/Im", image);
        b.write(folder / "jpeg-image.pdf");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pdf-seeds FOLDER\n");
        return 2;
    }
    try {
        // create_directories also makes missing parents and does not fail when the folder already
        // exists.
        fs::create_directories(argv[1]);
        writeSeeds(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pdf-seeds: %s\n", error.what());
        // Exit 1 for a failed write, 2 for wrong usage and 0 when every seed was written.
        return 1;
    }
    return 0;
}
