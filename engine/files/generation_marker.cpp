/*
 * Marks a file as optimised by writing a record into it, framed so that the file's own format
 * skips it, and checks that mark later. The record text names the kind, the compression level and
 * the SHA-256 of the file without the record. It is framed as a PDF comment line, a WebM Void
 * element, a PNG chunk placed before IEND, a GIF comment extension placed before the trailer, or,
 * for the other kinds, an ISO base media free box. readGenerationMarker finds the framing in the
 * file's last 512 bytes and returns the element's byte range, and verify recomputes the digest
 * with that range left out. write first cuts out an older record of its kind, digests what
 * remains, writes the trailer, flushes, and copies the record into an extended attribute.
 */
#include "engine/files/generation_marker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/common/raw_values.h"
#include "engine/common/utf8.h"
#include "engine/files/file_attributes.h"
#include "engine/files/file_version.h"
#include "engine/files/generation_marker_record.h"
#include "engine/formats/images/gif_error.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "engine/formats/video-containers/ebml.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace zorvane {
namespace {

using K = GenerationMarker::Kind;
// Maps each kind to its raw value. The raw value is also the second field of a record and, with
// "user." in front, the extended attribute name.
constexpr RawValueTable<K::Value, 9> kKinds{{
    {K::office, "com.brimvaler.officeOptimization"},
    {K::officeResources, "com.brimvaler.officeResources"},
    {K::pdf, "com.brimvaler.pdfOptimization"},
    {K::audio, "com.brimvaler.audioOptimization"},
    {K::video, "com.brimvaler.videoOptimization"},
    {K::webm, "com.brimvaler.webmOptimization"},
    {K::png, "com.brimvaler.pngOptimization"},
    {K::heic, "com.brimvaler.heicOptimization"},
    {K::gif, "com.brimvaler.gifOptimization"},
}};

using Bytes = std::vector<std::uint8_t>;
using Record = detail::GenerationMarkerRecord;

// Only this much of a file's end is searched for a record.
constexpr std::uint64_t kTailLength = 512;
// Every record starts with this text. The reader searches for it joined to the kind and a bar.
constexpr std::string_view kRecordPrefix = "Brimvaler2|";
// The lower-case first letter marks this chunk type as ancillary under the PNG standard, so
// decoders may skip the chunk.
constexpr std::string_view kPNGChunkType = "bvMk";
// A complete empty IEND chunk (length, type and CRC). It is written back after an older PNG record
// is cut off together with the IEND that followed it.
constexpr std::array<std::uint8_t, 12> kIENDChunk{0x00, 0x00, 0x00, 0x00, 'I',  'E',
                                                  'N',  'D',  0xAE, 0x42, 0x60, 0x82};
constexpr std::uint8_t kGIFTrailer = 0x3B;
constexpr std::uint8_t kEBMLVoidID = 0xEC;

// The office kinds have raw values but get no trailer: readGenerationMarker returns none for them,
// and write stops before writing anything.
bool isOfficeKind(GenerationMarker::Kind kind) {
    return kind == GenerationMarker::Kind::office || kind == GenerationMarker::Kind::officeResources;
}

// Reads four bytes starting at at, most significant byte first. The caller must make sure at + 4
// lies inside the span.
std::uint32_t bigEndianUInt32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Returns false, instead of reading out of range, when the text would run past the end.
bool bytesEqual(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
    return at + text.size() <= bytes.size() &&
           std::equal(text.begin(), text.end(), bytes.begin() + at,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// "Brimvaler2|kind|level|digest"
std::string recordText(GenerationMarker::Kind kind, CompressionLevel level, std::string_view digest) {
    // For example, pdf gives "Brimvaler2|com.brimvaler.pdfOptimization|", then the level word, a
    // bar and the digest.
    std::string text(kRecordPrefix);
    text.append(kind.rawValue()).append("|").append(level.rawValue()).append("|").append(digest);
    return text;
}

// The fields of a record text, or none when it is not one: valid UTF-8 that splits at "|" (empty
// fields dropped) into exactly four fields, a level word third and 64 characters fourth.
std::optional<Record> parseRecord(std::span<const std::uint8_t> text) {
    if (!isValidUTF8(text)) return std::nullopt;
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // The loop runs once more with start at the end, so a last field without a trailing bar is
    // still taken and a final bar adds nothing: "a||b|" yields a and b.
    while (start <= view.size()) {
        const auto bar = std::min(view.find('|', start), view.size());
        if (bar > start) fields.push_back(view.substr(start, bar - start));
        start = bar + 1;
    }
    // The first two fields are not checked here, because the caller found the prefix with its kind
    // right at the start of this text.
    if (fields.size() != 4) return std::nullopt;
    auto level = CompressionLevel::fromRawValue(fields[2]);
    if (!level) return std::nullopt;
    // Counts characters, not bytes: every byte that is not a UTF-8 continuation byte starts a
    // character.
    const auto characters = std::count_if(fields[3].begin(), fields[3].end(), [](char c) {
        return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    });
    if (characters != 64) return std::nullopt;
    // The range is left empty; the reader fills it in once it knows where the element sits.
    return Record{*level, std::string(fields[3]), {}};
}

// The trailer element of a record, byte for byte.
Bytes trailerBytes(GenerationMarker::Kind kind, const std::string& record) {
    const auto n = record.size();
    Bytes bytes;
    switch (kind) {
        // A comment line made of a newline, a percent sign, the record and a newline: n + 3 bytes.
        case GenerationMarker::Kind::pdf:
            bytes.push_back(0x0A);
            bytes.push_back('%');
            bytes.insert(bytes.end(), record.begin(), record.end());
            bytes.push_back(0x0A);
            break;
        case GenerationMarker::Kind::webm: {
            bytes.push_back(kEBMLVoidID);
            // Always two bytes wide, never the shortest form: the reader insists on it.
            const auto size = EBML::encodeSize(n, 2, false);
            bytes.insert(bytes.end(), size.begin(), size.end());
            bytes.insert(bytes.end(), record.begin(), record.end());
            break;
        }
        // The chunk as PNGChunk frames it, minus the signature that assemble puts in front.
        case GenerationMarker::Kind::png: {
            const PNGChunk chunk{std::string(kPNGChunkType), Bytes(record.begin(), record.end())};
            auto stream = PNGChunk::assemble(std::span(&chunk, 1));
            bytes.assign(stream.begin() + PNGChunk::signature.size(), stream.end());
            break;
        }
        // A comment extension that holds the record in one sub-block whose length byte is n,
        // followed by the zero terminator and the trailer byte again. write throws for records
        // over 255 bytes before any of these bytes are written.
        case GenerationMarker::Kind::gif:
            bytes = {0x21, 0xFE, static_cast<std::uint8_t>(n)};
            bytes.insert(bytes.end(), record.begin(), record.end());
            bytes.push_back(0x00);
            bytes.push_back(kGIFTrailer);
            break;
        // The size counts the 8 header bytes too, so a 120-byte record gives a box of size 128.
        default: {  // the ISO base media kinds: a free box
            const auto size = bigEndianUInt32Bytes(static_cast<std::uint32_t>(n + 8));
            bytes.assign(size.begin(), size.end());
            bytes.insert(bytes.end(), {'f', 'r', 'e', 'e'});
            bytes.insert(bytes.end(), record.begin(), record.end());
            break;
        }
    }
    return bytes;
}

std::uint64_t sizeOf(int fd) {
    return static_cast<std::uint64_t>(platform::fs::statDescriptor(fd).size);
}

void truncateAt(int fd, std::uint64_t length) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        // Errors carry errno in the generic category, like the other file primitives.
        throw std::system_error(errno, std::generic_category(), "truncate");
    }
}

void synchronize(int fd) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
}

}  // namespace

