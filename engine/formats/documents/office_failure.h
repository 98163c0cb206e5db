#pragma once

// The refusals of Office and iWork inspection and of the checks on a compressed document and its
// media. It is the error type of OfficeInspector and of the media checks beside the opacity test.

#include <cstdint>
#include <exception>

namespace zorvane {

class OfficeFailure : public std::exception {
public:
    // protectedDocument and signedDocument: "protected" and "signed" are C++ keywords.
    enum class Case : std::uint8_t { protectedDocument, signedDocument, unsupported, changed, invalidMedia };

    explicit OfficeFailure(Case kind) noexcept : kind_(kind) {}
    // An iWork password package.
    static OfficeFailure protectedDocument() noexcept { return OfficeFailure(Case::protectedDocument); }
    // A digital signature.
    static OfficeFailure signedDocument() noexcept { return OfficeFailure(Case::signedDocument); }
    // Not of the expected kind, linked to outside or missing remote data, under collaboration,
    // or not every replaced resource re-referenced.
    static OfficeFailure unsupported() noexcept { return OfficeFailure(Case::unsupported); }
    // The original changed, or the candidate differs in more than its media.
    static OfficeFailure changed() noexcept { return OfficeFailure(Case::changed); }
    // A recompressed picture or video no longer matches its original.
    static OfficeFailure invalidMedia() noexcept { return OfficeFailure(Case::invalidMedia); }

    Case kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const OfficeFailure& other) const noexcept { return kind_ == other.kind_; }

private:
    Case kind_;
};

}  // namespace zorvane
