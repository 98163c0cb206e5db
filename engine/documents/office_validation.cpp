#include "engine/documents/office_validation.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "engine/documents/document_zip_writer.h"
#include "engine/files/file_version.h"
#include "engine/formats/documents/office_container.h"
#include "engine/formats/documents/office_xml.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/crypto/digest.h"
#include "platform/fs/bounded_read.h"
#include "platform/fs/file_status.h"
#include "platform/fs/private_folder.h"
#include "platform/plist/property_list.h"
#include "platform/runtime/concurrent_perform.h"
#include "platform/runtime/recent_memo.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

constexpr std::string_view kSignatureFolder = "_xmlsignatures/";
constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kProperties = "Metadata/Properties.plist";
constexpr std::string_view kExternalDataKey = "hasExternalReferenceOrMissingOrUnmaterializedRemoteData";
constexpr std::string_view kIWorkMediaFolder = "Data/";
constexpr std::string_view kMetadata = "Index/Metadata.iwa";
constexpr std::string_view kInnerIndex = "Index.zip";

std::string lowercased(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

// The text after the last "." of the last component; none for a name without one, or whose only
// dot begins it (a hidden file's name is no extension).
std::string_view pathExtension(std::string_view name) {
    const std::string_view component =
        name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    const std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return component.substr(dot + 1);
}

bool isXMLPart(std::string_view name) {
    const std::string extension = lowercased(pathExtension(name));
    return extension == "xml" || extension == "rels";
}

// A document that refers to outside files or to remote data not on this machine cannot be
// carried over. Only a Boolean true says so; the reader's errors are thrown as they are.
void checkIWorkProperties(const OfficeContainer& container) {
    const auto properties = platform::plist::read(container.read(std::string(kProperties)));
    const auto* dictionary = properties.get<platform::plist::Dictionary>();
    if (!dictionary) throw OfficeInspector::Failure::unsupported();
    if (const auto found = dictionary->find(kExternalDataKey); found != dictionary->end()) {
        if (const bool* flag = found->second.get<bool>(); flag && *flag)
            throw OfficeInspector::Failure::unsupported();
    }
}

// Media and signature refusals from the content-type table of an Office Open XML document.
void classifyOpenXML(const OfficeContainer& container, std::set<std::string, MemberNameOrder>& media) {
    std::map<std::string, std::string> defaults;
    std::map<std::string, std::string> overrides;
    for (const auto& element : OfficeXML::parse(container.read(std::string(kContentTypes)))) {
        const auto attribute = [&](const char* name) -> const std::string* {
            const auto found = element.attributes.find(name);
            return found == element.attributes.end() ? nullptr : &found->second;
        };
        const std::string* contentType = attribute("ContentType");
        if (!contentType) continue;
        if (element.element == "Default") {
            if (const std::string* extension = attribute("Extension"))
                defaults.insert_or_assign(lowercased(*extension), *contentType);
        } else if (element.element == "Override") {
            if (const std::string* part = attribute("PartName")) {
                const std::size_t start = part->find_first_not_of('/');
                overrides.insert_or_assign(start == std::string::npos ? std::string() : part->substr(start),
                                           *contentType);
            }
        }
    }
    for (const auto& name : container.names()) {
        std::string_view type;
        if (const auto found = overrides.find(name); found != overrides.end()) {
            type = found->second;
        } else if (const auto byExtension = defaults.find(lowercased(pathExtension(name)));
                   byExtension != defaults.end()) {
            type = byExtension->second;
        }
        if (type.starts_with("image/") || type.starts_with("video/")) media.insert(name);
        if (lowercased(type).find("digital-signature") != std::string::npos)
            throw OfficeInspector::Failure::signedDocument();
    }
}

// The XML parts of one document are all checked; more than this together, or one part over the
// check's own limit, is more than any real document holds and ends its inspection as unsupported.
constexpr std::uint64_t kMaxCheckedXMLBytes = 1'073'741'824;

void checkXMLBudget(const OfficeContainer& container) {
    std::uint64_t bytes = 0;
    for (const auto& name : container.names()) {
        if (!isXMLPart(name)) continue;
        const std::uint64_t size = container.sizeOf(name);
        bytes += size;
        if (size > OfficeXML::maximumCheckedBytes || bytes > kMaxCheckedXMLBytes)
            throw OfficeInspector::Failure::unsupported();
    }
}

// The digests of large XML parts that passed the check in this process. The check depends on the
// part's bytes alone, so a part whose SHA-256 is here is known to pass: the source and the result
// of one compression are inspected several times over, and a large sheet's parse would otherwise be
// repeated each time. Bounded; the oldest are forgotten first.
struct CheckedParts {
    // Parts smaller than this are checked every time; their check costs little.
    static constexpr std::size_t smallestRemembered = 1 << 20;

    static platform::RecentMemo<OfficeDescriptor::Digest>& shared() {
        static platform::RecentMemo<OfficeDescriptor::Digest> parts(256);
        return parts;
    }
};

// Refuses an ill-formed or hostile XML part whose digest is given.
void checkXMLPart(std::span<const std::uint8_t> data, const OfficeDescriptor::Digest& digest) {
    const bool remembered = data.size() >= CheckedParts::smallestRemembered;
    if (remembered && CheckedParts::shared().contains(digest)) return;
    OfficeXML::check(data);
    if (remembered) CheckedParts::shared().insert(digest);
}

// What the large deflated members inflated in this process hold, by their stored form: the method,
// declared CRC-32 and size and the compressed bytes as the file holds them. Inflating is
// deterministic, so the same stored form always gives the same content, whose size and CRC-32 were
// checked before it was remembered; the source and the result of one compression are inspected
// several times over. The stored bytes are still read and hashed at every inspection, so a changed
// file is still seen. Bounded; the oldest are forgotten first.
struct InflatedMembers {
    struct Content {
        OfficeDescriptor::Digest digest{};
        std::size_t size = 0;
    };

    // Smaller members are inflated every time; that costs little.
    static constexpr std::int64_t smallestRemembered = 1 << 20;

    static platform::RecentMemo<OfficeDescriptor::Digest, Content>& shared() {
        static platform::RecentMemo<OfficeDescriptor::Digest, Content> members(256);
        return members;
    }

    static std::atomic<std::uint64_t>& inflated() {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }
};

// A member's digest and size, its XML checked when asked. A large deflated member whose stored form
// was inflated before is not inflated again, unless it is an XML part to check that is not known
// to have passed.
InflatedMembers::Content digestMember(const OfficeContainer& container, const std::string& name,
                                      const DocumentZIP::Entry* entry, bool checkXML) {
    const bool mustCheck = checkXML && isXMLPart(name);
    if (!entry || entry->method != 8 || entry->size < InflatedMembers::smallestRemembered) {
        const auto data = container.read(name);
        const auto digest = platform::crypto::Sha256::of(data);
        if (mustCheck) checkXMLPart(data, digest);
        return {digest, data.size()};
    }
    if (entry->compressed.upperBound < entry->compressed.lowerBound) throw DocumentZIP::Failure::malformed();
    auto stored = container.zip()->bytes().read(entry->compressed.lowerBound, entry->compressed.count());
    std::vector<std::uint8_t> declared;
    appendLittleEndian(entry->method, 2, declared);
    appendLittleEndian(entry->crc, 4, declared);
    appendLittleEndian(static_cast<std::uint64_t>(entry->size), 8, declared);
    platform::crypto::Sha256 hash;
    hash.update(declared);
    hash.update(stored);
    const auto key = hash.finish();
    auto& inflated = InflatedMembers::shared();
    if (const auto known = inflated.find(key);
        known && (!mustCheck || CheckedParts::shared().contains(known->digest)))
        return *known;

    // As DocumentZIP::contents does, from the bytes already read.
    auto data = DocumentZIP::inflateRaw(stored, entry->size);
    std::vector<std::uint8_t>().swap(stored);
    if (DocumentZIP::crc32(data) != entry->crc) throw DocumentZIP::Failure::checksum();
    InflatedMembers::inflated().fetch_add(1, std::memory_order_relaxed);
    const InflatedMembers::Content content{platform::crypto::Sha256::of(data), data.size()};
    inflated.insert(key, content);
    if (mustCheck) checkXMLPart(data, content.digest);
    return content;
}

// Work on members runs in batches of at most this many uncompressed bytes (a larger member
// alone), the members of a batch spread over the cores.
constexpr std::uint64_t kBatchBytes = 256 << 20;
constexpr std::size_t kBatchMembers = 256;

// The SHA-256 of every member, each XML part of an Office Open XML document checked on the way;
// total receives the bytes read. The first failure in member order is thrown, as if the members
// had been read one by one; cancellation is tested before each member.
decltype(OfficeDescriptor::hashes) memberDigests(const OfficeContainer& container, bool checkXML,
                                                 std::int64_t& total) {
    if (checkXML) checkXMLBudget(container);
    struct Result {
        OfficeDescriptor::Digest digest{};
        std::size_t size = 0;
        std::exception_ptr error;
    };
    const auto& names = container.names();
    // The archive's entry of each member, the first of its name as the container reads it.
    std::unordered_map<std::string_view, const DocumentZIP::Entry*> entries;
    if (const DocumentZIP* archive = container.zip())
        for (const auto& entry : archive->entries()) entries.emplace(entry.name, &entry);
    decltype(OfficeDescriptor::hashes) hashes;
    for (std::size_t first = 0; first < names.size();) {
        std::size_t end = first;
        std::uint64_t bytes = 0;
        while (end < names.size() && end - first < kBatchMembers &&
               (end == first || bytes + container.sizeOf(names[end]) <= kBatchBytes)) {
            bytes += container.sizeOf(names[end]);
            ++end;
        }
        std::vector<Result> results(end - first);
        platform::concurrentPerform(results.size(), [&](std::size_t k) {
            try {
                platform::checkCancellation();
                const auto& name = names[first + k];
                const auto found = entries.find(name);
                // One ill-formed or hostile XML part refuses the whole document.
                const auto member =
                    digestMember(container, name, found == entries.end() ? nullptr : found->second, checkXML);
                results[k].digest = member.digest;
                results[k].size = member.size;
            } catch (...) {
                results[k].error = std::current_exception();
            }
        });
        for (std::size_t k = 0; k < results.size(); ++k) {
            if (results[k].error) std::rethrow_exception(results[k].error);
            hashes.emplace(names[first + k], results[k].digest);
            total += static_cast<std::int64_t>(results[k].size);
        }
        first = end;
    }
    return hashes;
}

}  // namespace

