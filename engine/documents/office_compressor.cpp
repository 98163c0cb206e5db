/*
 * Reads and writes the generation mark, the text "level:fingerprint". writeOfficeMarker puts it in
 * an extended attribute and, for a ZIP document, also as a trailing record of the archive comment,
 * patched in place so only the end record changes. readOfficeMarker gathers the mark from both
 * places and keeps the highest level whose fingerprint matches the descriptor's.
 * splitTrailingRecord and isValidMarkerPayload let both sides find and check the record, so a
 * rewrite replaces a valid old record instead of stacking another.
 */
#include "engine/documents/office_compressor.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/common/utf8.h"
#include "engine/formats/documents/document_zip.h"
#include "engine/documents/office_mark_text.h"
#include "engine/files/generation_marker.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixed length of the ZIP end-of-central-directory record; its 2-byte comment length sits at
// offset 20, followed by the comment.
constexpr std::size_t kEndRecordLength = 22;

std::string attributeName() {
    return GenerationMarker::diskName(GenerationMarker::Kind::office);
}

// The level of a mark text made for this fingerprint, or none.
std::optional<CompressionLevel> levelOf(std::string_view text, const std::string& fingerprint) {
    // Exactly two parts with a matching fingerprint: "hard:<fp>" gives hard; a mark for another
    // fingerprint or with a third part gives none.
    const auto parts = office_mark_text::parts(text);
    if (parts.size() != 2 || parts[1] != fingerprint) return std::nullopt;
    return CompressionLevel::fromRawValue(parts[0]);
}

[[noreturn]] void throwErrno(const std::filesystem::path& url, const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + url.string());
}

void rewriteComment(const std::filesystem::path& url, const DocumentZIP& archive, const Bytes& comment) {
    const std::uint64_t size = archive.bytes().size();
    // Start of the end record: for a 1000-byte file with a 90-byte comment, 1000 - 90 - 22 = 888,
    // so the length field is at 908.
    const std::uint64_t end = size - archive.comment().size() - kEndRecordLength;
    const auto fd = platform::fs::openRegularFileForUpdate(url);
    // The end record's place holds only for the archive that was read.
    if (static_cast<std::uint64_t>(platform::fs::statDescriptor(fd.get()).size) != size)
        throw DocumentZIP::Failure::malformed();
    Bytes tail;
    // The 2-byte little-endian length and the new comment overwrite the old length field and
    // comment in one write.
    appendLittleEndian(comment.size(), 2, tail);
    tail.insert(tail.end(), comment.begin(), comment.end());
    platform::fs::writeAllAt(fd.get(), tail.data(), tail.size(), end + 20);
    // Cuts the file right after the new comment, dropping leftover bytes when the new comment is
    // shorter than the old one.
    if (::ftruncate(fd.get(), static_cast<off_t>(end + kEndRecordLength + comment.size())) != 0)
        throwErrno(url, "truncate");
    // Flushed so the mark is on disk before the call returns.
    if (::fsync(fd.get()) != 0) throwErrno(url, "synchronize");
}

}  // namespace

std::optional<std::pair<Bytes, std::string>> splitTrailingRecord(std::span<const std::uint8_t> data,
                                                                 std::string_view marker) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The last occurrence, so a record appended after an author's text or an older invalid record
    // is the one found.
    const std::size_t at = text.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const auto payload = data.subspan(at + marker.size());
    if (!isValidUTF8(payload)) return std::nullopt;
    return std::pair{Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at)),
                     std::string(payload.begin(), payload.end())};
}

bool OfficeCompressor::isValidMarkerPayload(std::string_view text) {
    const auto parts = office_mark_text::parts(text);
    return parts.size() == 2 && CompressionLevel::fromRawValue(parts[0]) &&
           office_mark_text::isHexDigest(parts[1]);
}

std::optional<CompressionLevel> OfficeCompressor::readOfficeMarker(
    const std::filesystem::path& url, const OfficeDescriptor& descriptor) noexcept {
    std::optional<CompressionLevel> best;
    // Keeps the highest level over every source that matched.
    const auto consider = [&](std::string_view text) {
        if (auto level = levelOf(text, descriptor.fingerprint); level && (!best || *level > *best))
            best = level;
    };
    try {
        // An attribute is considered only when it is 1 to 255 bytes and valid UTF-8; levelOf then
        // checks its fingerprint.
        if (auto value = platform::fs::readExtendedAttribute(attributeName(), url);
            value && !value->empty() && value->size() <= maximumAttributeLength && isValidUTF8(*value)) {
            consider(std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
        }
        // A package is a folder and has no archive comment; only the attribute marks it.
        if (!descriptor.package) {
            try {
                const auto archive = DocumentZIP::open(url);
                if (auto record = splitTrailingRecord(archive.comment(), markerRecord);
                    record && isValidMarkerPayload(record->second)) {
                    consider(record->second);
                }
            } catch (const std::exception&) {
                // An archive that cannot be read holds no mark.
            }
        }
    } catch (...) {
        // Allocation failures included: a mark that cannot be read is no mark.
    }
    return best;
}

void OfficeCompressor::writeOfficeMarker(const std::filesystem::path& url, const OfficeDescriptor& descriptor,
                                         CompressionLevel level) {
    const std::string text = std::string(level.rawValue()) + ":" + descriptor.fingerprint;
    if (!descriptor.package) {
        const auto archive = DocumentZIP::open(url);
        Bytes comment = archive.comment();
        // Only a valid old record is dropped; anything else in the comment stays in front of the
        // new record.
        if (auto record = splitTrailingRecord(comment, markerRecord);
            record && isValidMarkerPayload(record->second))
            comment = std::move(record->first);
        comment.insert(comment.end(), markerRecord.begin(), markerRecord.end());
        comment.insert(comment.end(), text.begin(), text.end());
        // Checked before any write, so an overlong comment leaves the file as it was.
        if (comment.size() > maximumCommentLength) throw DocumentZIP::Failure::limitExceeded();
        rewriteComment(url, archive, comment);
    }
    const int error =
        platform::fs::writeExtendedAttribute(attributeName(), Bytes(text.begin(), text.end()), url);
    // For a ZIP document a failed attribute is not an error, since the comment record already
    // carries the mark.
    if (error != 0 && descriptor.package) throw DocumentZIP::Failure::unsupported();
}

}  // namespace zorvane
