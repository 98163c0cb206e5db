#pragma once

// What an Office or iWork document holds, as far as the file-safety layer needs it.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/documents/formats/office_descriptor.h"
#include "engine/documents/formats/office_format.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

class OfficeInspector {
public:
    // Inspects a document (file or folder package). Throws when it cannot be inspected or is of a
    // refused kind.
    static OfficeDescriptor inspect(const std::filesystem::path& url, OfficeFormat format);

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
