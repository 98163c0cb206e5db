/*
 * Reads and writes records of the levels at which a document's media members were already
 * produced. read gathers lines from the document's own attribute, from its generation mark and
 * from each media member's ZIP comment or package file attribute. It merges them through
 * parseLine, keeping the highest level per digest, then restricts them to the digests of the
 * current media. lines, stampComment and writeDocumentAttribute produce what is stored, all in the
 * single "level:digest" form of lineFor, which parseLine reads back.
 */
#include "engine/documents/office_resource_marker.h"

#include <algorithm>

#include "engine/common/utf8.h"
#include "engine/formats/documents/office_container.h"
#include "engine/documents/office_compressor.h"
#include "engine/documents/office_mark_text.h"
#include "engine/files/file_version.h"
#include "engine/files/generation_marker.h"
#include "platform/fs/extended_attributes.h"

namespace zorvane {
namespace {

// The same attribute name serves the document and each member file of a package.
std::string attributeName() {
    return GenerationMarker::diskName(GenerationMarker::Kind::officeResources);
}

// For example, "hard:" followed by the digest text; parseLine accepts exactly this form, so
// generated lines go through the same parsing as stored ones.
std::string lineFor(CompressionLevel level, std::string_view digest) {
    return std::string(level.rawValue()) + ":" + std::string(digest);
}

}  // namespace

// Empty values, values over 2,097,152 bytes and invalid UTF-8 give none; a value of exactly the
// maximum length is accepted.
std::optional<std::string> OfficeResourceMarker::attributeText(std::span<const std::uint8_t> value) {
    if (value.empty() || value.size() > maximumAttributeLength || !isValidUTF8(value)) return std::nullopt;
    return std::string(value.begin(), value.end());
}

std::optional<std::string> OfficeResourceMarker::readAttribute(const std::filesystem::path& url) {
    const auto value = platform::fs::readExtendedAttribute(attributeName(), url);
    if (!value) return std::nullopt;
    return attributeText(*value);
}

// Requires exactly two parts, a hex digest and a known level word. The tests show that repeated
// colons yield no empty parts and that upper-case digits pass, with the digest stored as written.
// A new digest is added; an existing one is raised only, so light, then hard, then optimal leaves
// hard.
void OfficeResourceMarker::parseLine(std::string_view line, Levels& levels) {
    const auto parts = office_mark_text::parts(line);
    if (parts.size() != 2 || !office_mark_text::isHexDigest(parts[1])) return;
    const auto level = CompressionLevel::fromRawValue(parts[0]);
    if (!level) return;
    auto [entry, added] = levels.try_emplace(std::string(parts[1]), *level);
    if (!added && entry->second < *level) entry->second = *level;
}

// The split is done by splitTrailingRecord on memberRecord. In the tests, a comment holding two
// records counts only by the last one.
std::optional<std::pair<OfficeResourceMarker::Bytes, std::string>> OfficeResourceMarker::findRecord(
    std::span<const std::uint8_t> bytes) {
    return splitTrailingRecord(bytes, memberRecord);
}

// Keeps the entries whose digest text is in digests, compared exactly.
OfficeResourceMarker::Levels OfficeResourceMarker::restrict(const Levels& levels,
                                                            const std::set<std::string>& digests) {
    Levels kept;
    for (const auto& [digest, level] : levels)
        if (digests.contains(digest)) kept.emplace(digest, level);
    return kept;
}

OfficeResourceMarker::Levels OfficeResourceMarker::read(const std::filesystem::path& url,
                                                        const OfficeDescriptor& descriptor) {
    Levels levels;
    if (const auto text = readAttribute(url)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            // find returns npos when no line feed remains, so end becomes the rest's size. Empty
            // lines, as in "a\n\nb", are skipped.
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            if (end > 0) parseLine(rest.substr(0, end), levels);
            // Capped so the last line, which has no line feed, empties rest instead of overrunning
            // it.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }

    // Only media names that have a hash contribute a digest.
    std::set<std::string> digests;
    for (const auto& name : descriptor.media)
        if (const auto found = descriptor.hashes.find(name); found != descriptor.hashes.end())
            digests.insert(sha256HexString(found->second));
    // Every current media member counts as done at the level of the document's own mark.
    if (const auto level = OfficeCompressor::readOfficeMarker(url, descriptor))
        for (const auto& digest : digests) parseLine(lineFor(*level, digest), levels);

    // Opening the container is the step that can throw; reading a missing document throws
    // std::system_error in the tests.
    const auto container = OfficeContainer::open(url);
    if (const DocumentZIP* archive = container.zip()) {
        for (const auto& entry : archive->entries()) {
            if (!descriptor.media.contains(entry.name)) continue;
            // Only media entries are read, so a record in a non-media member's comment never
            // counts.
            if (const auto record = findRecord(entry.comment)) parseLine(record->second, levels);
        }
    } else {
        for (const auto& name : descriptor.media)
            if (const auto text = readAttribute(url / name)) parseLine(*text, levels);
    }
    // Drops digests of pictures no longer in the document, stale records, and digests of non-media
    // members.
    return restrict(levels, digests);
}

// A media name is skipped when it has no hash or its digest has no level. The result is keyed by
// member name in MemberNameOrder.
OfficeResourceMarker::Lines OfficeResourceMarker::lines(const Levels& levels,
                                                        const decltype(OfficeDescriptor::hashes)& hashes,
                                                        const decltype(OfficeDescriptor::media)& media) {
    Lines lines;
    for (const auto& name : media) {
        const auto digest = hashes.find(name);
        if (digest == hashes.end()) continue;
        const std::string hex = sha256HexString(digest->second);
        if (const auto level = levels.find(hex); level != levels.end())
            lines.emplace(name, lineFor(level->second, hex));
    }
    return lines;
}

OfficeResourceMarker::Bytes OfficeResourceMarker::stampComment(std::span<const std::uint8_t> comment,
                                                               std::string_view line) {
    Bytes stamped(comment.begin(), comment.end());
    // A trailing record that parses as a valid line is cut off, and only the bytes before it are
    // kept. A damaged one stays, so "note", a record marker and "damaged" become that text with
    // the new record appended.
    if (const auto record = findRecord(comment)) {
        Levels parsed;
        parseLine(record->second, parsed);
        if (!parsed.empty()) stamped = record->first;
    }
    stamped.insert(stamped.end(), memberRecord.begin(), memberRecord.end());
    stamped.insert(stamped.end(), line.begin(), line.end());
    return stamped;
}

bool OfficeResourceMarker::writeAttribute(std::string_view text, const std::filesystem::path& url) {
    // True only when the platform call returns 0.
    return platform::fs::writeExtendedAttribute(attributeName(), Bytes(text.begin(), text.end()), url) == 0;
}

void OfficeResourceMarker::writeDocumentAttribute(const Levels& levels, const std::filesystem::path& url,
                                                  const OfficeDescriptor& descriptor) {
    std::vector<std::string> sorted;
    for (auto& [name, line] : lines(levels, descriptor.hashes, descriptor.media)) sorted.push_back(line);
    // Sorted so the same levels always produce the same attribute text; the write result is
    // discarded.
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& line : sorted) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    writeAttribute(text, url);
}

}  // namespace zorvane
