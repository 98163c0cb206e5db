#pragma once

// The Office and iWork compressor's generation marker: the level a document was compressed at and
// the content it was compressed for. It lives in the extended attribute
// "com.brimvaler.officeOptimization" and, for ZIP documents, also in a record at the very end of
// the archive comment ("\nBrimvalerOffice1:" and the mark), both holding the level word, ":" and
// the document's fingerprint. Writing it never changes the fingerprint.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/documents/formats/office_descriptor.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

// The bytes before the last occurrence of marker in data and the text after it to the end; none
// when the marker does not occur or that text is not valid UTF-8.
std::optional<std::pair<std::vector<std::uint8_t>, std::string>> splitTrailingRecord(
    std::span<const std::uint8_t> data, std::string_view marker);

class OfficeCompressor {
public:
    static constexpr std::string_view markerRecord = "\nBrimvalerOffice1:";
    // The whole archive comment, record included, fits the end record's 16-bit length.
    static constexpr std::size_t maximumCommentLength = 65'535;
    // An attribute outside 1 to 255 bytes is no mark.
    static constexpr std::size_t maximumAttributeLength = 255;

    // The highest level at which this very content was marked, from the attribute or the comment
    // record, either alone being enough; none when neither holds a mark for the descriptor's
    // fingerprint. Never throws.
    static std::optional<CompressionLevel> readOfficeMarker(const std::filesystem::path& url,
                                                            const OfficeDescriptor& descriptor) noexcept;

    // Marks the document at url, whose descriptor is given, as done at level. A ZIP document's
    // comment record is replaced in place (only the end record and the comment are rewritten; an
    // invalid old record stays in front of the new one), then the attribute is set. Throws the
    // archive reader's errors, DocumentZIP::Failure limitExceeded when the comment would exceed
    // 65,535 bytes (the file untouched), the file's std::system_error, and for a folder package
    // DocumentZIP::Failure unsupported when the attribute cannot be set (a ZIP document's comment
    // carries the mark then).
    static void writeOfficeMarker(const std::filesystem::path& url, const OfficeDescriptor& descriptor,
                                  CompressionLevel level);

    // Two parts when split at ":" (empty parts dropped): a level word, and 64 hexadecimal digits.
    static bool isValidMarkerPayload(std::string_view text);
};

}  // namespace zorvane