OfficeDescriptor OfficeInspector::inspect(const std::filesystem::path& url, OfficeFormat format) {
    const auto container = OfficeContainer::open(url);
    const auto& names = container.names();
    for (const auto& name : names)
        if (lowercased(name).starts_with(kSignatureFolder)) throw Failure::signedDocument();
    for (const auto& name : names) {
        const std::string lower = lowercased(name);
        if (lower.ends_with(".iwph") || lower.ends_with(".iwpv2")) throw Failure::protectedDocument();
    }
    if (OfficeFormat::detect(url) != std::optional(format)) throw Failure::unsupported();

    OfficeDescriptor descriptor;
    descriptor.url = url;
    descriptor.format = format;
    descriptor.package = container.isPackage();
    const bool iWork = format.isIWork();
    if (iWork) {
        checkIWorkProperties(container);
        if (container.contains("Index/OperationStorage.iwa") ||
            container.contains("Index/ActivityStream.iwa"))
            throw Failure::unsupported();
        for (const auto& name : names)
            if (name.starts_with(kIWorkMediaFolder)) descriptor.media.insert(name);
    } else {
        classifyOpenXML(container, descriptor.media);
    }

    std::int64_t total = 0;
    descriptor.hashes = memberDigests(container, !iWork, total);
    descriptor.bytes = descriptor.package ? total : platform::fs::statNoFollow(url).size;
    descriptor.fingerprint = fingerprint(descriptor.hashes);
    return descriptor;
}

