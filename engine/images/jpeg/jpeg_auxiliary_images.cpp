#include "engine/images/jpeg/jpeg_auxiliary_images.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_following_images.h"
#include "platform/image/image_properties.h"
#include "platform/image/image_source.h"

namespace zorvane {

namespace {

namespace aux = platform::image::auxiliary;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view pixelDataNamespace = "http://ns.apple.com/pixeldatainfo/1.0/";
constexpr std::string_view gainMapNamespace = "http://ns.apple.com/HDRGainMap/1.0/";
constexpr std::string_view portraitMatteNamespace = "http://ns.apple.com/portraitEffectsMatte/1.0/";
constexpr std::string_view segmentationMatteNamespace = "http://ns.apple.com/semanticSegmentationMatte/1.0/";
constexpr std::string_view depthDataNamespace = "http://ns.apple.com/depthData/1.0/";
// What an XMP packet may take in a JPEG APP1 segment after its namespace header.
constexpr std::size_t maximumXMPBytes = 65533 - 29;

// The MP entry attributes: the first image is the representative baseline primary image; the
// others are JPEG images of undefined type, as phones mark their gain and depth maps.
constexpr std::uint32_t primaryImageAttribute = 0x20030000;
constexpr std::uint32_t auxiliaryImageAttribute = 0x00000000;
constexpr std::size_t indexEntryBytes = 16;
// "MPF\0", the TIFF header, a directory of three fields and its next-directory link.
constexpr std::size_t indexEntriesAt = 4 + 8 + 2 + 3 * 12 + 4;

// A kind's own namespace, its prefix and the version property phones write in it.
struct KindNamespace {
    std::string_view uri;
    std::string_view prefix;
    std::string_view version;
};

KindNamespace namespaceOf(std::string_view kind) {
    if (kind == aux::hdrGainMap) return {gainMapNamespace, "HDRGainMap", "HDRGainMapVersion"};
    if (kind == aux::portraitEffectsMatte)
        return {portraitMatteNamespace, "PortraitEffectsMatte", "PortraitEffectsMatteVersion"};
    if (kind == aux::depth || kind == aux::disparity)
        return {depthDataNamespace, "depthData", "DepthDataVersion"};
    return {segmentationMatteNamespace, "semanticSegmentationMatte", "SemanticSegmentationMatteVersion"};
}

// The value the pixel data type carries for a kind.
std::string pixelDataType(std::string_view kind) {
    if (kind == aux::depth || kind == aux::disparity) return std::string(kind);
    return std::string(aux::typeURNOfKind(kind).value_or(kind));
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The prefix a namespace is declared with ("xmlns:p='uri'" or with double quotes), or none.
std::optional<std::string_view> prefixOf(std::string_view xmp, std::string_view uri) {
    for (std::size_t at = xmp.find(uri); at != std::string_view::npos; at = xmp.find(uri, at + 1)) {
        if (at < 2 || (xmp[at - 1] != '"' && xmp[at - 1] != '\'')) continue;
        std::size_t equals = at - 1;
        while (equals > 0 && (xmp[equals - 1] == ' ' || xmp[equals - 1] == '\t' || xmp[equals - 1] == '\n' ||
                              xmp[equals - 1] == '\r'))
            --equals;
        if (equals == 0 || xmp[equals - 1] != '=') continue;
        std::size_t end = equals - 1;
        while (end > 0 && (xmp[end - 1] == ' ' || xmp[end - 1] == '\t')) --end;
        const std::size_t colon = xmp.rfind(':', end);
        if (colon == std::string_view::npos || colon < 5 || xmp.substr(colon - 5, 5) != "xmlns") continue;
        if (colon + 1 >= end) continue;
        return xmp.substr(colon + 1, end - colon - 1);
    }
    return std::nullopt;
}

// The value of a simple property, written as an attribute (p:name="v") or an element
// (<p:name>v</p:name>); none when absent.
std::optional<std::string_view> propertyValue(std::string_view xmp, std::string_view prefix,
                                              std::string_view name) {
    const std::string qualified = std::string(prefix) + ":" + std::string(name);
    for (std::size_t at = xmp.find(qualified); at != std::string_view::npos;
         at = xmp.find(qualified, at + 1)) {
        std::size_t after = at + qualified.size();
        if (at > 0 && xmp[at - 1] == '<' && after < xmp.size() && xmp[after] == '>') {
            const std::size_t end = xmp.find('<', after + 1);
            if (end == std::string_view::npos) return std::nullopt;
            return xmp.substr(after + 1, end - after - 1);
        }
        if (after < xmp.size() && xmp[after] == '=' && after + 1 < xmp.size() &&
            (xmp[after + 1] == '"' || xmp[after + 1] == '\'')) {
            const std::size_t end = xmp.find(xmp[after + 1], after + 2);
            if (end == std::string_view::npos) return std::nullopt;
            return xmp.substr(after + 2, end - after - 2);
        }
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string description(std::string_view kind, bool withKindNamespace) {
    const KindNamespace ns = namespaceOf(kind);
    std::string out =
        "<rdf:Description rdf:about=\"\" xmlns:apdi=\"" + std::string(pixelDataNamespace) + "\"";
    if (withKindNamespace) out += " xmlns:" + std::string(ns.prefix) + "=\"" + std::string(ns.uri) + "\"";
    out += "><apdi:AuxiliaryImageType>" + pixelDataType(kind) + "</apdi:AuxiliaryImageType>";
    if (withKindNamespace) {
        const std::string property = std::string(ns.prefix) + ":" + std::string(ns.version);
        out += "<" + property + ">65536</" + property + ">";
    }
    out += "</rdf:Description>";
    return out;
}

void putBigEndian(Bytes& out, std::uint32_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<std::string> auxiliaryKindOfXMP(std::span<const std::uint8_t> bytes) {
    const std::string_view xmp = textOf(bytes);
    if (const auto prefix = prefixOf(xmp, pixelDataNamespace)) {
        if (const auto value = propertyValue(xmp, *prefix, "AuxiliaryImageType")) {
            const std::string type = trimmed(*value);
            if (type == aux::depth || type == aux::disparity) return type;
            if (type == "portraiteffectsmatte") return std::string(aux::portraitEffectsMatte);
            const std::string kind = aux::kindOfTypeURN(type);
            if (kind != type) return kind;
        }
    }
    if (prefixOf(xmp, gainMapNamespace)) return std::string(aux::hdrGainMap);
    if (prefixOf(xmp, portraitMatteNamespace)) return std::string(aux::portraitEffectsMatte);
    return std::nullopt;
}

std::vector<std::uint8_t> jpegAuxiliaryXMP(std::string_view kind, const std::optional<Bytes>& own) {
    static constexpr std::string_view head =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
    static constexpr std::string_view tail = "</rdf:RDF></x:xmpmeta>";
    if (own && !own->empty()) {
        if (auxiliaryKindOfXMP(*own) == kind) return *own;
        const std::string_view text = textOf(*own);
        const std::size_t close = text.rfind("</rdf:RDF>");
        // A packet that spells the type property anywhere could have it read before ours.
        if (close != std::string_view::npos && !prefixOf(text, pixelDataNamespace) &&
            text.find("AuxiliaryImageType") == std::string_view::npos) {
            // The kind's namespace is not declared twice: a packet that has it keeps its own values.
            const std::string added = description(kind, !prefixOf(text, namespaceOf(kind).uri));
            if (own->size() + added.size() <= maximumXMPBytes) {
                Bytes merged(own->begin(), own->begin() + static_cast<std::ptrdiff_t>(close));
                merged.insert(merged.end(), added.begin(), added.end());
                merged.insert(merged.end(), own->begin() + static_cast<std::ptrdiff_t>(close), own->end());
                return merged;
            }
        }
    }
    const std::string whole = std::string(head) + description(kind, true) + std::string(tail);
    return Bytes(whole.begin(), whole.end());
}

std::optional<std::vector<JPEGAuxiliaryImage>> readJPEGAuxiliaryImages(std::span<const std::uint8_t> file) {
    const auto following = readJPEGFollowingImages(file);
    if (!following) return std::nullopt;
    std::vector<JPEGAuxiliaryImage> images;
    for (const auto& listed : following->images) {
        JPEGAuxiliaryImage image;
        image.bytes = file.subspan(listed.offset, listed.size);
        // Only the headers are read here; nothing is decoded.
        if (const auto source = platform::image::ImageSource::createWithBorrowedData(image.bytes, {})) {
            if (source->type() == platform::image::types::jpeg) {
                if (const auto properties = source->properties(0); properties && properties->xmp) {
                    image.xmp = properties->xmp;
                    image.kind = auxiliaryKindOfXMP(*properties->xmp);
                }
            }
        }
        images.push_back(std::move(image));
    }
    return images;
}

std::vector<std::uint8_t> attachJPEGAuxiliaryImages(std::span<const std::uint8_t> firstImage,
                                                    const std::vector<Bytes>& images) {
    const std::size_t count = images.size() + 1;
    const auto fits = [](std::size_t value) { return value <= std::numeric_limits<std::uint32_t>::max(); };
    if (!fits(count * indexEntryBytes)) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
    // The index as if read from a file whose first image ends where the further images begin:
    // the writer of following images fills in the first image's size and every offset.
    JPEGFollowingImages following;
    following.littleEndian = false;
    following.entriesAt = indexEntriesAt;
    Bytes& index = following.index;
    index = {'M', 'P', 'F', 0, 'M', 'M', 0, 42};
    putBigEndian(index, 8, 4);
    putBigEndian(index, 3, 2);
    for (const auto& [tag, type, items, value] : std::array<std::array<std::uint32_t, 4>, 3>{{
             {0xB000, 7, 4, 0x30313030},  // MPFVersion "0100"
             {0xB001, 4, 1, static_cast<std::uint32_t>(count)},
             {0xB002, 7, static_cast<std::uint32_t>(count * indexEntryBytes),
              static_cast<std::uint32_t>(indexEntriesAt - 4)},
         }}) {
        putBigEndian(index, tag, 2);
        putBigEndian(index, type, 2);
        putBigEndian(index, items, 4);
        putBigEndian(index, value, 4);
    }
    putBigEndian(index, 0, 4);
    Bytes after;
    for (std::size_t e = 0; e < count; ++e) {
        const std::size_t size = e == 0 ? 0 : images[e - 1].size();
        if (!fits(size)) throw ImageIOEncoder::Failure(ImageIOEncoder::Failure::encodeFailed);
        putBigEndian(index, e == 0 ? primaryImageAttribute : auxiliaryImageAttribute, 4);
        putBigEndian(index, static_cast<std::uint32_t>(size), 4);
        putBigEndian(index, 0, 4);
        putBigEndian(index, 0, 4);
        if (e == 0) continue;
        following.entryNumbers.push_back(e);
        following.images.push_back({after.size(), size});
        after.insert(after.end(), images[e - 1].begin(), images[e - 1].end());
    }
    return attachJPEGFollowingImages(firstImage, after, following);
}

}  // namespace zorvane
