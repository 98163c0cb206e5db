#pragma once

// What an Office or iWork document holds, the checks that refuse documents the engine must not
// rewrite (signed, password-protected, linked to outside data, under live collaboration, or not of
// the kind they were scheduled as), and the proof that a compressed document differs from its
// original only in its media and the iWork index entries that follow them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/formats/documents/iwork_data_references.h"
#include "engine/formats/documents/office_container.h"
#include "engine/formats/documents/office_descriptor.h"
#include "engine/formats/documents/office_failure.h"
#include "engine/formats/documents/office_format.h"
#include "engine/documents/media/office_media.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane {

class OfficeInspector {
public:
    // The refusals of inspection and of the result checks.
    using Failure = OfficeFailure;

    // Describes a document (file or folder package) expected to be of format: the SHA-256 of every
    // member, the media members, the fingerprint, the size. Reads only. Throws Failure
    // (signedDocument, protectedDocument, unsupported), the container's and the XML reader's
    // DocumentZIP::Failure, the property-list reader's error, file-system errors, and
    // platform::Cancelled (tested before each member).
    static OfficeDescriptor inspect(const std::filesystem::path& url, OfficeFormat format);

    // How many large deflated members inspections in this process have inflated; a member whose
    // stored form was inflated before is not inflated again. So tests can show it.
    static std::uint64_t largeMembersInflated();

    // SHA-256 over, for each member in member-name order, its name's UTF-8 bytes, one zero byte and
    // its 32 digest bytes; as 64 lower-case hexadecimal digits.
    static std::string fingerprint(const decltype(OfficeDescriptor::hashes)& hashes);

    // Inspects the document again and returns when its fingerprint equals the given one. Throws
    // CompressionError resultDocumentChanged(url, "The source changed while it was being
    // compressed") without a fingerprint or when they differ; errors of inspect pass through.
    static void verifyUnchanged(const std::filesystem::path& url, OfficeFormat format,
                                const std::optional<std::string>& fingerprint);

    // Compares a recompressed media member with its original (OfficeMedia::compareMedia).
    using MediaComparer =
        std::function<void(std::span<const std::uint8_t> original, std::span<const std::uint8_t> candidate)>;

    // Proves that the original (described before the work began) is unchanged and that the
    // candidate differs from it only in media members that pass compareMedia and, for iWork, in the
    // index members rewriteIWorkIndex derives from the original for them. Unchanged members are
    // judged by their digests alone; the level is not used. Throws Failure changed (the original's
    // fingerprint or storage changed, or members, media or other bytes differ), the comparer's
    // failure, Failure unsupported from the rewrite, inspection refusals and errors, container
    // errors, and Cancelled (tested before each changed media member).
    static void validate(const OfficeDescriptor& original, const std::filesystem::path& candidate,
                         CompressionLevel level,
                         const MediaComparer& compareMedia = &OfficeMedia::compareMedia);

    // The index members of an iWork document with the data references of the replaced members
    // (resources, not empty) pointed at the new digests and sizes: "Index/Metadata.iwa" itself, or
    // else the inner archive "Index.zip" rewritten around it in a private temporary folder that is
    // removed again. Identical input gives identical bytes. Throws Failure unsupported unless every
    // resource was referenced, and the archive codec's, the archive writer's and file errors.
    static std::map<std::string, std::vector<std::uint8_t>> rewriteIWorkIndex(
        const OfficeContainer& container, const IWorkArchive::Resources& resources);
};

}  // namespace zorvane