namespace detail {

// Returns the record of this kind at the file's end, with range set to the file offsets [start,
// end) that write added and that the digest leaves out. Returns none when no well-framed record is
// found.
std::optional<GenerationMarkerRecord> readGenerationMarker(GenerationMarker::Kind kind,
                                                           const std::filesystem::path& url) {
    using K = GenerationMarker::Kind;
    const auto fd = platform::fs::openRegularFile(url);
    const std::uint64_t fileSize = sizeOf(fd.get());
    // Only the last 512 bytes are read, or all of a shorter file, so a record further in is never
    // found.
    const std::uint64_t tailStart = fileSize > kTailLength ? fileSize - kTailLength : 0;
    Bytes tail(static_cast<std::size_t>(fileSize - tailStart));
    // The buffer shrinks to what was actually read.
    tail.resize(platform::fs::readUpToAt(fd.get(), tail.data(), tail.size(), tailStart));
    // Office kinds are still opened and read, so an unreadable file throws for them too, but they
    // never yield a record.
    if (isOfficeKind(kind)) return std::nullopt;

    const std::string prefix = std::string(kRecordPrefix) + std::string(kind.rawValue()) + "|";
    const std::string_view view(reinterpret_cast<const char*>(tail.data()), tail.size());
    // The last occurrence counts; the framing checks below then decide whether it is a record.
    const auto found = view.rfind(prefix);
    if (found == std::string_view::npos) return std::nullopt;

    // Signed arithmetic: the framing checks compare lengths that may come out negative.
    const std::int64_t p = static_cast<std::int64_t>(found);
    const std::int64_t L = static_cast<std::int64_t>(tail.size());
    const std::int64_t T = static_cast<std::int64_t>(tailStart);
    const std::int64_t S = T + L;
    const std::span<const std::uint8_t> t(tail);
    auto at = [&](std::int64_t i) { return tail[static_cast<std::size_t>(i)]; };

    // p is the prefix offset in the tail, L the tail length, T the tail's file offset and S = T +
    // L. The text runs from the prefix to the tail's end, and the element to the file's end,
    // unless a case below narrows them.
    std::int64_t textStart = p, textEnd = L, start = 0, end = S;
    switch (kind) {
        case K::pdf:
            // Needs a newline and "%" right before the prefix and a newline as the last byte. The
            // element starts at that first newline.
            if (!(p >= 2 && at(p - 2) == 0x0A && at(p - 1) == '%' && at(L - 1) == 0x0A)) return std::nullopt;
            textEnd = L - 1;
            start = T + p - 2;
            break;
        case K::webm: {
            // The Void ID sits three bytes before the text, followed by a two-byte size that must
            // cover exactly the text up to the end. For a 120-byte record, L - p = 120.
            if (!(p >= 3 && at(p - 3) == kEBMLVoidID)) return std::nullopt;
            const auto size = EBML::readVariableInteger(t, p - 2, L, false);
            if (size.length != 2 || size.unknownSize || size.value != static_cast<std::uint64_t>(L - p)) {
                return std::nullopt;
            }
            start = T + p - 3;
            break;
        }
        case K::png:
            // The chunk length at p - 8 must equal the text length. After the text come 4 CRC
            // bytes and the 12-byte IEND chunk, hence L - 16 - p; for L = 300 and p = 150 the
            // length must be 134.
            if (!(p >= 8 && L >= 16 && bytesEqual(t, static_cast<std::size_t>(p - 4), kPNGChunkType) &&
                  bytesEqual(t, static_cast<std::size_t>(L - 8), "IEND") &&
                  static_cast<std::int64_t>(bigEndianUInt32(t, static_cast<std::size_t>(p - 8))) ==
                      L - 16 - p)) {
                return std::nullopt;
            }
            textEnd = L - 16;
            start = T + p - 8;
            // The IEND chunk stays outside the range, so the digest covers the file as it was
            // before the chunk was inserted ahead of IEND.
            end = S - 12;
            break;
        case K::gif:
            // The introducer and comment label come before a length byte that must equal the text
            // length, L - 2 - p. After the text come the zero terminator and the trailer.
            if (!(p >= 3 && L >= 2 && at(p - 3) == 0x21 && at(p - 2) == 0xFE && at(L - 2) == 0x00 &&
                  at(L - 1) == kGIFTrailer && static_cast<std::int64_t>(at(p - 1)) == L - 2 - p)) {
                return std::nullopt;
            }
            textEnd = L - 2;
            start = T + p - 3;
            // The final trailer byte stays outside the range, just as that byte ended the file
            // before write.
            end = S - 1;
            break;
        default:  // the ISO base media kinds
            // The box size at p - 8 must span from the box start to the end of the file.
            if (!(p >= 8 && bytesEqual(t, static_cast<std::size_t>(p - 4), "free") &&
                  static_cast<std::int64_t>(bigEndianUInt32(t, static_cast<std::size_t>(p - 8))) ==
                      L - (p - 8))) {
                return std::nullopt;
            }
            start = T + p - 8;
            break;
    }
    // Stops the subspan below from being taken with a negative length.
    if (textEnd < textStart) return std::nullopt;
    auto record = parseRecord(
        t.subspan(static_cast<std::size_t>(textStart), static_cast<std::size_t>(textEnd - textStart)));
    if (!record) return std::nullopt;
    record->range = ByteRange{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)};
    return record;
}

}  // namespace detail

