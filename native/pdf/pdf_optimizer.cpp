// The optimiser's entry points: open, measure, re-encode, merge duplicates, write.

#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "native/pdf/brimvaler_pdf.h"
#include "native/pdf/pdf_content_interpreter.h"
#include "native/pdf/pdf_image_deduplication.h"
#include "native/pdf/pdf_image_reencoding.h"
#include "native/pdf/pdf_limits.h"

namespace brimvaler_pdf {
namespace {

// Put in wherever a caller's ceiling is 0. They are 268,435,456 bytes of decoded data and
// 33,554,432 of deduplication cache, as the optimizer tests check.
constexpr std::uint64_t defaultMaxDecodedBytes = 0x10000000;
constexpr std::uint64_t defaultDedupeCacheBytes = 0x2000000;

// Opens the file, then refuses encrypted or pageless documents. It measures every page before any
// image changes, so uses covers the whole document. Images are re-encoded only when the level has
// a profile, duplicates are merged at every level, and the result is written with generated object
// streams and recompressed Flate.
void optimize(const char* input, const char* output, int level, brimvaler_pdf_budget& budget) {
    QPDF pdf;
    // Damaged files are repaired where qpdf can, without a word on stderr.
    pdf.setSuppressWarnings(true);
    pdf.processFile(input, nullptr);
    // Throwing before the writer exists means no output file is created.
    if (pdf.isEncrypted()) throw std::runtime_error(BRIMVALER_PDF_ENCRYPTED_MESSAGE);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.empty()) throw std::runtime_error("PDF has no pages");
    // A static qpdf setting, so it holds for every later Flate pipeline in the process.
    Pl_Flate::setCompressionLevel(9);

    ImageUses uses;
    for (auto& page : pages) {
        externalizeLargeInlineImages(page);
        measurePage(page, uses);
    }
    if (const auto profile = profileForLevel(level)) optimizeImages(pages, uses, *profile, budget);
    deduplicateImages(pages, budget);

    QPDFWriter writer(pdf, output);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setCompressStreams(true);
    writer.setDecodeLevel(qpdf_dl_generalized);
    writer.setRecompressFlate(true);
    writer.setNewlineBeforeEndstream(true);
    writer.write();
}

}  // namespace
}  // namespace brimvaler_pdf

extern "C" int brimvaler_pdf_optimize(const char* input_path, const char* output_path, int level, int effort,
                                      char* message, size_t message_length) {
    return brimvaler_pdf_optimize_with_budget(input_path, output_path, level, effort, nullptr, message,
                                              message_length);
}

// effort is accepted but unused.
extern "C" int brimvaler_pdf_optimize_with_budget(const char* input_path, const char* output_path, int level,
                                                  int effort, brimvaler_pdf_budget* budget, char* message,
                                                  size_t message_length) {
    (void)effort;
    brimvaler_pdf_budget defaults{};
    // With a null budget, a local record takes the defaults and counters so the steps below always
    // have one to write.
    brimvaler_pdf_budget& record = budget != nullptr ? *budget : defaults;
    if (record.max_decoded_bytes == 0) record.max_decoded_bytes = brimvaler_pdf::defaultMaxDecodedBytes;
    if (record.dedupe_cache_bytes == 0) record.dedupe_cache_bytes = brimvaler_pdf::defaultDedupeCacheBytes;
    // Counters are reset before the arguments are checked, so even a refused call leaves a clean
    // record.
    record.peak_decoded_bytes = 0;
    record.peak_cache_bytes = 0;
    record.skipped_over_budget = 0;
    record.cache_resets = 0;
    record.skipped_too_large = 0;
    // The unsigned cast rejects negative levels too: -1 becomes a value of 4 or more, so only 0 to
    // 3 pass.
    if (input_path == nullptr || output_path == nullptr || static_cast<unsigned int>(level) >= 4) {
        brimvaler_pdf::copyMessage("invalid PDF optimizer arguments", message, message_length);
        return 0;
    }
    // Every exception stops here and becomes 0 with its text, so none crosses the C boundary.
    try {
        brimvaler_pdf::optimize(input_path, output_path, level, record);
        return 1;
    } catch (const std::exception& error) {
        brimvaler_pdf::copyMessage(error.what(), message, message_length);
    } catch (...) {
        brimvaler_pdf::copyMessage("unknown qpdf failure", message, message_length);
    }
    return 0;
}
