#pragma once

// Running the optimiser on test PDFs and reading what it wrote.

#include <string>

#include "native/pdf/brimvaler_pdf.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"
#include "tests/support/test_support.h"

namespace brimvaler_pdf::testing {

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

}  // namespace brimvaler_pdf::testing
