// The PDF worker's inspection, in this process: the cost check of the document, then its
// description for a document the check lets through or cannot read, as the worker's child runs
// them before it answers.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine/documents/pdf_validation.h"
#include "fuzz/fuzz_support.h"
#include "native/pdf/brimvaler_pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::PrivateFile file("input.pdf");
    const auto& path = file.write({data, size});
    // Every default, as the worker's standard budget on a machine of 8 GiB gives them, but for the
    // form draws of a page: drawing is linear in them and bounded by the budget, but the tens of
    // thousands a page may draw take a minute in the sanitised build (the worker gives a page 30 s).
    brimvaler_pdf_limits limits{};
    limits.max_form_draws = 2'000;
    char message[1024];
    if (brimvaler_pdf_check_limits(path.c_str(), &limits, message, sizeof message) == 0) return 0;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    try {
        (void)zorvane::PDFInspector::describe(descriptor, [](std::size_t, std::size_t) {});
    } catch (const zorvane::PDFInspector::Failure&) {
    } catch (const std::exception&) {
    }
    ::close(descriptor);
    return 0;
}
