#pragma once

// What a PDF holds (pages and outline) and the comparison of a compressed PDF with its original.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/vocabulary/compression_level.h"

namespace zorvane {

struct PDFDescriptor {};

class PDFInspector {
public:
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t {
            notPDF,
            encrypted,
            empty,
            signedDocument,
            pageUnavailable,
            cannotRender
        };

        static Failure notPDF() { return Failure(Case::notPDF, 0); }
        static Failure encrypted() { return Failure(Case::encrypted, 0); }
        static Failure empty() { return Failure(Case::empty, 0); }
        // A page carries a signature widget.
        static Failure signedDocument() { return Failure(Case::signedDocument, 0); }
        static Failure pageUnavailable(std::int64_t index) { return Failure(Case::pageUnavailable, index); }
        static Failure cannotRender(std::int64_t index) { return Failure(Case::cannotRender, index); }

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
    // Cancelled when stopped.
    static PDFDescriptor describe(const std::filesystem::path& url);

    // The first difference of the candidate from the original as a short phrase (page count,
    // outline, boxes, rotation, text, annotations or form fields, rendering beyond the level's
    // threshold), or none when the candidate is acceptable. Does not throw.
    static std::optional<std::string> compare(const PDFDescriptor& candidate, CompressionLevel level,
                                              const PDFDescriptor& original);
};

}  // namespace zorvane