// The digest in the record is taken after any older record is removed. That equals what verify
// later digests with the new record's range left out.
void GenerationMarker::write(const std::filesystem::path& url) const {
    // Take out an older record of this kind first, so the digest covers the file as it was before.
    if (auto older = detail::readGenerationMarker(kind, url)) {
        const auto fd = platform::fs::openRegularFileForUpdate(url);
        // Cutting at the range start also removes what followed the old element (the IEND chunk
        // for PNG, the trailer byte for GIF), so those are written back.
        truncateAt(fd.get(), older->range.lower);
        if (kind == Kind::gif) {
            platform::fs::writeAllAt(fd.get(), &kGIFTrailer, 1, older->range.lower);
        } else if (kind == Kind::png) {
            platform::fs::writeAllAt(fd.get(), kIENDChunk.data(), kIENDChunk.size(), older->range.lower);
        }
    }
    // Digests the whole file as it stands, before the new trailer exists.
    const std::string digest = contentDigest(url);
    const std::string record = recordText(kind, level, digest);

    // Reopened after the digest, so the size reflects any truncation above.
    const auto fd = platform::fs::openRegularFileForUpdate(url);
    const std::uint64_t size = sizeOf(fd.get());
    if (isOfficeKind(kind)) return;
    const Bytes trailer = trailerBytes(kind, record);
    if (kind == Kind::png) {
        // The existing IEND chunk is read into memory first, because the trailer is written over
        // its place and the chunk is then written again after the trailer.
        std::array<std::uint8_t, 12> iend{};
        if (size < iend.size()) throw PNGError::malformed();
        const std::uint64_t iendStart = size - iend.size();
        if (platform::fs::readUpToAt(fd.get(), iend.data(), iend.size(), iendStart) != iend.size() ||
            !bytesEqual(iend, 4, "IEND")) {
            throw PNGError::malformed();
        }
        platform::fs::writeAllAt(fd.get(), trailer.data(), trailer.size(), iendStart);
        platform::fs::writeAllAt(fd.get(), iend.data(), iend.size(), iendStart + trailer.size());
    } else if (kind == Kind::gif) {
        // A GIF sub-block length is one byte, so longer records cannot be framed. An empty file
        // has no trailer to replace.
        if (size == 0 || record.size() > 255) throw GIFError::unsupported();
        std::uint8_t last = 0;
        if (platform::fs::readUpToAt(fd.get(), &last, 1, size - 1) != 1 || last != kGIFTrailer) {
            throw GIFError::unsupported();
        }
        // The trailer bytes end with the GIF trailer byte again.
        platform::fs::writeAllAt(fd.get(), trailer.data(), trailer.size(), size - 1);
    } else {
        // The other kinds append the trailer at the current end of the file.
        platform::fs::writeAllAt(fd.get(), trailer.data(), trailer.size(), size);
    }
    // The trailer is flushed before the attribute is written, so the attribute is only set once
    // the file holds the record.
    synchronize(fd.get());
    FileAttributes::writeExtendedAttribute(GenerationMarker::diskName(kind),
                                           Bytes(record.begin(), record.end()), url);
}

