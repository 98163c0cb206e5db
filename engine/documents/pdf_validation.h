#pragma once

// Describing a PDF (pages, boxes, text, annotations and form fields, small renders, outline) and
// judging a compressed PDF against its original.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/documents/pdf_descriptor.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

class PDFInspector {
public:
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t {
            pageUnavailable,
            cannotRender,
            notPDF,
            encrypted,
            signedDocument,
            empty
        };

        static Failure pageUnavailable(std::int64_t index) { return Failure(Case::pageUnavailable, index); }
        static Failure cannotRender(std::int64_t index) { return Failure(Case::cannotRender, index); }
        static Failure notPDF() { return Failure(Case::notPDF, 0); }
        static Failure encrypted() { return Failure(Case::encrypted, 0); }
        // A page carries a signature field, signed or not.
        static Failure signedDocument() { return Failure(Case::signedDocument, 0); }
        static Failure empty() { return Failure(Case::empty, 0); }

        Case kind() const { return kind_; }
        // The page of pageUnavailable and cannotRender.
        std::int64_t pageIndex() const { return pageIndex_; }
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const Failure& other) const {
            return kind_ == other.kind_ && pageIndex_ == other.pageIndex_;
        }

    private:
        Failure(Case kind, std::int64_t pageIndex);
        Case kind_;
        std::int64_t pageIndex_;
        std::string description_;
    };

    // Opens and describes a PDF, checking for cancellation before each page. Throws Failure, or
    // platform::Cancelled when stopped.
    static PDFDescriptor describe(const std::filesystem::path& url);
    // The same, telling `beforePage` the index and the page count before each page.
    using PageProgress = std::function<void(std::size_t index, std::size_t count)>;
    static PDFDescriptor describe(const std::filesystem::path& url, const PageProgress& beforePage);
    // The same for a file the caller has opened and checked; a copy of the descriptor is read.
    static PDFDescriptor describe(int descriptor, const PageProgress& beforePage);

    // The largest accepted preview difference of a page at each level (light, optimal, hard).
    static constexpr std::array<double, 3> renderThresholds{0.08, 0.14, 0.24};
    static double renderThreshold(CompressionLevel level) { return renderThresholds[level]; }

    // The first difference of the candidate from the original as a short phrase (page count,
    // outline, then page by page: boxes, rotation, label, text, annotations or form fields,
    // rendering beyond the level's threshold), or none when the candidate is acceptable. Pure.
    static std::optional<std::string> compare(const PDFDescriptor& candidate, CompressionLevel level,
                                              const PDFDescriptor& original);
};

}  // namespace zorvane
