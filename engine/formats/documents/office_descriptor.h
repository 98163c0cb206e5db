#pragma once

// What an Office or iWork document holds, as its inspection describes it: compared before and after
// compression, and the content identity of a folder package.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "engine/formats/documents/composed_form.h"
#include "engine/formats/documents/office_format.h"
#include "platform/crypto/digest.h"

namespace zorvane {

struct OfficeDescriptor {
    using Digest = platform::crypto::Sha256::Digest;

    std::filesystem::path url;
    OfficeFormat format;
    // The SHA-256 of every member's bytes, keyed by the container's member names.
    std::map<std::string, Digest, MemberNameOrder> hashes;
    // The members that are pictures or videos.
    std::set<std::string, MemberNameOrder> media;
    // 64 lower-case hexadecimal digits over the member names and digests; it depends on nothing
    // else (not the archive comment, member order, dates or extended attributes).
    std::string fingerprint;
    // The file size of a ZIP document; the sum of the members' sizes of a folder package.
    std::int64_t bytes = 0;
    bool package = false;

    bool operator==(const OfficeDescriptor&) const = default;
};

}  // namespace zorvane