std::uint64_t OfficeInspector::largeMembersInflated() {
    return InflatedMembers::inflated().load(std::memory_order_relaxed);
}

std::string OfficeInspector::fingerprint(const decltype(OfficeDescriptor::hashes)& hashes) {
    platform::crypto::Sha256 hash;
    static constexpr std::uint8_t kSeparator = 0;
    for (const auto& [name, digest] : hashes) {
        hash.update(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        hash.update(std::span(&kSeparator, 1));
        hash.update(digest);
    }
    return sha256HexString(hash.finish());
}

void OfficeInspector::verifyUnchanged(const std::filesystem::path& url, OfficeFormat format,
                                      const std::optional<std::string>& fingerprint) {
    bool unchanged = false;
    try {
        unchanged = fingerprint && inspect(url, format).fingerprint == *fingerprint;
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        // Deleted or unreadable meanwhile: the source changed all the same.
    }
    if (unchanged) return;
    throw CompressionError::resultDocumentChanged(url, "The source changed while it was being compressed");
}

void OfficeInspector::validate(const OfficeDescriptor& original, const std::filesystem::path& candidate,
                               CompressionLevel, const MediaComparer& compareMedia) {
    const auto again = inspect(original.url, original.format);
    if (again.fingerprint != original.fingerprint || again.package != original.package)
        throw Failure::changed();

    const auto result = inspect(candidate, original.format);
    const auto sameKeys = [](const auto& a, const auto& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const auto& x, const auto& y) { return x.first == y.first; });
    };
    if (!sameKeys(original.hashes, result.hashes) || result.package != original.package ||
        original.media != result.media)
        throw Failure::changed();

    const auto before = OfficeContainer::open(original.url);
    const auto after = OfficeContainer::open(candidate);
    const bool iWork = original.format.isIWork();
    IWorkArchive::Resources resources;
    for (const auto& name : original.media) {
        if (original.hashes.at(name) == result.hashes.at(name)) continue;
        platform::checkCancellation();
        const auto present = before.read(name);
        const auto replacement = after.read(name);
        compareMedia(present, replacement);
        if (iWork) resources.emplace(name, IWorkArchive::sha1Digest(present, replacement));
    }
    const auto index = iWork && !resources.empty() ? rewriteIWorkIndex(before, resources)
                                                   : std::map<std::string, std::vector<std::uint8_t>>();

    std::set<std::string> compared;
    for (const auto& [name, digest] : original.hashes) {
        if (digest == result.hashes.at(name) || original.media.contains(name)) continue;
        const auto expected = index.find(name);
        if (expected == index.end() || after.read(name) != expected->second) throw Failure::changed();
        compared.insert(name);
    }
    // A rewritten member the candidate left as it was differs from what it must hold.
    for (const auto& [name, bytes] : index)
        if (!compared.contains(name) && after.read(name) != bytes) throw Failure::changed();
}

