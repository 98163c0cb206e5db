#pragma once

// Running the optimiser on test PDFs and reading what it wrote.

#include <gtest/gtest.h>

#include <string>

#include "native/pdf/brimvaler_pdf.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"
#include "tests/support/test_support.h"

namespace brimvaler_pdf::test_pdfs {

using testing_support::pdf::addForm;
using testing_support::pdf::addImage;
using testing_support::pdf::addXObject;
using testing_support::pdf::drawXObject;
using testing_support::pdf::ListedImage;
using testing_support::pdf::listImages;
using testing_support::pdf::PDFBuilder;
using testing_support::pdf::photoSamples;
using testing_support::pdf::writeAsIs;

// A test with a folder for the input and output PDF.
class OptimizerTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::filesystem::path input = dir / "in.pdf";
    std::filesystem::path output = dir / "out.pdf";
};

struct Optimized {
    int result = 0;
    std::string message;
    brimvaler_pdf_budget budget{};
};

inline Optimized optimizeFile(const std::filesystem::path& input, const std::filesystem::path& output,
                              int level, brimvaler_pdf_budget budget = {}) {
    Optimized optimized;
    optimized.budget = budget;
    char message[1024] = {};
    optimized.result = brimvaler_pdf_optimize_with_budget(input.c_str(), output.c_str(), level, 0,
                                                          &optimized.budget, message, sizeof message);
    optimized.message = message;
    return optimized;
}

// Forms that each draw the next one twice, and the image: 2^depth invocations if nothing stopped
// them. The innermost draws the image at 5 x 5.
inline QPDFObjectHandle formChain(PDFBuilder& b, int depth, QPDFObjectHandle image) {
    QPDFObjectHandle next = addForm(b, "q 5 0 0 5 0 0 cm /Im Do Q");
    addXObject(next, "/Im", image);
    for (int level = 1; level < depth; ++level) {
        QPDFObjectHandle form = addForm(b, "/Next Do q 1 0 0 1 1 1 cm /Next Do Q /Im Do");
        addXObject(form, "/Next", next);
        addXObject(form, "/Im", image);
        next = form;
    }
    return next;
}

}  // namespace brimvaler_pdf::test_pdfs
