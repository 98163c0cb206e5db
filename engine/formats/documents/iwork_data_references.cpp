/*
 * Rewrites the recorded digest and size of replaced data files inside a compressed .iwa stream,
 * and reads the type of its first message. The decompressed stream is walked object by object: a
 * varint header length, the header message, then one payload per message-info field, each sized by
 * that info's varint field 3. Payloads of the package metadata type go through rewriteDataInfo,
 * which hands each field-4 entry to rewriteEntry. A changed payload forces its info and the
 * object's header to be re-encoded with new lengths. All parsing goes through parseFields, whose
 * raw encodings let untouched fields be copied unchanged.
 */
#include "engine/formats/documents/iwork_data_references.h"

#include <algorithm>
#include <deque>

#include "engine/common/utf8.h"
#include "platform/crypto/digest.h"
#include "platform/runtime/task_context.h"

namespace zorvane::IWorkArchive {
namespace {

using Failure = DocumentZIP::Failure;

// Numbers used by the walk below. In an object header, field 2 is a message info. In an info, 1 is
// the message type and 3 the payload length. In a metadata message, 4 is one data entry. In an
// entry, 4 and then 3 give the file name, 2 the digest and 18 the size.
constexpr std::uint64_t objectHeaderInfo = 2;
constexpr std::uint64_t infoType = 1;
constexpr std::uint64_t infoLength = 3;
constexpr std::uint64_t metadataEntry = 4;
constexpr std::uint64_t entryName = 4;
constexpr std::uint64_t entryFallbackName = 3;
constexpr std::uint64_t entryDigest = 2;
constexpr std::uint64_t entrySize = 18;
constexpr std::uint64_t lengthDelimited = 2;
constexpr std::uint64_t varint = 0;

const Field* firstField(const std::vector<Field>& fields, std::uint64_t number) {
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.number == number; });
    return found == fields.end() ? nullptr : &*found;
}

bool isMessageInfo(const Field& field) {
    return field.number == objectHeaderInfo && field.wire == lengthDelimited;
}

void append(Bytes& into, std::span<const std::uint8_t> bytes) {
    into.insert(into.end(), bytes.begin(), bytes.end());
}

// The header of the object at cursor, which moves past it.
std::span<const std::uint8_t> readHeader(std::span<const std::uint8_t> stream, std::size_t& cursor) {
    const std::uint64_t length = readVarint(stream, cursor);
    // A header length that runs past the end of the stream is refused as malformed before the
    // subspan is taken.
    if (length > stream.size() - cursor) throw Failure::malformed();
    const auto header = stream.subspan(cursor, length);
    cursor += length;
    return header;
}

// A data entry rebuilt with the replacement's digest and size, or none when the entry names no
// replaced file.
std::optional<Bytes> rewriteEntry(const Field& field, const Resources& resources, std::string& member) {
    // Field 4 is preferred as the name and field 3 is used only when 4 is absent: an entry with 3
    // = IMG_0001.jpg and 4 = photo.jpg maps to Data/photo.jpg.
    const auto entry = parseFields(field.value);
    const Field* name = firstField(entry, entryName);
    if (name == nullptr) name = firstField(entry, entryFallbackName);
    // An entry without a name, or whose name is not UTF-8, is left as it is rather than refused.
    if (name == nullptr || !isValidUTF8(name->value)) return std::nullopt;
    member = "Data/" + std::string(name->value.begin(), name->value.end());
    const auto resource = resources.find(member);
    if (resource == resources.end()) return std::nullopt;
    const Resource& replaced = resource->second;

    // A listing that does not match the file being replaced is refused, not patched.
    const auto digests =
        std::count_if(entry.begin(), entry.end(), [](const Field& f) { return f.number == entryDigest; });
    const auto sizes =
        std::count_if(entry.begin(), entry.end(), [](const Field& f) { return f.number == entrySize; });
    // Exactly one digest is required, and it must equal the replaced file's old digest. The size
    // is optional, but at most one may appear. The count check also guarantees that firstField's
    // result is non-null here.
    if (digests != 1 || firstField(entry, entryDigest)->value != replaced.originalDigest || sizes > 1)
        throw Failure::unsupported();

    Bytes rebuilt;
    for (const Field& f : entry) {
        if (f.number == entrySize) {
            if (!f.integer || replaced.originalCount < 0 ||
                *f.integer != static_cast<std::uint64_t>(replaced.originalCount))
                throw Failure::unsupported();
            // 0x90 0x01 is the varint of key 144 = 18 << 3 | 0, field 18 as a varint. The size is
            // written at the field's original position.
            rebuilt.push_back(0x90);
            rebuilt.push_back(0x01);
            appendVarint(static_cast<std::uint64_t>(replaced.replacementCount), rebuilt);
        } else if (f.number == entryDigest) {
            // 0x12 is key 2 << 3 | 2, field 2 length-delimited, followed by the new digest's
            // length and bytes.
            rebuilt.push_back(0x12);
            appendVarint(replaced.replacementDigest.size(), rebuilt);
            append(rebuilt, replaced.replacementDigest);
        } else {
            // Every other field, unknown ones included, passes through byte for byte. An entry
            // without a size never gains one.
            append(rebuilt, f.raw);
        }
    }
    // The entry is re-wrapped under the outer field's own number, so it stays a field 4 with its
    // new length.
    return lengthDelimitedField(field.number, rebuilt);
}

}  // namespace