std::optional<GenerationMarker> GenerationMarker::verify(Kind kind,
                                                         const std::filesystem::path& url) noexcept {
    try {
        auto record = detail::readGenerationMarker(kind, url);
        if (!record) return std::nullopt;
        // The digest skips exactly the record's range, so any change to the remaining bytes
        // produces a different digest and no marker.
        if (contentDigest(url, record->range) != record->digest) return std::nullopt;
        return GenerationMarker{kind, record->level};
    } catch (...) {
        return std::nullopt;
    }
}

std::string_view GenerationMarker::Kind::rawValue() const {
    return rawValueOf(kKinds, value);
}

std::optional<GenerationMarker::Kind> GenerationMarker::Kind::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kKinds, raw)) return Kind(*v);
    return std::nullopt;
}

std::string GenerationMarker::diskName(Kind kind) {
    // For example, pdf becomes "user.com.brimvaler.pdfOptimization".
    return "user." + std::string(kind.rawValue());
}

const std::set<std::string, std::less<>>& GenerationMarker::attributeNames() {
    // Holds the bare raw values, without the "user." prefix that diskName adds. The set is built
    // once on first use; a function-local static is initialised only once, even when several
    // threads reach it.
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> set;
        for (auto kind : Kind::allCases) set.emplace(Kind(kind).rawValue());
        return set;
    }();
    return names;
}

}  // namespace zorvane
