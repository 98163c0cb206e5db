#pragma once

// The levels at which the media members of an Office or iWork document were already produced, so
// that a later run does not re-encode a picture this program made at the same or a harder level.
// Each produced member is recorded by the SHA-256 of its bytes: a line (level word, ":", 64
// lower-case hexadecimal digits) in the member's ZIP comment after "\nBrimvalerResource1:", in
// the attribute "com.brimvaler.officeResources" of a package's member file, and as a list of lines
// in the same attribute of the document itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/formats/documents/office_descriptor.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

class OfficeResourceMarker {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Digest text to the highest level recorded for it.
    using Levels = std::map<std::string, CompressionLevel>;
    // Member name to its line.
    using Lines = std::map<std::string, std::string, MemberNameOrder>;

    static constexpr std::string_view memberRecord = "\nBrimvalerResource1:";
    // Attributes outside 1 byte to 2 MiB count as absent.
    static constexpr std::size_t maximumAttributeLength = 2'097'152;

    // Every record of the document: its own attribute's lines, every current media member at the
    // level of the document's generation mark, and the records of the media members (comments of
    // a ZIP archive, attributes of a package's files), restricted to the digests of the media
    // members the document holds now. Damaged records are skipped; only opening the container can
    // fail, with its errors.
    static Levels read(const std::filesystem::path& url, const OfficeDescriptor& descriptor);

    // The line of every media member whose digest has a level.
    static Lines lines(const Levels& levels, const decltype(OfficeDescriptor::hashes)& hashes,
                       const decltype(OfficeDescriptor::media)& media);

    // The comment with its valid trailing record replaced by one for line (a damaged record is kept
    // and the new one follows it).
    static Bytes stampComment(std::span<const std::uint8_t> comment, std::string_view line);

    // Sets the attribute of the item at url (never through a link); whether that worked.
    static bool writeAttribute(std::string_view text, const std::filesystem::path& url);

    // The sorted lines of the document's media, joined by line feeds, as the document's attribute;
    // a failure is not reported.
    static void writeDocumentAttribute(const Levels& levels, const std::filesystem::path& url,
                                       const OfficeDescriptor& descriptor);

    // The attribute's text, or none when it is absent, unreadable, outside the size bounds or not
    // UTF-8.
    static std::optional<std::string> readAttribute(const std::filesystem::path& url);
    // The text of an attribute value under the same rules.
    static std::optional<std::string> attributeText(std::span<const std::uint8_t> value);
    // Enters a valid line into levels (a higher level already there stays); others are ignored.
    static void parseLine(std::string_view line, Levels& levels);
    // The bytes before the last record and the record's text.
    static std::optional<std::pair<Bytes, std::string>> findRecord(std::span<const std::uint8_t> bytes);
    // Only the entries for these digests.
    static Levels restrict(const Levels& levels, const std::set<std::string>& digests);
};

}  // namespace zorvane