Resource sha1Digest(std::span<const std::uint8_t> original, std::span<const std::uint8_t> replacement) {
    const auto before = platform::crypto::Sha1::of(original);
    const auto after = platform::crypto::Sha1::of(replacement);
    return Resource{Bytes(before.begin(), before.end()), Bytes(after.begin(), after.end()),
                    static_cast<std::int64_t>(original.size()),
                    static_cast<std::int64_t>(replacement.size())};
}

std::vector<Field> parseFields(std::span<const std::uint8_t> message) {
    std::vector<Field> fields;
    std::size_t cursor = 0;
    while (cursor < message.size()) {
        const std::size_t start = cursor;
        const std::uint64_t key = readVarint(message, cursor);
        // A key below 8 has field number 0, which is malformed. The limit is tested before each
        // new field, so exactly maximumFields fields parse and one more throws.
        if (key < 8 || fields.size() >= maximumFields) throw Failure::malformed();
        Field field;
        field.number = key >> 3;
        field.wire = key & 7;
        std::uint64_t length = 0;
        // Wire types 3, 4, 6 and 7 are unsupported. A varint leaves length at 0, so its value
        // stays empty and only integer is set. Fixed 64-bit and 32-bit fields take 8 and 4 bytes.
        switch (field.wire) {
            case 0:
                field.integer = readVarint(message, cursor);
                break;
            case 1:
                length = 8;
                break;
            case 2:
                length = readVarint(message, cursor);
                break;
            case 5:
                length = 4;
                break;
            default:
                throw Failure::unsupported();
        }
        if (length > message.size() - cursor) throw Failure::malformed();
        field.value.assign(message.begin() + static_cast<std::ptrdiff_t>(cursor),
                           message.begin() + static_cast<std::ptrdiff_t>(cursor + length));
        cursor += length;
        // raw runs from the key to the end of the value, so joining every raw of a message
        // reproduces it exactly.
        field.raw.assign(message.begin() + static_cast<std::ptrdiff_t>(start),
                         message.begin() + static_cast<std::ptrdiff_t>(cursor));
        fields.push_back(std::move(field));
    }
    return fields;
}

Bytes lengthDelimitedField(std::uint64_t number, std::span<const std::uint8_t> payload) {
    Bytes bytes;
    appendVarint(number * 8 + 2, bytes);
    appendVarint(payload.size(), bytes);
    append(bytes, payload);
    return bytes;
}

