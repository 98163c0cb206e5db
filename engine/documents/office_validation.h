#pragma once

// What an Office or iWork document holds, and the checks that refuse documents the engine must not
// rewrite: signed, password-protected, linked to outside data, under live collaboration, or not
// of the kind they were scheduled as.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/documents/formats/office_descriptor.h"
#include "engine/documents/formats/office_format.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

class OfficeInspector {
public:
    // The refusals of inspection and of the result checks.
    class Failure : public std::exception {
    public:
        // protectedDocument and signedDocument: "protected" and "signed" are C++ keywords.
        enum class Case : std::uint8_t {
            protectedDocument,
            signedDocument,
            unsupported,
            changed,
            invalidMedia
        };

        explicit Failure(Case kind) noexcept : kind_(kind) {}
        // An iWork password package.
        static Failure protectedDocument() noexcept { return Failure(Case::protectedDocument); }
        // A digital signature.
        static Failure signedDocument() noexcept { return Failure(Case::signedDocument); }
        // Not of the expected kind, linked to outside or missing remote data, under collaboration,
        // or not every replaced resource re-referenced.
        static Failure unsupported() noexcept { return Failure(Case::unsupported); }
        // The original changed, or the candidate differs in more than its media.
        static Failure changed() noexcept { return Failure(Case::changed); }
        // A recompressed picture or video no longer matches its original.
        static Failure invalidMedia() noexcept { return Failure(Case::invalidMedia); }

        Case kind() const noexcept { return kind_; }
        const char* what() const noexcept override;
        bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_; }

    private:
        Case kind_;
    };

    // Describes a document (file or folder package) expected to be of format: the SHA-256 of every
    // member, the media members, the fingerprint, the size. Reads only. Throws Failure
    // (signedDocument, protectedDocument, unsupported), the container's and the XML reader's
    // DocumentZIP::Failure, the property-list reader's error, file-system errors, and
    // platform::Cancelled (tested before each member).
    static OfficeDescriptor inspect(const std::filesystem::path& url, OfficeFormat format);

    // SHA-256 over, for each member in member-name order, its name's UTF-8 bytes, one zero byte and
    // its 32 digest bytes; as 64 lower-case hexadecimal digits.
    static std::string fingerprint(const decltype(OfficeDescriptor::hashes)& hashes);

    // Inspects the document again and returns when its fingerprint equals the given one. Throws
    // CompressionError resultDocumentChanged(url, "The source changed while it was being
    // compressed") without a fingerprint or when they differ; errors of inspect pass through.
    static void verifyUnchanged(const std::filesystem::path& url, OfficeFormat format,
                                const std::optional<std::string>& fingerprint);

    // Inspects the candidate and compares it with the original's descriptor (members and media).
    // Returns when it is acceptable; throws otherwise, and Cancelled when stopped.
    static void validate(const OfficeDescriptor& original, const std::filesystem::path& candidate,
                         CompressionLevel level);
};

}  // namespace zorvane
