// The PDF content interpreter as the optimiser and the worker's cost check run it: the form-draw
// budget of every page, then large inline images made objects and every page measured.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "native/pdf/pdf_content_interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("fuzz input", reinterpret_cast<const char*>(data), size);
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        // The worker's default budget: a document over it is never measured.
        if (brimvaler_pdf::pageOverDraws(pages, 50'000)) return 0;
        brimvaler_pdf::ImageUses uses;
        for (auto& page : pages) {
            brimvaler_pdf::externalizeLargeInlineImages(page);
            brimvaler_pdf::measurePage(page, uses);
        }
    } catch (const std::exception&) {
        // A document qpdf cannot read, or damage found while interpreting: the optimiser's failure.
    }
    return 0;
}
