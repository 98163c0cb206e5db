#include "engine/documents/office_validation.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>

#include "engine/documents/formats/office_container.h"
#include "engine/documents/formats/office_xml.h"
#include "engine/files/file_version.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/crypto/digest.h"
#include "platform/fs/file_status.h"
#include "platform/plist/property_list.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

constexpr std::string_view kSignatureFolder = "_xmlsignatures/";
constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kProperties = "Metadata/Properties.plist";
constexpr std::string_view kExternalDataKey = "hasExternalReferenceOrMissingOrUnmaterializedRemoteData";
constexpr std::string_view kIWorkMediaFolder = "Data/";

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
        if (const bool* flag = found->second.get<bool>(); flag && *flag) throw OfficeInspector::Failure::unsupported();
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

}  // namespace

const char* OfficeInspector::Failure::what() const noexcept {
    switch (kind_) {
        case Case::protectedDocument:
            return "The document is protected by a password";
        case Case::signedDocument:
            return "The document is digitally signed";
        case Case::unsupported:
            return "The document is not supported";
        case Case::changed:
            return "The document changed";
        case Case::invalidMedia:
            return "A picture or video of the document no longer matches its original";
    }
    return "The document is not supported";
}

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
    for (const auto& name : names) {
        platform::checkCancellation();
        const auto bytes = container.read(name);
        // One ill-formed or hostile XML part refuses the whole document.
        if (!iWork && isXMLPart(name)) OfficeXML::parse(bytes);
        descriptor.hashes.emplace(name, platform::crypto::Sha256::of(bytes));
        total += static_cast<std::int64_t>(bytes.size());
    }
    descriptor.bytes = descriptor.package ? total : platform::fs::statNoFollow(url).size;
    descriptor.fingerprint = fingerprint(descriptor.hashes);
    return descriptor;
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
    if (fingerprint && inspect(url, format).fingerprint == *fingerprint) return;
    throw CompressionError::resultDocumentChanged(url, "The source changed while it was being compressed");
}

// No candidate passes a comparison that does not exist yet.
void OfficeInspector::validate(const OfficeDescriptor&, const std::filesystem::path&, CompressionLevel) {
    throw std::runtime_error("The Office checks are not available yet");
}

}  // namespace zorvane
