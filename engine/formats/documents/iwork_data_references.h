#pragma once

// The data references of an iWork document: its package metadata ("Index/Metadata.iwa") lists
// every file under "Data/" with a SHA-1 digest and a size. When such a file is replaced, its entry
// is rewritten in place; everything else is carried over byte for byte, through our own walk over
// protocol-buffer fields (no schema). Also reads the type of a document's first message, which
// tells Pages, Keynote and Numbers apart. Every error is a DocumentZIP::Failure.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/formats/documents/iwork_archive.h"

namespace zorvane::IWorkArchive {

inline constexpr std::uint64_t packageMetadataType = 11006;
inline constexpr std::size_t maximumFields = 1'000'000;

// One top-level field of a message, as it was found.
struct Field {
    std::uint64_t number = 0;
    std::uint64_t wire = 0;
    Bytes raw;    // the whole encoding, key included
    Bytes value;  // length-delimited: the payload; fixed 64/32-bit: its bytes; varint: empty
    std::optional<std::uint64_t> integer;  // varint fields only
    bool operator==(const Field&) const = default;
};

// One replaced data file: SHA-1 digests and lengths of its old and new bytes.
struct Resource {
    Bytes originalDigest;
    Bytes replacementDigest;
    std::int64_t originalCount = 0;
    std::int64_t replacementCount = 0;
    bool operator==(const Resource&) const = default;
};

// Keyed by the member's full name, "Data/" and the file name.
using Resources = std::map<std::string, Resource>;

// Bytes and the names of the members whose entries were rewritten in them.
struct Rewrite {
    Bytes bytes;
    std::set<std::string> members;
};

Resource sha1Digest(std::span<const std::uint8_t> original, std::span<const std::uint8_t> replacement);

// The rewritten .iwa file. When no entry was rewritten the input itself comes back, not
// re-compressed. Tests for cancellation before each object.
Rewrite encode(Bytes iwa, const Resources& resources);
// The message type of the first message of the first object; none when that object's header has
// no message info, or the info has no varint field 1.
std::optional<std::uint64_t> decode(std::span<const std::uint8_t> iwa);
// The rewrite of one package metadata message.
Rewrite rewriteDataInfo(std::span<const std::uint8_t> message, const Resources& resources);
// The top-level fields of a message in order; at most a million.
std::vector<Field> parseFields(std::span<const std::uint8_t> message);
// The key of a length-delimited field, the payload's length and the payload.
Bytes lengthDelimitedField(std::uint64_t number, std::span<const std::uint8_t> payload);

}  // namespace zorvane::IWorkArchive
