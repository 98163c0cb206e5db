#pragma once

// The result checks of the media work above this layer, as the file replacer's per-kind entries
// call them. This layer only passes the PDF and video descriptors through; the document and video
// work make and read them. An empty check fails closed: it throws "The … checks are not available
// yet", so no candidate passes a check that does not exist.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/formats/documents/office_descriptor.h"
#include "engine/formats/documents/office_format.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/image_format.h"

namespace zorvane {

struct PDFDescriptor;    // what a PDF holds (pages, boxes, text, outline, small renders)
struct VideoDescriptor;  // what a video holds (tracks, timing, frame size, codecs)

// A PDF refused for what it is rather than for damage. The PDF inspection reports its encrypted
// and signed cases through this type, and a page that draws more forms than the per-page budget,
// `maximum`.
class PDFRefusal : public std::exception {
public:
    enum class Case : std::uint8_t { encrypted, signedDocument, pageTooComplex };

    explicit PDFRefusal(Case kind, std::int64_t maximum = 0) : kind_(kind), maximum_(maximum) {}
    Case kind() const { return kind_; }
    std::int64_t maximum() const { return maximum_; }
    const char* what() const noexcept override {
        switch (kind_) {
            case Case::encrypted:
                return "The PDF is encrypted";
            case Case::signedDocument:
                return "The PDF is signed";
            case Case::pageTooComplex:
                break;
        }
        return "A page of the PDF draws too many forms";
    }

private:
    Case kind_;
    std::int64_t maximum_;
};

struct ReplacementChecks {
    using Path = std::filesystem::path;

    // The deep comparison of an image candidate with its original (orientation, frames, colour,
    // alpha, animation). Throws CompressionError (or another error) to reject; returns to accept.
    std::function<void(const Path& original, const Path& candidate, ImageFormat expected,
                       CompressionLevel level)>
        validateImageResult;

    // Describes a PDF. Throws PDFRefusal for an encrypted or signed document, platform::Cancelled
    // when stopped, CompressionError for a failure that has its case (a document over the PDF
    // work's budget), and any other error for a document it cannot open or read.
    std::function<std::shared_ptr<const PDFDescriptor>(const Path& url)> describePDF;
    // The first difference of the candidate from the original as a short phrase, or none when
    // the candidate is acceptable at the level. Does not throw.
    std::function<std::optional<std::string>(const PDFDescriptor& candidate, CompressionLevel level,
                                             const PDFDescriptor& original)>
        comparePDF;

    // Parses an SVG document's bytes; throws when they are not a well-formed SVG document.
    std::function<void(std::span<const std::uint8_t> bytes)> readSVGStructure;
    // Compares structure and drawing of two SVG files; throws when they differ or cannot be read,
    // platform::Cancelled when stopped.
    std::function<void(const Path& original, const Path& candidate)> compareSVG;

    // Inspects an Office or iWork document (file or folder package); throws when it cannot be
    // inspected or is of a refused kind. Its fingerprint changes whenever any member changes.
    std::function<OfficeDescriptor(const Path& url, OfficeFormat format)> inspectOffice;
    // Inspects the document again and returns when its fingerprint equals the given one; throws
    // CompressionError resultDocumentChanged(url, "The source changed while it was being
    // compressed") without a fingerprint or when they differ; inspection errors pass through.
    std::function<void(const Path& url, OfficeFormat format, const std::optional<std::string>& fingerprint)>
        verifyOfficeUnchanged;

    // Inspects a video; throws when it cannot, platform::Cancelled when stopped.
    std::function<std::shared_ptr<const VideoDescriptor>(const Path& url)> inspectVideo;
    // The first unacceptable change from the original to the candidate as a short phrase, or none.
    // Does not throw.
    std::function<std::optional<std::string>(const VideoDescriptor& original,
                                             const VideoDescriptor& candidate)>
        videoChangeExplanation;

    // Validates an audio candidate against its original (container, properties, metadata, a full
    // decode); throws to reject, platform::Cancelled when stopped.
    std::function<void(const Path& original, const Path& candidate)> validateAudioCandidate;
};

}  // namespace zorvane
