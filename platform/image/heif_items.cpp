// The HEIF item writer. The "meta" box is read into its item information, references, properties
// and locations, given new entries, and written again with every field at a fixed width, so that
// its size does not depend on the offsets it holds: the growth is known before the offsets are.

#include "platform/image/heif_items.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "platform/image/heif_boxes.h"

namespace platform::image::detail {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The most items one auxiliary image may take (an image, its tiles, their metadata).
constexpr std::size_t maximumGroupItems = 256;

// One "infe" entry of the "iinf" box. The id, protection and type are parsed so that items can be
// found and copied out, while `whole` keeps the entry exactly as read so it can be written back
// unchanged.
struct InfoEntry {
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    // The protection index. storedImage refuses any member whose value here is not 0.
    std::uint16_t protection = 0;
    // Empty for the old entry forms, which carry no item type.
    std::string type;
    // The bytes after the item type, up to the end of the entry. storedImage carries them into a
    // copied item's new "infe" as its entry tail.
    Bytes tail;
    // The entry's whole box, header included. writeItemInfo writes it back byte for byte, so
    // entries that are neither parsed nor changed still keep every field.
    Bytes whole;
};

// One association from an "ipma" list. `index` 0 names no property: storedImage skips it and
// propertyType gives it no type.
struct PropertyAssociation {
    bool essential = false;
    std::uint32_t index = 0;  // 1-based into the properties
};

// A parsed "meta" payload that can be changed and written again. `children` and `idat` are spans
// into the buffer handed to readMeta, so that buffer must outlive this value. The 1-based
// association indexes refer to `properties`, so properties may be appended but never removed or
// reordered.
struct MetaContents {
    Bytes versionAndFlags;
    std::vector<Box> children;
    // The primary item's id from "pitm". groupOf never lets a group reach it, and new auxiliary
    // images point their "auxl" at it.
    std::uint32_t primary = 0;
    std::vector<InfoEntry> items;
    std::vector<ItemReference> references;
    // Each property is a complete box, header included, in "ipco" order: association index k names
    // properties[k - 1].
    std::vector<Bytes> properties;
    // The lists of every "ipma" box, in file order. associationsOf returns the first list it finds
    // for an item.
    std::vector<std::pair<std::uint32_t, std::vector<PropertyAssociation>>> associations;
    std::vector<ItemLocation> locations;
    // The "idat" payload, used by itemData for construction method 1. It is empty when the box is
    // absent.
    std::span<const std::uint8_t> idat;
};

// Reads the version, then a count field of 2 bytes for version 0 or 4 bytes otherwise. The entries
// are taken as the boxes that follow, and every "infe" among them becomes an item. A box that runs
// past the end, or an entry that is cut short, gives none for the whole box.
std::optional<std::vector<InfoEntry>> readItemInfo(const Box& iinf) {
    Reader r(iinf.payload);
    const auto version = r.read(1);
    if (!version || !r.skip(3)) return std::nullopt;
    const auto count = r.read(*version == 0 ? 2 : 4);
    const auto entries = count ? children(r.rest()) : std::nullopt;
    if (!entries) return std::nullopt;
    std::vector<InfoEntry> items;
    for (const auto& entry : *entries) {
        if (entry.type != "infe") continue;
        Reader e(entry.payload);
        const auto entryVersion = e.read(1);
        const auto flags = e.read(3);
        if (!entryVersion || !flags) return std::nullopt;
        InfoEntry info;
        info.flags = static_cast<std::uint32_t>(*flags);
        info.whole.assign(entry.whole.begin(), entry.whole.end());
        // Versions 0 and 1 hold a 2-byte id and a protection index but no type, so `type` stays
        // empty. storedImage then rejects the item as a group member.
        if (*entryVersion < 2) {
            const auto id = e.read(2);
            const auto protection = e.read(2);
            if (!id || !protection) return std::nullopt;
            info.id = static_cast<std::uint32_t>(*id);
            info.protection = static_cast<std::uint16_t>(*protection);
        } else {
            // Version 2 uses a 2-byte item id and version 3 or higher a 4-byte one. Either is
            // followed by the protection index and the four-character type.
            const auto id = e.read(*entryVersion == 2 ? 2 : 4);
            const auto protection = e.read(2);
            const auto type = e.fourCC();
            if (!id || !protection || !type) return std::nullopt;
            info.id = static_cast<std::uint32_t>(*id);
            info.protection = static_cast<std::uint16_t>(*protection);
            info.type = *type;
            info.tail.assign(e.rest().begin(), e.rest().end());
        }
        items.push_back(std::move(info));
    }
    return items;
}

// Collects every property and association of "iprp" into `meta`. The box must hold exactly one
// "ipco" and any number of "ipma" boxes; any other child, or a second "ipco", fails. Lists from
// several "ipma" boxes are appended one after another.
bool readPropertyBoxes(const Box& iprp, MetaContents& meta) {
    const auto boxes = children(iprp.payload);
    if (!boxes) return false;
    bool haveContainer = false;
    for (const auto& box : *boxes) {
        if (box.type == "ipco") {
            if (haveContainer) return false;
            haveContainer = true;
            const auto properties = children(box.payload);
            if (!properties) return false;
            for (const auto& property : *properties)
                meta.properties.emplace_back(property.whole.begin(), property.whole.end());
        } else if (box.type == "ipma") {
            Reader r(box.payload);
            const auto version = r.read(1);
            const auto flags = r.read(3);
            const auto count = r.read(4);
            if (!version || !flags || !count) return false;
            // Flag bit 0 makes each association 2 bytes with a 15-bit index; otherwise it is 1
            // byte with a 7-bit index. In both cases the top bit marks the property essential. For
            // example, byte 0x83 reads as essential with index 3, and 0x8005 in the wide form
            // reads as essential with index 5.
            const bool wide = *flags & 1;
            for (std::uint64_t i = 0; i < *count; ++i) {
                // Item ids are 2 bytes in version 0 and 4 bytes from version 1 on.
                const auto item = r.read(*version < 1 ? 2 : 4);
                const auto n = r.read(1);
                if (!item || !n) return false;
                std::vector<PropertyAssociation> list;
                for (std::uint64_t k = 0; k < *n; ++k) {
                    const auto raw = r.read(wide ? 2 : 1);
                    if (!raw) return false;
                    list.push_back({(*raw >> (wide ? 15 : 7)) != 0,
                                    static_cast<std::uint32_t>(*raw & (wide ? 0x7FFF : 0x7F))});
                }
                meta.associations.emplace_back(static_cast<std::uint32_t>(*item), std::move(list));
            }
        } else {
            return false;
        }
    }
    // Without an "ipco" no association index could be resolved.
    return haveContainer;
}

// The payload of a "meta" box (from its version and flags on).
std::optional<MetaContents> readMeta(std::span<const std::uint8_t> payload) {
    // The first 4 bytes are the meta box's version and flags. They are kept as they are so
    // writeMeta can put them back in front.
    if (payload.size() < 4) return std::nullopt;
    MetaContents meta;
    meta.versionAndFlags.assign(payload.begin(), payload.begin() + 4);
    auto boxes = children(payload.subspan(4));
    if (!boxes) return std::nullopt;
    meta.children = std::move(*boxes);
    const Box* pitm = find(meta.children, "pitm");
    const Box* iinf = find(meta.children, "iinf");
    const Box* iprp = find(meta.children, "iprp");
    if (!pitm || !iinf || !iprp) return std::nullopt;
    // The box must hold at most one of each of these. find would only see the first, and writeMeta
    // rewrites every child of these types from the same parsed contents, so a second copy would
    // either be ignored or written twice.
    for (const char* unique : {"pitm", "iinf", "iprp", "iref", "iloc", "idat"}) {
        if (std::count_if(meta.children.begin(), meta.children.end(),
                          [&](const Box& box) { return box.type == unique; }) > 1) {
            return std::nullopt;
        }
    }
    Reader p(pitm->payload);
    const auto pitmVersion = p.read(1);
    if (!pitmVersion || !p.skip(3)) return std::nullopt;
    // A version 0 "pitm" holds a 2-byte item id; later versions hold a 4-byte one.
    const auto primary = p.read(*pitmVersion == 0 ? 2 : 4);
    if (!primary) return std::nullopt;
    meta.primary = static_cast<std::uint32_t>(*primary);
    auto items = readItemInfo(*iinf);
    if (!items || !readPropertyBoxes(*iprp, meta)) return std::nullopt;
    meta.items = std::move(*items);
    if (const Box* iref = find(meta.children, "iref")) {
        auto references = readItemReferences(*iref);
        if (!references) return std::nullopt;
        meta.references = std::move(*references);
    }
    if (const Box* iloc = find(meta.children, "iloc")) {
        auto locations = readItemLocations(*iloc);
        if (!locations) return std::nullopt;
        meta.locations = std::move(*locations);
    }
    // A span into `payload`: it is valid only while the caller's buffer is.
    if (const Box* idat = find(meta.children, "idat")) meta.idat = idat->payload;
    return meta;
}

// ---- writing ----

void putNumber(Bytes& out, std::uint64_t value, std::size_t size) {
    // Big-endian: writes the low `size` bytes of `value`, most significant first, and drops any
    // higher bits. For example, 0x1234 with size 3 gives 00 12 34.
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies the characters as they are. Callers pass literals or types checked to be four characters
// long, which keeps the box header at 8 bytes.
void putType(Bytes& out, std::string_view type) {
    out.insert(out.end(), type.begin(), type.end());
}

// A box around a payload; none when it would need a 64-bit size (nothing in "meta" does).
std::optional<Bytes> makeBox(std::string_view type, const Bytes& payload) {
    // The 32-bit size field must hold the payload plus the 8 header bytes.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - 8) return std::nullopt;
    Bytes out;
    out.reserve(payload.size() + 8);
    putNumber(out, payload.size() + 8, 4);
    putType(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The 4-byte head of a full box: one version byte, then the low 24 bits of the flags.
Bytes fullBoxHead(std::uint8_t version, std::uint32_t flags) {
    Bytes out;
    putNumber(out, version, 1);
    putNumber(out, flags, 3);
    return out;
}

// Types that addHEIFItems writes with "infe" flags 0. Every other new item gets flag bit 0 set,
// which HEIF defines as the hidden bit.
bool isMetadataItem(std::string_view type) {
    return type == "Exif" || type == "mime" || type == "uri ";
}

std::optional<Bytes> writeItemInfo(const MetaContents& meta) {
    // Above 65535 entries the count needs 4 bytes, which only version 1 allows. Entries are then
    // copied from `whole`, both the ones read and the ones addHEIFItems built.
    Bytes payload = fullBoxHead(meta.items.size() > 0xFFFF ? 1 : 0, 0);
    putNumber(payload, meta.items.size(), meta.items.size() > 0xFFFF ? 4 : 2);
    for (const auto& item : meta.items) payload.insert(payload.end(), item.whole.begin(), item.whole.end());
    return makeBox("iinf", payload);
}

// One reference box per entry, in the order of `references`. If any id, source or target, exceeds
// 16 bits, version 1 is used and every id takes 4 bytes. An entry with more than 65535 targets, or
// a type that is not four characters, gives none.
std::optional<Bytes> writeReferences(const MetaContents& meta) {
    bool wide = false;
    for (const auto& reference : meta.references) {
        wide = wide || reference.from > 0xFFFF ||
               std::any_of(reference.to.begin(), reference.to.end(),
                           [](std::uint32_t id) { return id > 0xFFFF; });
    }
    Bytes payload = fullBoxHead(wide ? 1 : 0, 0);
    for (const auto& reference : meta.references) {
        if (reference.to.size() > 0xFFFF || reference.type.size() != 4) return std::nullopt;
        Bytes entry;
        // Each entry is its source id, a 2-byte target count, then the targets. For example,
        // "cdsc" from 5 to {1} in version 0 is a 14-byte box: 8 for the header plus 2 + 2 + 2.
        putNumber(entry, reference.from, wide ? 4 : 2);
        putNumber(entry, reference.to.size(), 2);
        for (const std::uint32_t to : reference.to) putNumber(entry, to, wide ? 4 : 2);
        const auto written = makeBox(reference.type, entry);
        if (!written) return std::nullopt;
        payload.insert(payload.end(), written->begin(), written->end());
    }
    return makeBox("iref", payload);
}

// "ipco" is the property boxes joined in order, so every existing index still names the same box.
// "ipma" switches to version 1 when an item id exceeds 16 bits, and sets flag 1 when any index
// exceeds 127. An index must fit in 15 bits, and each list must hold 1 to 255 associations, or the
// result is none.
std::optional<Bytes> writeProperties(const MetaContents& meta) {
    Bytes container;
    for (const auto& property : meta.properties)
        container.insert(container.end(), property.begin(), property.end());
    bool wideIds = false, wideIndexes = false;
    for (const auto& [item, list] : meta.associations) {
        if (list.size() > 0xFF || list.empty()) return std::nullopt;
        wideIds = wideIds || item > 0xFFFF;
        for (const auto& association : list) {
            if (association.index > 0x7FFF) return std::nullopt;
            wideIndexes = wideIndexes || association.index > 0x7F;
        }
    }
    Bytes map = fullBoxHead(wideIds ? 1 : 0, wideIndexes ? 1 : 0);
    putNumber(map, meta.associations.size(), 4);
    for (const auto& [item, list] : meta.associations) {
        putNumber(map, item, wideIds ? 4 : 2);
        putNumber(map, list.size(), 1);
        for (const auto& association : list) {
            if (wideIndexes) {
                // The essential bit sits above the 15-bit index. For example, essential index 200
                // is written as 0x80C8.
                putNumber(map, (association.essential ? 0x8000u : 0) | association.index, 2);
            } else {
                putNumber(map, (association.essential ? 0x80u : 0) | association.index, 1);
            }
        }
    }
    const auto ipco = makeBox("ipco", container);
    const auto ipma = makeBox("ipma", map);
    if (!ipco || !ipma) return std::nullopt;
    Bytes payload = *ipco;
    payload.insert(payload.end(), ipma->begin(), ipma->end());
    return makeBox("iprp", payload);
}

// Offsets and lengths at eight bytes each and no base offset: the size depends only on the
// number of items and extents.
std::optional<Bytes> writeLocations(const std::vector<ItemLocation>& locations) {
    // Version 2 is needed only for item ids above 16 bits; version 1 otherwise. Both versions
    // carry the 2-byte construction-method field.
    const bool wide = std::any_of(locations.begin(), locations.end(),
                                  [](const ItemLocation& location) { return location.id > 0xFFFF; });
    Bytes payload = fullBoxHead(wide ? 2 : 1, 0);
    // Offset size 8 and length size 8 in the first byte. The second byte gives base offset size 0
    // and index size 0. Offsets read with their base already added therefore keep their positions.
    putNumber(payload, 0x88, 1);
    putNumber(payload, 0x00, 1);
    putNumber(payload, locations.size(), wide ? 4 : 2);
    for (const auto& location : locations) {
        // The extent count field is 2 bytes.
        if (location.extents.size() > 0xFFFF) return std::nullopt;
        putNumber(payload, location.id, wide ? 4 : 2);
        putNumber(payload, location.method, 2);
        putNumber(payload, location.dataReference, 2);
        putNumber(payload, location.extents.size(), 2);
        for (const auto& extent : location.extents) {
            // With fixed widths the payload size follows from the counts alone. For example,
            // version 1 with one item and one extent takes 4 + 2 + 2 + 8 + 16 = 32 bytes, a
            // 40-byte box.
            putNumber(payload, extent.offset, 8);
            putNumber(payload, extent.length, 8);
        }
    }
    return makeBox("iloc", payload);
}

// Writes the children in their original order. "iinf", "iprp", "iref" and "iloc" are rebuilt from
// `meta`, while every other child, "idat" and "pitm" included, is copied unchanged. Locations come
// from `locations` rather than `meta.locations`, so the caller can pass offsets it has moved.
std::optional<Bytes> writeMeta(const MetaContents& meta, const std::vector<ItemLocation>& locations) {
    Bytes payload = meta.versionAndFlags;
    const auto append = [&](const std::optional<Bytes>& written) {
        if (!written) return false;
        payload.insert(payload.end(), written->begin(), written->end());
        return true;
    };
    bool wroteReferences = false, wroteLocations = false;
    for (const auto& child : meta.children) {
        bool ok = true;
        if (child.type == "iinf") {
            ok = append(writeItemInfo(meta));
        } else if (child.type == "iprp") {
            ok = append(writeProperties(meta));
        } else if (child.type == "iref") {
            ok = append(writeReferences(meta));
            wroteReferences = true;
        } else if (child.type == "iloc") {
            ok = append(writeLocations(locations));
            wroteLocations = true;
        } else {
            payload.insert(payload.end(), child.whole.begin(), child.whole.end());
        }
        if (!ok) return std::nullopt;
    }
    // A box that the original meta lacked but that now has entries is added after all existing
    // children.
    if (!wroteReferences && !meta.references.empty() && !append(writeReferences(meta))) return std::nullopt;
    if (!wroteLocations && !locations.empty() && !append(writeLocations(locations))) return std::nullopt;
    return makeBox("meta", payload);
}

// The URN of an "auxC" property box, or none.
std::optional<std::string> auxiliaryURN(const Bytes& property) {
    // The property must parse as exactly one "auxC" box. Its payload is 4 bytes of version and
    // flags, then a NUL-terminated string; with no terminator the result is none. For example,
    // payload 00 00 00 00 61 00 gives "a".
    const auto boxes = children(property);
    if (!boxes || boxes->size() != 1 || boxes->front().type != "auxC") return std::nullopt;
    const auto payload = boxes->front().payload;
    if (payload.size() < 5) return std::nullopt;
    const auto text = payload.subspan(4);
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    if (end == text.end()) return std::nullopt;
    return std::string(text.begin(), end);
}

// The auxiliary types that mark an alpha plane. readHEIFAuxiliaryImages skips these.
bool isAlphaURN(std::string_view urn) {
    return urn == "urn:mpeg:hevc:2015:auxid:1" || urn == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha" ||
           urn == "urn:mpeg:avc:2015:auxid:1";
}

// The first association list of `item`, or null when it has none.
const std::vector<PropertyAssociation>* associationsOf(const MetaContents& meta, std::uint32_t item) {
    for (const auto& [id, list] : meta.associations) {
        if (id == item) return &list;
    }
    return nullptr;
}

// The items of one auxiliary image, in the order they join the group: the image, then whatever its
// members refer to, and the metadata and auxiliary items that refer to a member. None when the
// group reaches the primary or grows past its bound.
std::optional<std::vector<std::uint32_t>> groupOf(const MetaContents& meta, std::uint32_t image) {
    // A breadth-first walk. `members` grows while the loop below reads it by index, so each new
    // member is visited in turn, and ids are added in the order references are listed.
    std::vector<std::uint32_t> members{image};
    const auto add = [&](std::uint32_t item) {
        // Reaching the primary would pull the main picture into an auxiliary group, so the whole
        // group fails. A group of exactly 256 items is still accepted; the 257th fails.
        if (item == meta.primary) return false;
        if (std::find(members.begin(), members.end(), item) == members.end()) members.push_back(item);
        return members.size() <= maximumGroupItems;
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::uint32_t member = members[i];
        for (const auto& reference : meta.references) {
            if (reference.from == member) {
                // The image's own "auxl" points at the primary and is left out. addHEIFItems
                // writes a new one for the copy.
                if (member == image && reference.type == "auxl") continue;
                for (const std::uint32_t to : reference.to) {
                    if (!add(to)) return std::nullopt;
                }
            } else if ((reference.type == "cdsc" || reference.type == "auxl") &&
                       std::find(reference.to.begin(), reference.to.end(), member) != reference.to.end()) {
                if (!add(reference.from)) return std::nullopt;
            }
        }
    }
    return members;
}

// An item's data, read whole; none when a storage is not the file or the idat box, or an extent
// lies outside it. `budget` bounds the bytes read over all calls.
std::optional<Bytes> itemData(const ByteSource& file, const MetaContents& meta, std::uint32_t item,
                              std::uint64_t& budget) {
    // Joins the item's extents in order. Only the first "iloc" entry with this id is used. An item
    // with no entry gives empty data, not none.
    Bytes data;
    for (const auto& location : meta.locations) {
        if (location.id != item) continue;
        // Only data reference 0 (this file) is accepted, with method 0 (file offsets) or 1 ("idat"
        // offsets).
        if (location.dataReference != 0 || location.method > 1) return std::nullopt;
        const std::uint64_t size = location.method == 0 ? file.size() : meta.idat.size();
        for (const auto& extent : location.extents) {
            // The subtraction form keeps the range check from overflowing. For example, with a
            // file of 1000 bytes, offset 900 and length 200 fail because 200 > 100. A length of 0
            // is refused too.
            if (extent.length == 0 || extent.offset > size || extent.length > size - extent.offset ||
                extent.length > budget) {
                return std::nullopt;
            }
            // Charged before the read. `budget` is shared by every call made with it, so all the
            // copies together stay within its starting value.
            budget -= extent.length;
            const std::size_t at = data.size();
            data.resize(at + static_cast<std::size_t>(extent.length));
            if (location.method == 0) {
                if (!file.readExact(extent.offset, data.data() + at, static_cast<std::size_t>(extent.length)))
                    return std::nullopt;
            } else {
                std::copy_n(meta.idat.begin() + static_cast<std::ptrdiff_t>(extent.offset),
                            static_cast<std::size_t>(extent.length),
                            data.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        return data;
    }
    return data;
}

// Copies each member, in group order, into a stored item: its type and entry tail, its associated
// properties as whole boxes with their essential flag, its data, and its references. A member
// without a typed, unprotected "infe" makes the whole image none.
std::optional<HEIFStoredAuxiliaryImage> storedImage(const ByteSource& file, const MetaContents& meta,
                                                    const std::vector<std::uint32_t>& members,
                                                    std::uint64_t& budget) {
    HEIFStoredAuxiliaryImage image;
    for (const std::uint32_t member : members) {
        const auto info = std::find_if(meta.items.begin(), meta.items.end(),
                                       [&](const InfoEntry& i) { return i.id == member; });
        if (info == meta.items.end() || info->type.empty() || info->protection != 0) return std::nullopt;
        HEIFStoredItem item;
        item.type = info->type;
        item.entryTail = info->tail;
        if (const auto* list = associationsOf(meta, member)) {
            for (const auto& association : *list) {
                if (association.index == 0) continue;
                // An index past the properties cannot be resolved, so the image is refused.
                if (association.index > meta.properties.size()) return std::nullopt;
                item.properties.push_back({association.essential, meta.properties[association.index - 1]});
            }
        }
        auto data = itemData(file, meta, member, budget);
        if (!data) return std::nullopt;
        item.data = std::move(*data);
        for (const auto& reference : meta.references) {
            // The first member's "auxl" to the source's primary is dropped; addHEIFItems writes a
            // fresh one.
            if (reference.from != member || (member == members.front() && reference.type == "auxl")) continue;
            HEIFStoredItem::Reference stored{reference.type, {}};
            for (const std::uint32_t to : reference.to) {
                const auto at = std::find(members.begin(), members.end(), to);
                if (at == members.end()) return std::nullopt;
                // Targets become positions in `members`. For example, with members {7, 8, 9},
                // "dimg" 7 to {8, 9} is stored as {1, 2}. A target outside the group gives none.
                stored.to.push_back(static_cast<std::uint32_t>(at - members.begin()));
            }
            item.references.push_back(std::move(stored));
        }
        image.items.push_back(std::move(item));
    }
    return image;
}

// The four-character type at bytes 4 to 7 of the property box. It is empty for index 0, an index
// past the end, or a box shorter than 8 bytes.
std::string propertyType(const MetaContents& meta, const PropertyAssociation& association) {
    if (association.index < 1 || association.index > meta.properties.size()) return {};
    const Bytes& box = meta.properties[association.index - 1];
    return box.size() >= 8 ? std::string(reinterpret_cast<const char*>(box.data() + 4), 4) : std::string();
}

// A 20-byte "ispe": size 20, the type, version and flags 0, then the width and height as 4 bytes
// each.
Bytes ispeBox(const PictureSize& size) {
    Bytes box;
    putNumber(box, 20, 4);
    putType(box, "ispe");
    putNumber(box, 0, 4);
    putNumber(box, size.first, 4);
    putNumber(box, size.second, 4);
    return box;
}

// Gives every coded picture and grid an ispe of the size it decodes to (libheif 1.15 writes the
// size of a turned picture turned); the crop, rotation and mirror apply to the stored picture.
// False when an item's size cannot be told.
bool stateStoredSizes(const ByteSource& file, MetaContents& meta) {
    // The only items handled are "hvc1" and "grid" items that already have an "ispe". A grid's
    // size comes from its own data through derivedCanvas, and a coded picture's from its first
    // "hvcC" through hevcPictureSize. A fresh budget bounded by the file size caps the grid reads.
    std::uint64_t budget = file.size();
    for (auto& [item, list] : meta.associations) {
        const auto info = std::find_if(meta.items.begin(), meta.items.end(),
                                       [&](const InfoEntry& entry) { return entry.id == item; });
        if (info == meta.items.end() || (info->type != "hvc1" && info->type != "grid")) continue;
        const auto ispe = std::find_if(list.begin(), list.end(), [&](const PropertyAssociation& a) {
            return propertyType(meta, a) == "ispe";
        });
        if (ispe == list.end()) continue;
        std::optional<PictureSize> size;
        if (info->type == "grid") {
            const auto data = itemData(file, meta, item, budget);
            if (data) size = derivedCanvas(*data, true);
        } else {
            for (const auto& association : list) {
                if (propertyType(meta, association) != "hvcC") continue;
                // propertyType gave "hvcC", so the index is in range. The stored box must parse as
                // exactly one box for its payload to be passed on.
                const auto box = children(meta.properties[association.index - 1]);
                if (box && box->size() == 1) size = hevcPictureSize(box->front().payload);
                // Only the first "hvcC" is consulted, whether or not it reads.
                break;
            }
        }
        // "ispe" holds each dimension in 32 bits.
        if (!size || size->first > 0xFFFFFFFF || size->second > 0xFFFFFFFF) return false;
        const Bytes stated = ispeBox(*size);
        if (meta.properties[ispe->index - 1] != stated) {
            // Counts the lists that use this "ispe", not the times it is used.
            const auto users =
                std::count_if(meta.associations.begin(), meta.associations.end(), [&](const auto& entry) {
                    return std::any_of(entry.second.begin(), entry.second.end(),
                                       [&](const PropertyAssociation& a) { return a.index == ispe->index; });
                });
            // Only this item's list uses the "ispe", so it is rewritten in place. Otherwise a new
            // property is appended and only this association points to it, so other items keep
            // their stated size. For example, two tiles sharing property 3 would leave 3
            // untouched.
            if (users == 1) {
                meta.properties[ispe->index - 1] = stated;
            } else {
                meta.properties.push_back(stated);
                ispe->index = static_cast<std::uint32_t>(meta.properties.size());
            }
        }
    }
    return true;
}

// Every item's descriptive properties (its size, colour, pixel layout, aspect, auxiliary type and
// whatever it carries) ahead of its crop, rotation and mirror, which keep their order: a reader that
// follows HEIF ignores a description after a transform, the colour profile with it.
void putDescriptionsFirst(MetaContents& meta) {
    // stable_partition keeps the order on both sides. For example, [irot, ispe, clap, colr]
    // becomes [ispe, colr, irot, clap].
    for (auto& [item, list] : meta.associations) {
        std::stable_partition(list.begin(), list.end(), [&](const PropertyAssociation& a) {
            return !isTransformativeProperty(propertyType(meta, a));
        });
    }
}

}  // namespace

// Walks the "auxl" references that point at the primary, taking the first one per source item. The
// auxiliary type comes from the first "auxC" found in the source's associations. An image whose
// group or copy fails is skipped rather than failing the call. The map is keyed by the auxiliary
// item's id in this file.
std::optional<std::map<std::uint32_t, HEIFStoredAuxiliaryImage>> readHEIFAuxiliaryImages(
    const ByteSource& file) {
    const auto top = readTopLevel(file);
    if (!top) return std::nullopt;
    const auto meta = readMeta(top->meta);
    if (!meta) return std::nullopt;
    std::map<std::uint32_t, HEIFStoredAuxiliaryImage> images;
    // The copies together never exceed the file.
    std::uint64_t budget = file.size();
    for (const auto& reference : meta->references) {
        if (reference.type != "auxl" || images.contains(reference.from) ||
            std::find(reference.to.begin(), reference.to.end(), meta->primary) == reference.to.end()) {
            continue;
        }
        std::optional<std::string> urn;
        if (const auto* list = associationsOf(*meta, reference.from)) {
            for (const auto& association : *list) {
                if (association.index == 0 || association.index > meta->properties.size()) continue;
                if ((urn = auxiliaryURN(meta->properties[association.index - 1]))) break;
            }
        }
        if (!urn || isAlphaURN(*urn)) continue;
        const auto members = groupOf(*meta, reference.from);
        if (!members) continue;
        if (auto image = storedImage(file, *meta, *members, budget))
            images.emplace(reference.from, std::move(*image));
    }
    return images;
}

std::optional<HEIFStoredAuxiliaryImage> readHEIFStoredPrimary(const ByteSource& file) {
    const auto top = readTopLevel(file);
    const auto meta = top ? readMeta(top->meta) : std::nullopt;
    if (!meta) return std::nullopt;
    std::uint64_t budget = file.size();
    // The primary and what it is derived from (a grid's tiles), with only those references.
    std::vector<std::uint32_t> members{meta->primary};
    // Follows "dimg" references outward from the primary, breadth-first. A derivation that leads
    // back to the primary, or a group above 256 items, gives none.
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (const auto& reference : meta->references) {
            if (reference.from != members[i] || reference.type != "dimg") continue;
            for (const std::uint32_t to : reference.to) {
                if (to == meta->primary) return std::nullopt;
                if (std::find(members.begin(), members.end(), to) == members.end()) members.push_back(to);
            }
            if (members.size() > maximumGroupItems) return std::nullopt;
        }
    }
    // Only the "dimg" references among the members are kept. storedImage fails on any reference
    // that leaves the group, so the primary's thumbnails and metadata links must not reach it.
    MetaContents alone = *meta;
    std::erase_if(alone.references, [&](const ItemReference& reference) {
        return reference.type != "dimg" ||
               std::find(members.begin(), members.end(), reference.from) == members.end();
    });
    return storedImage(file, alone, members, budget);
}

// Adds the given images to the file's single "meta" box and appends one new "mdat" holding their
// data. The meta box is written once to learn its new size, and existing file offsets past it are
// moved by the growth. New data is placed at the file's end, and a second write with the final
// offsets must come out the same size.
std::optional<Bytes> addHEIFItems(std::span<const std::uint8_t> file,
                                  const std::vector<HEIFStoredAuxiliaryImage>& images,
                                  std::span<const std::uint8_t> cleanAperture) {
    const auto top = children(file);
    if (!top) return std::nullopt;
    std::size_t metaIndex = top->size();
    for (std::size_t i = 0; i < top->size(); ++i) {
        if ((*top)[i].type != "meta") continue;
        // A second "meta" box at top level gives none.
        if (metaIndex != top->size()) return std::nullopt;
        metaIndex = i;
    }
    if (metaIndex == top->size()) return std::nullopt;
    const Box& oldMeta = (*top)[metaIndex];
    // The byte offset of the meta box's first header byte within `file`.
    const std::uint64_t metaStart = static_cast<std::uint64_t>(oldMeta.whole.data() - file.data());
    const std::uint64_t metaEnd = metaStart + oldMeta.whole.size();
    auto parsed = readMeta(oldMeta.payload);
    if (!parsed) return std::nullopt;
    MetaContents& meta = *parsed;
    // Stated sizes are corrected before any crop is added, so the new "clap" applies to the size a
    // decoder actually puts out.
    if (!stateStoredSizes(ByteSource(file), meta)) return std::nullopt;

    // New ids start above the highest id named by "pitm", "iinf" or "iloc". For example, with
    // items 1 to 5, the first new id is 6.
    std::uint32_t next = meta.primary;
    for (const auto& item : meta.items) next = std::max(next, item.id);
    for (const auto& location : meta.locations) next = std::max(next, location.id);

    // `cleanAperture` must be exactly one "clap" box, and the primary must already have an
    // association list. The crop is appended as an essential property, placed after the
    // descriptions and before the primary's rotation and mirror. For example, [ispe, hvcC, irot,
    // colr] becomes [ispe, hvcC, colr, clap, irot].
    if (!cleanAperture.empty()) {
        const auto clap = children(cleanAperture);
        if (!clap || clap->size() != 1 || clap->front().type != "clap") return std::nullopt;
        auto found = std::find_if(meta.associations.begin(), meta.associations.end(),
                                  [&](const auto& entry) { return entry.first == meta.primary; });
        if (found == meta.associations.end()) return std::nullopt;
        auto& list = found->second;
        const auto typeOf = [&](const PropertyAssociation& a) {
            return a.index >= 1 && a.index <= meta.properties.size()
                       ? std::string(reinterpret_cast<const char*>(meta.properties[a.index - 1].data() + 4),
                                     4)
                       : std::string();
        };
        // A crop of its own (libheif's for a padded picture) cannot be combined with the source's.
        if (std::any_of(list.begin(), list.end(),
                        [&](const PropertyAssociation& a) { return typeOf(a) == "clap"; }))
            return std::nullopt;
        meta.properties.emplace_back(cleanAperture.begin(), cleanAperture.end());
        // The crop applies to the stored picture, before the rotation and the mirror, and after
        // the size: libheif reads the properties in order, an ispe after the crop undoing it.
        std::vector<PropertyAssociation> transforms;
        std::erase_if(list, [&](const PropertyAssociation& a) {
            const auto type = typeOf(a);
            if (type != "irot" && type != "imir") return false;
            transforms.push_back(a);
            return true;
        });
        // The new "clap" is the last property, so its 1-based index is the property count.
        list.push_back({true, static_cast<std::uint32_t>(meta.properties.size())});
        list.insert(list.end(), transforms.begin(), transforms.end());
    }

    std::vector<ItemLocation> added;
    std::vector<std::pair<const Bytes*, std::uint64_t>> data;  // bytes and their offset in the new mdat
    std::uint64_t mdatBytes = 0;
    for (const auto& image : images) {
        // An image with no items has no first item to carry the "auxl".
        if (image.items.empty()) return std::nullopt;
        const std::uint32_t first = next + 1;
        // Checks that next + count fits in 32 bits. For example, next 0xFFFFFFFE with 2 items
        // fails, since 2 > 1.
        if (image.items.size() > std::numeric_limits<std::uint32_t>::max() - next) return std::nullopt;
        for (std::size_t k = 0; k < image.items.size(); ++k) {
            const auto& item = image.items[k];
            const std::uint32_t id = first + static_cast<std::uint32_t>(k);
            if (item.type.size() != 4) return std::nullopt;
            InfoEntry info;
            info.id = id;
            // A version 2 entry holds a 16-bit id and version 3 a 32-bit one. The protection index
            // is 0, and the stored tail follows the type.
            Bytes entry = fullBoxHead(id > 0xFFFF ? 3 : 2, isMetadataItem(item.type) ? 0 : 1);
            putNumber(entry, id, id > 0xFFFF ? 4 : 2);
            putNumber(entry, 0, 2);
            putType(entry, item.type);
            entry.insert(entry.end(), item.entryTail.begin(), item.entryTail.end());
            const auto whole = makeBox("infe", entry);
            if (!whole) return std::nullopt;
            info.whole = *whole;
            meta.items.push_back(std::move(info));

            // Properties are appended as new boxes even when an equal one exists. Each must parse
            // as exactly one box.
            std::vector<PropertyAssociation> list;
            for (const auto& property : item.properties) {
                const auto boxes = children(property.box);
                if (!boxes || boxes->size() != 1) return std::nullopt;
                meta.properties.push_back(property.box);
                list.push_back({property.essential, static_cast<std::uint32_t>(meta.properties.size())});
            }
            // An item without properties gets no list, because writeProperties refuses empty ones.
            if (!list.empty()) meta.associations.emplace_back(id, std::move(list));

            // The image's first item becomes the auxiliary that refers to this file's primary.
            if (k == 0) meta.references.push_back({"auxl", id, {meta.primary}});
            for (const auto& reference : item.references) {
                ItemReference written{reference.type, id, {}};
                for (const std::uint32_t to : reference.to) {
                    // Stored targets are positions within `image.items`, turned back into ids from
                    // `first`.
                    if (to >= image.items.size()) return std::nullopt;
                    written.to.push_back(first + to);
                }
                meta.references.push_back(std::move(written));
            }
            if (!item.data.empty()) {
                // A single extent with method 0 and data reference 0. Its offset is filled in once
                // the meta box's new size is known; until then `data` records the position within
                // the new "mdat".
                added.push_back({id, 0, 0, {{0, item.data.size()}}});
                data.emplace_back(&item.data, mdatBytes);
                mdatBytes += item.data.size();
            }
        }
        // The last id this image used, so the next image follows it.
        next = first + static_cast<std::uint32_t>(image.items.size() - 1);
    }

    // This also reorders the properties of existing items, the primary's new "clap" included.
    putDescriptionsFirst(meta);

    // Where the data lie once the meta box has grown: first with the offsets as they are, to learn
    // its size, then moved.
    std::vector<ItemLocation> locations = meta.locations;
    // Old locations keep their positions at the front, and the added ones follow in the same order
    // as `data`.
    locations.insert(locations.end(), added.begin(), added.end());
    const auto sized = writeMeta(meta, locations);
    if (!sized) return std::nullopt;
    // Signed, because the rewritten meta box can also be smaller than the old one.
    const auto growth =
        static_cast<std::int64_t>(sized->size()) - static_cast<std::int64_t>(oldMeta.whole.size());
    // The file size once the meta box has been replaced; the new "mdat" starts here.
    const std::uint64_t newSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(file.size()) + growth);
    // A payload that would not fit a 32-bit size with its 8-byte header needs the 16-byte
    // large-size header.
    const std::size_t mdatHeader = mdatBytes + 8 > std::numeric_limits<std::uint32_t>::max() ? 16 : 8;
    // Where the first new data byte lands. For example, a file of 10000 bytes that grows by 120,
    // with an 8-byte header, gives 10128.
    const std::uint64_t mdatData = newSize + (added.empty() ? 0 : mdatHeader);
    // Only the original entries are moved; "idat" and item-constructed data do not depend on file
    // offsets. For example, with the meta box at 32 to 1032 and a growth of 64, an extent at 2000
    // moves to 2064. An extent at offset 10 of length 22 stays, while length 23 would reach into
    // the meta box and gives none.
    for (std::size_t i = 0; i < meta.locations.size(); ++i) {
        auto& location = locations[i];
        if (location.method != 0) continue;
        for (auto& extent : location.extents) {
            // A length of 0 runs to the end of the file, which the new data would join.
            if (extent.length == 0) return std::nullopt;
            if (extent.offset >= metaEnd) {
                extent.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(extent.offset) + growth);
            } else if (extent.offset >= metaStart || extent.length > metaStart - extent.offset) {
                return std::nullopt;
            }
        }
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
        // Entry i of `added` and of `data` were pushed together.
        locations[meta.locations.size() + i].extents.front().offset = mdatData + data[i].second;
    }
    const auto written = writeMeta(meta, locations);
    // Fixed-width fields should make the sizes equal. Any difference would move the data the
    // offsets were computed for, so the result is refused.
    if (!written || written->size() != sized->size()) return std::nullopt;

    // The bytes before the meta box, the new meta box, the rest of the file, then the new "mdat"
    // with the data in the order its offsets assumed.
    Bytes out;
    out.reserve(static_cast<std::size_t>(mdatData + mdatBytes));
    out.insert(out.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(metaStart));
    out.insert(out.end(), written->begin(), written->end());
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(metaEnd), file.end());
    if (!added.empty()) {
        if (mdatHeader == 16) {
            putNumber(out, 1, 4);
            putType(out, "mdat");
            putNumber(out, mdatBytes + 16, 8);
        } else {
            putNumber(out, mdatBytes + 8, 4);
            putType(out, "mdat");
        }
        for (const auto& [bytes, offset] : data) out.insert(out.end(), bytes->begin(), bytes->end());
    }
    return out;
}

}  // namespace platform::image::detail
