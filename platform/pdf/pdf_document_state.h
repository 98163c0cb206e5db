#pragma once

// The libraries' handles behind a Document; only the layer's own sources include this.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.h"
#include "platform/pdf/pdf_document.h"

namespace platform::pdf::detail {

// Poppler keeps process-wide state (fonts, caches, its error hook); every call into it, including
// the destruction of its objects, holds this one lock.
std::unique_lock<std::mutex> lockPoppler();

struct PopplerDeleter {
    void operator()(poppler::document* document) const;
    void operator()(poppler::page* page) const;
};

// Library failures while reading become Error unreadable; our own errors pass through.
template <class F>
auto guarded(F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& error) {
        throw Error(Error::Kind::unreadable, error.what());
    }
}

}  // namespace platform::pdf::detail

namespace platform::pdf {

struct Document::State {
    fs::UniqueFd file;
    // qpdf's repair of a damaged file, which poppler reads instead of the file; empty otherwise.
    fs::UniqueFd repaired;
    std::unique_ptr<QPDF> qpdf;
    std::vector<QPDFPageObjectHelper> pages;
    std::map<QPDFObjGen, std::size_t> pageIndexes;
    std::unique_ptr<poppler::document, detail::PopplerDeleter> poppler;
    std::size_t popplerPageCount = 0;
    // Loaded on first use; destroyed before the poppler document above.
    mutable std::vector<std::unique_ptr<poppler::page, detail::PopplerDeleter>> popplerPages;

    // The poppler page at an index, loading it once; null when poppler has none there.
    poppler::page* popplerPage(std::size_t index) const;
};

}  // namespace platform::pdf