std::optional<std::uint64_t> decode(std::span<const std::uint8_t> iwa) {
    const Bytes stream = decompress(iwa);
    std::size_t cursor = 0;
    const auto header = parseFields(readHeader(stream, cursor));
    const auto info = std::find_if(header.begin(), header.end(), isMessageInfo);
    // There is no result when the header has no length-delimited field 2 or the info has no field
    // 1. A first field 1 that is not a varint also gives none, since its integer is empty.
    if (info == header.end()) return std::nullopt;
    const auto infoFields = parseFields(info->value);
    const Field* type = firstField(infoFields, infoType);
    if (type == nullptr) return std::nullopt;
    return type->integer;
}

Rewrite rewriteDataInfo(std::span<const std::uint8_t> message, const Resources& resources) {
    Rewrite result;
    std::string member;
    // Only length-delimited field-4 entries are considered. Every other field, and each entry that
    // is not rewritten, is copied from its raw bytes, so with nothing replaced the output equals
    // the message.
    for (const Field& field : parseFields(message)) {
        std::optional<Bytes> rebuilt;
        if (field.number == metadataEntry && field.wire == lengthDelimited)
            rebuilt = rewriteEntry(field, resources, member);
        if (rebuilt) {
            append(result.bytes, *rebuilt);
            result.members.insert(member);
        } else {
            append(result.bytes, field.raw);
        }
    }
    return result;
}

Rewrite encode(Bytes iwa, const Resources& resources) {
    const Bytes stream = decompress(iwa);
    const std::span<const std::uint8_t> all(stream);
    Bytes output;
    std::set<std::string> members;
    std::size_t cursor = 0;
    while (cursor < stream.size()) {
        platform::checkCancellation();
        const std::size_t objectStart = cursor;
        const auto header = parseFields(readHeader(all, cursor));
        Bytes newHeader;
        std::vector<std::span<const std::uint8_t>> payloads;
        // A deque keeps earlier rewritten buffers in place as new ones are appended, so the spans
        // in payloads stay valid; a vector could reallocate and leave them dangling.
        std::deque<Bytes> rewritten;
        bool changed = false;
        for (const Field& field : header) {
            if (!isMessageInfo(field)) {
                append(newHeader, field.raw);
                continue;
            }
            const auto info = parseFields(field.value);
            if (info.empty()) throw Failure::malformed();
            const Field* length = firstField(info, infoLength);
            if (length == nullptr || !length->integer) throw Failure::malformed();
            // Every info's length is checked against the remaining stream, whatever its type. Its
            // payload is taken directly after the header, in info order.
            if (*length->integer > stream.size() - cursor) throw Failure::malformed();
            const auto payload = all.subspan(cursor, *length->integer);
            cursor += payload.size();

            const Field* type = firstField(info, infoType);
            if (type == nullptr || type->integer != packageMetadataType) {
                payloads.push_back(payload);
                append(newHeader, field.raw);
                continue;
            }
            Rewrite message = rewriteDataInfo(payload, resources);
            payloads.push_back(rewritten.emplace_back(std::move(message.bytes)));
            // With nothing rewritten, the rebuilt payload equals the original, so the old info and
            // its length still hold.
            if (message.members.empty()) {
                append(newHeader, field.raw);
                continue;
            }
            members.merge(message.members);
            Bytes rebuilt;
            // Only field 3 is replaced: 0x18 is key 3 << 3 | 0, followed by the new payload's
            // length. The other info fields keep their raw bytes and order.
            for (const Field& f : info) {
                if (f.number == infoLength) {
                    rebuilt.push_back(0x18);
                    appendVarint(payloads.back().size(), rebuilt);
                } else {
                    append(rebuilt, f.raw);
                }
            }
            append(newHeader, lengthDelimitedField(objectHeaderInfo, rebuilt));
            changed = true;
        }
        // A changed object gets a fresh header length varint. An unchanged one is copied byte for
        // byte from objectStart to cursor, covering its header and all its payloads.
        if (changed) {
            appendVarint(newHeader.size(), output);
            append(output, newHeader);
            for (const auto& payload : payloads) append(output, payload);
        } else {
            append(output, all.subspan(objectStart, cursor - objectStart));
        }
    }
    if (members.empty()) return Rewrite{std::move(iwa), {}};
    return Rewrite{compress(output), std::move(members)};
}

}  // namespace zorvane::IWorkArchive