std::map<std::string, std::vector<std::uint8_t>> OfficeInspector::rewriteIWorkIndex(
    const OfficeContainer& container, const IWorkArchive::Resources& resources) {
    std::map<std::string, std::vector<std::uint8_t>> index;
    std::set<std::string> referenced;
    if (container.contains(kMetadata)) {
        auto rewrite = IWorkArchive::encode(container.read(std::string(kMetadata)), resources);
        if (!rewrite.members.empty()) {
            index.emplace(kMetadata, std::move(rewrite.bytes));
            referenced = std::move(rewrite.members);
        }
    } else if (container.contains(kInnerIndex)) {
        const auto inner = DocumentZIP::parse(container.read(std::string(kInnerIndex)));
        auto rewrite = IWorkArchive::encode(inner.extract(kMetadata), resources);
        if (!rewrite.members.empty()) {
            const auto folder = platform::fs::PrivateFolder::temporary("brimvaler-index-");
            const auto metadata = folder.createFile("metadata", rewrite.bytes);
            // Made with O_EXCL like every file of the folder; the writer then fills it.
            const auto written = folder.createFile("index", {});
            DocumentZIPWriter::write(inner, written, {{std::string(kMetadata), metadata}}, false, false, {});
            index.emplace(kInnerIndex,
                          platform::fs::readFileUpTo(
                              written, static_cast<std::size_t>(DocumentZIP::maximumArchiveSize)));
            referenced = std::move(rewrite.members);
        }
    }
    std::set<std::string> replaced;
    for (const auto& [name, resource] : resources) replaced.insert(name);
    if (referenced != replaced) throw Failure::unsupported();
    return index;
}

}  // namespace zorvane
